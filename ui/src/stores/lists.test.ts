import { describe, expect, it } from "vitest";
import { FakeBridge, server } from "../test/fixtures";
import { DEFAULT_CONFIG, useConfigStore } from "./config";
import { useServerListStore } from "./servers";
import { useSubscriptionListStore } from "./subscriptions";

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
