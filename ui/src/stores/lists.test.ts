import { act, renderHook } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { FakeBridge, server } from "../test/fixtures";
import type { Server } from "../types";
import { DEFAULT_CONFIG, useConfigStore } from "./config";
import { mergeServers, QUIET_REFRESH_MS, useServerListOnOpen, useServerListStore } from "./servers";
import { useSubscriptionListStore } from "./subscriptions";
import { startLoad } from "../startLoad";

const servers = () => useServerListStore.getState();

describe("ConfigStore", () => {
  it("outside the shell loads the built-in default", async () => {
    useConfigStore.setState({ config: { ...DEFAULT_CONFIG, proxy_port: 9999 } });
    await useConfigStore.getState().loadConfig();
    const { config } = useConfigStore.getState();
    expect(config).toEqual(DEFAULT_CONFIG);
    expect(config).toMatchObject({ dns_direct: "223.5.5.5", tun_mode: true, theme: "system" });
  });

  it("a failed save keeps the copy, sets the error and still resolves", async () => {
    new FakeBridge({
      update_config: () => {
        throw "config lock poisoned: x";
      },
    }).install();
    await expect(useConfigStore.getState().updateConfig({ ...DEFAULT_CONFIG, theme: "dark" })).resolves.toBeUndefined();
    expect(useConfigStore.getState()).toMatchObject({ config: DEFAULT_CONFIG, error: "config lock poisoned: x", loading: false });
  });

  it("a failed load leaves the previous settings", async () => {
    new FakeBridge({
      get_config: () => {
        throw "Failed to read file: x";
      },
    }).install();
    const before = { ...DEFAULT_CONFIG, language: "ru" };
    useConfigStore.setState({ config: before });
    await useConfigStore.getState().loadConfig();
    expect(useConfigStore.getState()).toMatchObject({ config: before, error: "Failed to read file: x" });
  });
});

describe("ServerListStore", () => {
  it("testAllServers that fails turns testingAll off and returns an empty list", async () => {
    new FakeBridge({
      test_all_servers: () => {
        throw "servers lock poisoned: x";
      },
    }).install();
    await expect(servers().testAllServers()).resolves.toEqual([]);
    expect(servers()).toMatchObject({ testingAll: false, error: "servers lock poisoned: x" });
  });

  it("testAllServers returns the outcomes and reloads the list", async () => {
    const results = [{ id: "a", latency: 12, error: null }];
    const bridge = new FakeBridge({ test_all_servers: () => results, list_servers: () => [server("a", { ping: 12 })] }).install();
    await expect(servers().testAllServers()).resolves.toEqual(results);
    expect(bridge.names()).toEqual(["test_all_servers", "list_servers"]);
    expect(servers().servers[0].ping).toBe(12);
  });

  it("pingServer tracks each id while it runs and drops it on failure too", async () => {
    let release!: () => void;
    new FakeBridge({
      ping_server: ({ id }) =>
        id === "a" ? new Promise((r) => (release = () => r(5))) : Promise.reject("Server b not found"),
      list_servers: () => [],
    }).install();
    const a = servers().pingServer("a");
    const b = servers().pingServer("b");
    expect([...servers().testingIds].sort()).toEqual(["a", "b"]);
    await b;
    expect([...servers().testingIds]).toEqual(["a"]);
    expect(servers().error).toBe("Server b not found");
    release();
    await a;
    expect(servers().testingIds.size).toBe(0);
  });

  it("autoSelectServer passes its failure on as well as setting the error", async () => {
    new FakeBridge({
      auto_select_server: () => {
        throw "No servers available";
      },
    }).install();
    await expect(servers().autoSelectServer()).rejects.toBe("No servers available");
    expect(servers().error).toBe("No servers available");
  });

  it("changing actions reload the list with the keys the router reads", async () => {
    const bridge = new FakeBridge({
      delete_server: () => null,
      toggle_favorite: () => null,
      reorder_favorites: () => null,
      list_servers: () => [],
    }).install();
    await servers().deleteServer("a");
    await servers().toggleFavorite("b");
    await servers().reorderFavorites(["c", "b"]);
    expect(bridge.calls).toEqual([
      { name: "delete_server", args: { id: "a" } },
      { name: "list_servers", args: {} },
      { name: "toggle_favorite", args: { id: "b" } },
      { name: "list_servers", args: {} },
      { name: "reorder_favorites", args: { ids: ["c", "b"] } },
      { name: "list_servers", args: {} },
    ]);
  });
});

