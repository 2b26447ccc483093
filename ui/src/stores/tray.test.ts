import { describe, expect, it, vi } from "vitest";
import { i18n } from "../i18n";
import { FakeBridge, server } from "../test/fixtures";
import type { AppConfig, RoutingRule } from "../types";
import { DEFAULT_CONFIG, useConfigStore } from "./config";
import { useConnectionStore } from "./connection";
import { useServerListStore } from "./servers";
import { buildTrayMenuData, handleTrayAction, refreshTray } from "./tray";

const rule = (id: string, enabled: boolean, preset_id?: string): RoutingRule => ({
  id,
  name: `Rule ${id}`,
  enabled,
  action: "direct",
  conditions: [{ type: "domain_suffix", value: "ru" }],
  ...(preset_id ? { preset_id } : {}),
});

const presets = [
  { id: "block-ads", name: "Block ads", description: "", rules: [] },
  { id: "bypass-lan", name: "Bypass LAN", description: "", rules: [] },
];

// A native side holding settings and rules, answering the commands the tray uses.
function nativeSide(config: Partial<AppConfig> = {}, rules: RoutingRule[] = []) {
  const state = { config: { ...DEFAULT_CONFIG, ...config }, rules };
  useConfigStore.setState({ config: state.config });
  const bridge = new FakeBridge({
    get_preset_rulesets: () => presets,
    list_routing_rules: () => state.rules,
    refresh_tray_menu: () => null,
    update_config: (a) => {
      state.config = a.config as AppConfig;
      return null;
    },
    reload_config: () => null,
    deactivate_all_presets_and_rules: () => null,
    activate_preset: () => null,
    deactivate_preset: () => null,
    update_routing_rule: () => null,
    connect: () => null,
    disconnect: () => null,
    switch_server: () => null,
    list_servers: () => useServerListStore.getState().servers,
    auto_select_server: () => {
      throw "No servers available";
    },
  }).install();
  return { bridge, state };
}

describe("refreshTray", () => {
  it("sends the menu state: selection, favourites, presets active only through an enabled rule", async () => {
    const { bridge } = nativeSide({ tun_mode: false, routing_mode: "rules", last_server_id: "b" }, [
      rule("block-ads-1", false, "block-ads"),
      rule("bypass-lan-1", true, "bypass-lan"),
      rule("own", true),
    ]);
    useServerListStore.setState({
      servers: [server("a", { favorite: true, status: "unavailable" }), server("b", { name: "Berlin" }), server("c", { favorite: true })],
    });
    await refreshTray();
    const sent = bridge.calls.find((c) => c.name === "refresh_tray_menu")?.args.data;
    expect(sent).toEqual({
      connected: false,
      serverName: "Berlin",
      selectedServerId: "b",
      favorites: [
        { id: "a", name: "Server a", status: "unavailable" },
        { id: "c", name: "Server c", status: "available" },
      ],
      tunMode: false,
      routingMode: "rules",
      presets: [
        { id: "block-ads", name: "Block ads", active: false },
        { id: "bypass-lan", name: "Bypass LAN", active: true },
      ],
      rules: [
        { id: "block-ads-1", name: "Rule block-ads-1", enabled: false },
        { id: "bypass-lan-1", name: "Rule bypass-lan-1", enabled: true },
        { id: "own", name: "Rule own", enabled: true },
      ],
      i18n: expect.objectContaining({ showWindow: i18n.t("tray.showWindow"), noServer: i18n.t("tray.noServer") }),
    });
    expect(Object.keys(sent as object)).toEqual([
      "connected", "serverName", "selectedServerId", "favorites", "tunMode", "routingMode", "presets", "rules", "i18n",
    ]);
    expect(Object.keys((sent as { i18n: object }).i18n)).toHaveLength(16);
  });

  it("prefers the active server, then the selected one; a failed rule lookup empties presets and rules", async () => {
    const bridge = new FakeBridge({
      get_preset_rulesets: () => presets,
      list_routing_rules: () => {
        throw "Failed to read file: x";
      },
    }).install();
    useConfigStore.setState({ config: { ...DEFAULT_CONFIG, last_server_id: "c" } });
    useConnectionStore.setState({ activeServer: server("a"), selectedServer: server("b"), connectionState: "Connected" });
    const data = await buildTrayMenuData();
    expect(data).toMatchObject({ connected: true, selectedServerId: "a", serverName: null, presets: [], rules: [] });
    expect(bridge.names()).not.toContain("refresh_tray_menu");
  });

  it("a failing refresh_tray_menu only warns on the console", async () => {
    new FakeBridge({
      get_preset_rulesets: () => [],
      list_routing_rules: () => [],
      refresh_tray_menu: () => {
        throw "no tray";
      },
    }).install();
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    await expect(refreshTray()).resolves.toBeUndefined();
    expect(warn).toHaveBeenCalledWith("Failed to refresh tray menu:", "no tray");
  });
});

