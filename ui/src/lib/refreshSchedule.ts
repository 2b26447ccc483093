// The subscription refresh schedule: every `hours` hours all subscriptions are
// fetched again; at start only those at least one interval old.
import { invokeCommand, isInShell } from "../bridge";
import { useServerListStore } from "../stores/servers";
import { useSubscriptionListStore } from "../stores/subscriptions";
import type { Subscription } from "../types";

export const HOUR_MS = 3_600_000;

async function fetchAll(subscriptions: Subscription[]): Promise<void> {
  await Promise.allSettled(subscriptions.map((s) => invokeCommand("fetch_subscription", { id: s.id })));
  await useServerListStore.getState().fetchServers();
}

// Due when last_updated reads as a date at least one interval before now; an
// empty or unreadable value is left for the timer.
export function isDue(sub: Subscription, intervalMs: number, now: number): boolean {
  if (!sub.last_updated) return false;
  const at = Date.parse(sub.last_updated);
  return !Number.isNaN(at) && now - at >= intervalMs;
}

// Starts the schedule for one value of the setting and returns its cancel
// function. Hours 0 (or none), or a plain browser, schedules nothing. The list is loaded before the
// start pass, since nothing else loads it while the first-run flag is set.
export function startRefreshSchedule(hours: number | null | undefined): () => void {
  if (!hours || !isInShell()) return () => {};
  const interval = hours * HOUR_MS;
  let cancelled = false;

  void (async () => {
    await useSubscriptionListStore.getState().fetchSubscriptions();
    if (cancelled) return;
    const now = Date.now();
    const due = useSubscriptionListStore.getState().subscriptions.filter((s) => isDue(s, interval, now));
    if (due.length > 0) await fetchAll(due);
  })();

  const timer = setInterval(() => {
    const all = useSubscriptionListStore.getState().subscriptions;
    if (all.length > 0) void fetchAll(all);
  }, interval);

  return () => {
    cancelled = true;
    clearInterval(timer);
  };
}
