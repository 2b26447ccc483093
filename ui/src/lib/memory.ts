// The periodic memory line in the web view's console.
import { invokeCommand } from "../bridge";

export const MEMORY_REPORT_MS = 300_000;

interface HeapInfo {
  usedJSHeapSize: number;
  jsHeapSizeLimit: number;
}

export function heapText(): string {
  const memory = (performance as Performance & { memory?: HeapInfo }).memory;
  if (!memory) return "JS heap n/a";
  const mb = (n: number) => n / (1024 * 1024);
  return `JS heap ${mb(memory.usedJSHeapSize).toFixed(1)} MB / ${mb(memory.jsHeapSizeLimit).toFixed(0)} MB`;
}

export async function reportMemory(): Promise<void> {
  try {
    const stats = await invokeCommand("get_memory_stats", {});
    console.log(`[memory] RSS ${stats.rss_human}, VM ${stats.vm_human}, ${heapText()}`);
  } catch {
    // A failed report writes nothing.
  }
}