describe("handleTrayAction", () => {
  it.each([
    ["preset_block-ads", "global"],
    ["rule_own", "direct"],
  ])("%s does nothing in routing mode %s", async (id, mode) => {
    const { bridge } = nativeSide({ routing_mode: mode as AppConfig["routing_mode"] }, [rule("own", true)]);
    await handleTrayAction(id);
    expect(bridge.calls).toEqual([]);
  });

  it("preset_ deactivates an active preset and activates one whose rules are all disabled", async () => {
    const { bridge } = nativeSide({ routing_mode: "rules" }, [rule("r1", true, "bypass-lan"), rule("r2", false, "block-ads")]);
    await handleTrayAction("preset_bypass-lan");
    await handleTrayAction("preset_block-ads");
    const toggles = bridge.calls.filter((c) => c.name.endsWith("activate_preset"));
    expect(toggles).toEqual([
      { name: "deactivate_preset", args: { presetId: "bypass-lan" } },
      { name: "activate_preset", args: { presetId: "block-ads" } },
    ]);
    expect(bridge.names()).not.toContain("reload_config");
  });

  it("rule_ sends the rule back with enabled inverted and reloads while connected", async () => {
    const { bridge } = nativeSide({ routing_mode: "rules" }, [rule("own", true)]);
    useConnectionStore.setState({ connectionState: "Connected" });
    await handleTrayAction("rule_own");
    expect(bridge.calls.find((c) => c.name === "update_routing_rule")?.args).toEqual({ rule: { ...rule("own", true), enabled: false } });
    expect(bridge.names().slice(-1)).toEqual(["reload_config"]);
  });

  it("srv_ while disconnected saves the id as last server and refreshes, without connecting", async () => {
    const { bridge, state } = nativeSide();
    useServerListStore.setState({ servers: [server("a")] });
    await handleTrayAction("srv_a");
    expect(state.config.last_server_id).toBe("a");
    expect(useConnectionStore.getState().selectedServer?.id).toBe("a");
    expect(bridge.names()).toContain("refresh_tray_menu");
    expect(bridge.names()).not.toContain("connect");
    expect(bridge.names()).not.toContain("switch_server");
  });

  it("srv_ while connected switches server", async () => {
    const { bridge } = nativeSide();
    useServerListStore.setState({ servers: [server("a")] });
    useConnectionStore.setState({ connectionState: "Connected" });
    await handleTrayAction("srv_a");
    expect(bridge.calls.find((c) => c.name === "switch_server")?.args).toEqual({ serverId: "a" });
  });

  it("the routing mode already in force does nothing; global from rules clears presets first", async () => {
    const { bridge, state } = nativeSide({ routing_mode: "rules" });
    await handleTrayAction("routing_rules");
    expect(bridge.calls).toEqual([]);
    await handleTrayAction("routing_global");
    expect(bridge.names().slice(0, 2)).toEqual(["deactivate_all_presets_and_rules", "update_config"]);
    expect(state.config.routing_mode).toBe("global");
    expect(bridge.names()).toContain("refresh_tray_menu");
  });

  it.each([
    ["Connected", ["update_config", "reload_config"]],
    ["Disconnected", ["update_config"]],
  ])("mode_tun while %s", async (connection, commands) => {
    const { bridge, state } = nativeSide({ tun_mode: false });
    useConnectionStore.setState({ connectionState: connection });
    await handleTrayAction("mode_tun");
    expect(bridge.names()).toEqual(commands);
    expect(state.config.tun_mode).toBe(true);
    await handleTrayAction("mode_tun");
    expect(bridge.names()).toEqual(commands);
  });

  it.each([
    ["Connected", {}, ["disconnect"]],
    ["Connecting", {}, []],
    ["Disconnecting", {}, []],
    ["Disconnected", { last_server_id: "a" }, ["connect"]],
    ["Disconnected", {}, ["auto_select_server"]],
  ])("connect_disconnect while %s %o", async (connection, config, commands) => {
    const { bridge } = nativeSide(config);
    useConnectionStore.setState({ connectionState: connection });
    await handleTrayAction("connect_disconnect");
    expect(bridge.names()).toEqual(commands);
  });

  it("labels follow the current language", async () => {
    nativeSide();
    await i18n.changeLanguage("ru");
    const data = await buildTrayMenuData();
    expect(data.i18n.quit).toBe(i18n.t("tray.quit", { lng: "ru" }));
  });
});
