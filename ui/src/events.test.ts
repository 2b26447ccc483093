// The page's event map names exactly the events the native side emits, read
// from the emitting calls in its sources, and listenEvent takes only those
// names, handing each handler its event's payload type.
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { listenEvent } from "./bridge";
import { EVENTS } from "./events";
import { FakeBridge } from "./test/fixtures";

const NATIVE_SOURCES = join(import.meta.dirname, "../../src");

// The first argument of every `.emit(` / `->emit(` call: a string literal, or a
// constant whose definition `kName = "..."` is found in the sources. Anything
// else is returned as it is written, so that it shows in the failure.
function emittedEvents(): string[] {
  const files = (readdirSync(NATIVE_SOURCES, { recursive: true }) as string[])
    .filter((f) => /\.(cpp|hpp)$/.test(f))
    .map((f) => readFileSync(join(NATIVE_SOURCES, f), "utf8"));
  const constants = new Map<string, string>();
  for (const text of files) {
    for (const m of text.matchAll(/\b(k[A-Z]\w*)\s*=\s*"([^"]*)"/g)) constants.set(m[1], m[2]);
  }
  const names = new Set<string>();
  for (const text of files) {
    for (const m of text.matchAll(/(?:\.|->)emit\(\s*([^,)]+?)\s*,/g)) {
      const arg = m[1];
      const literal = arg.match(/^"([^"]*)"$/)?.[1];
      names.add(literal ?? constants.get(arg) ?? arg);
    }
  }
  return [...names].sort();
}

describe("event map", () => {
  it("names the events the native side emits, no more and no fewer", () => {
    const emitted = emittedEvents();
    expect(emitted.length).toBeGreaterThan(0);
    expect(Object.keys(EVENTS).sort()).toEqual(emitted);
  });

  it("lets a subscription name only a mapped event and read only its payload type", () => {
    const bridge = new FakeBridge().install();
    const seen: unknown[] = [];
    listenEvent("traffic-stats", (p) => seen.push(p.upload + p.download));
    listenEvent("upstream-status-changed", (p) => {
      const status: "ok" | "down" = p;
      seen.push(status);
    });
    // @ts-expect-error: not an event of the map
    listenEvent("connection-state-change", () => {});
    // @ts-expect-error: the tray sends the item's id, a string
    listenEvent("tray-action", (p: number) => seen.push(p));
    // @ts-expect-error: the payload has no such field
    listenEvent("subscription-truncated", (p) => seen.push(p.servers));
    bridge.emit("traffic-stats", { upload: 1, download: 2 });
    bridge.emit("upstream-status-changed", "down");
    expect(seen).toEqual([3, "down"]);
  });
});
