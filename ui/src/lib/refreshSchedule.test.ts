import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeBridge } from "../test/fixtures";
import type { Subscription } from "../types";
import { HOUR_MS, startRefreshSchedule } from "./refreshSchedule";

const NOW = Date.parse("2026-06-01T12:00:00Z");

const sub = (id: string, last_updated: string): Subscription => ({
  id,
  name: id,
  url: `https://feeds.example.com/${id}`,
  format: "base64",
  last_updated,
  auto_update_interval: 0,
  group_tag: id,
});

const subs = [
  sub("old", new Date(NOW - 3 * HOUR_MS).toISOString()),
  sub("fresh", new Date(NOW - 30 * 60_000).toISOString()),
  sub("never", ""),
  sub("garbage", "yesterday-ish"),
];

function native() {
  return new FakeBridge({
    list_subscriptions: () => subs,
    fetch_subscription: ({ id }) => {
      if (id === "old") throw "Failed to fetch subscription: 404";
      return [];
    },
    list_servers: () => [],
  }).install();
}

const fetched = (bridge: FakeBridge) =>
  bridge.calls.filter((c) => c.name === "fetch_subscription").map((c) => c.args.id);

describe("subscription refresh schedule", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(NOW);
  });
  afterEach(() => vi.useRealTimers());

  it("start pass fetches only subscriptions one interval old, then the timer fetches all", async () => {
    const bridge = native();
    const cancel = startRefreshSchedule(2);
    await vi.advanceTimersByTimeAsync(0);
    expect(fetched(bridge)).toEqual(["old"]);
    expect(bridge.names().slice(-1)).toEqual(["list_servers"]);
    await vi.advanceTimersByTimeAsync(2 * HOUR_MS);
    expect(fetched(bridge)).toEqual(["old", "old", "fresh", "never", "garbage"]);
    cancel();
    await vi.advanceTimersByTimeAsync(10 * HOUR_MS);
    expect(fetched(bridge)).toHaveLength(5);
  });

  it("hours 0, or a plain browser, schedule nothing", async () => {
    const bridge = native();
    startRefreshSchedule(0);
    await vi.advanceTimersByTimeAsync(300 * HOUR_MS);
    expect(bridge.calls).toEqual([]);
    delete window.__ZENTOR_BRIDGE__;
    startRefreshSchedule(1);
    await vi.advanceTimersByTimeAsync(3 * HOUR_MS);
    expect(bridge.calls).toEqual([]);
  });
});