describe("loading the server list again", () => {
  const a = server("a", { ping: 10 });
  const b = server("b");
  const copy = (list: Server[]) => list.map((s) => ({ ...s }));

  it.each<[string, Server[], boolean[] | "same"]>([
    ["the same records keep the array itself", copy([a, b]), "same"],
    ["a changed field renews that record only", [{ ...a }, { ...b, ping: 5 }], [true, false]],
    ["a field gone counts as a change", [{ ...a, ping: undefined }, { ...b }].map((s) => JSON.parse(JSON.stringify(s))), [false, true]],
    ["another server at a place is new", [{ ...b }, { ...a }], [false, false]],
    ["a shorter list keeps what stayed", [{ ...a }], [true]],
  ])("%s", (_, loaded, kept) => {
    const current = [a, b];
    const merged = mergeServers(current, loaded);
    if (kept === "same") return expect(merged).toBe(current);
    expect(merged).toEqual(loaded);
    expect(merged.map((s, i) => s === current[i])).toEqual(kept);
  });

  it("a screen's load joins the one under way; a load after a change always asks", async () => {
    const answers: Array<(v: Server[]) => void> = [];
    const bridge = new FakeBridge({ list_servers: () => new Promise<Server[]>((r) => answers.push(r)) }).install();
    const first = servers().fetchServers();
    const joined = servers().refreshServers();
    expect(bridge.names()).toEqual(["list_servers"]);
    const second = servers().fetchServers();
    expect(bridge.names()).toEqual(["list_servers", "list_servers"]);
    answers[0]([a]);
    answers[1]([a, b]);
    await Promise.all([first, joined, second]);
    expect(servers().servers.map((s) => s.id)).toEqual(["a", "b"]);

    const later = servers().refreshServers();
    expect(bridge.names()).toHaveLength(3);
    answers[2]([b]);
    await later;
    expect(servers().servers).toEqual([b]);
  });

  it("the page asks for the list before its first render only on the main screen, which then joins that load", async () => {
    await servers().refreshServers(); // the load the import itself started
    const answers: Array<(v: Server[]) => void> = [];
    const bridge = new FakeBridge({ list_servers: () => new Promise<Server[]>((r) => answers.push(r)) }).install();
    startLoad("/settings");
    expect(bridge.calls).toEqual([]);
    startLoad("/");
    useServerListStore.setState({ servers: [] });
    renderHook(() => useServerListOnOpen());
    expect(bridge.names()).toEqual(["list_servers"]);
    await act(async () => answers[0]([a, b]));
    expect(servers().servers.map((s) => s.id)).toEqual(["a", "b"]);
  });

  describe("when a screen opens", () => {
    afterEach(() => vi.useRealTimers());

    it("with servers shown waits until the page is left alone, and not past the screen's closing", async () => {
      vi.useFakeTimers();
      const bridge = new FakeBridge({ list_servers: () => [a] }).install();
      useServerListStore.setState({ servers: [a] });
      const screen = renderHook(() => useServerListOnOpen());
      act(() => vi.advanceTimersByTime(QUIET_REFRESH_MS - 1));
      // A key anywhere, or a scroll of any box, starts the wait again.
      window.dispatchEvent(new KeyboardEvent("keydown"));
      act(() => vi.advanceTimersByTime(QUIET_REFRESH_MS - 1));
      document.body.dispatchEvent(new Event("scroll"));
      act(() => vi.advanceTimersByTime(QUIET_REFRESH_MS - 1));
      expect(bridge.calls).toEqual([]);
      await act(() => vi.advanceTimersByTimeAsync(1));
      expect(bridge.names()).toEqual(["list_servers"]);

      screen.unmount();
      renderHook(() => useServerListOnOpen()).unmount();
      await act(() => vi.advanceTimersByTimeAsync(QUIET_REFRESH_MS * 2));
      expect(bridge.names()).toEqual(["list_servers"]);
    });
  });
});

describe("SubscriptionListStore", () => {
  it("deleteSubscription reloads the list; a failure is kept, not passed on", async () => {
    const bridge = new FakeBridge({
      delete_subscription: ({ id }) => {
        if (id === "missing") throw "Subscription missing not found";
        return null;
      },
      list_subscriptions: () => [],
    }).install();
    await useSubscriptionListStore.getState().deleteSubscription("s1");
    await expect(useSubscriptionListStore.getState().deleteSubscription("missing")).resolves.toBeUndefined();
    expect(bridge.names()).toEqual(["delete_subscription", "list_subscriptions", "delete_subscription"]);
    expect(useSubscriptionListStore.getState()).toMatchObject({ error: "Subscription missing not found", loading: false });
  });
});
