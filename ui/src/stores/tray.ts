// TraySync: the tray menu is drawn natively but its content and actions live
// here. refreshTray sends the current state with "refresh_tray_menu";
// handleTrayAction carries out the id of a pressed tray item.
import { errorText, invokeCommand } from "../bridge";
import { t } from "../i18n";
import type { AppConfig, PresetState, RoutingRule, RuleState, TrayI18n, TrayMenuData } from "../types";
import { useConfigStore } from "./config";
import { useConnectionStore } from "./connection";
import { useServerListStore } from "./servers";

const TRAY_LABELS: Record<keyof TrayI18n, string> = {
  showWindow: "tray.showWindow",
  connect: "tray.connect",
  disconnect: "tray.disconnect",
  server: "tray.server",
  servers: "tray.servers",
  mode: "tray.mode",
  routingMode: "tray.routingMode",
  presets: "tray.presets",
  rules: "tray.rules",
  quit: "tray.quit",
  tun: "tray.tun",
  proxy: "tray.proxy",
  global: "tray.global",
  rulesLabel: "tray.rulesLabel",
  direct: "tray.direct",
  noServer: "tray.noServer",
};

// The labels in the current language, at the moment of the call.
export function trayLabels(): TrayI18n {
  return Object.fromEntries(Object.entries(TRAY_LABELS).map(([k, key]) => [k, t(key)])) as unknown as TrayI18n;
}

const listRules = () => invokeCommand("list_routing_rules", {}, []);

const presetActive = (rules: RoutingRule[], presetId: string) =>
  rules.some((r) => r.enabled && r.preset_id === presetId);

export async function buildTrayMenuData(): Promise<TrayMenuData> {
  const { connectionState, activeServer, selectedServer } = useConnectionStore.getState();
  const { config } = useConfigStore.getState();
  const { servers } = useServerListStore.getState();

  const selectedServerId = activeServer?.id ?? selectedServer?.id ?? config.last_server_id ?? null;
  const serverName = selectedServerId ? (servers.find((s) => s.id === selectedServerId)?.name ?? null) : null;
  const favorites = servers.filter((s) => s.favorite).map((s) => ({ id: s.id, name: s.name, status: s.status }));

  let presets: PresetState[] = [];
  try {
    const [rulesets, rules] = await Promise.all([
      invokeCommand("get_preset_rulesets", {}, []),
      listRules(),
    ]);
    presets = rulesets.map((p) => ({ id: p.id, name: p.name, active: presetActive(rules, p.id) }));
  } catch {
    presets = [];
  }

  let rules: RuleState[] = [];
  try {
    rules = (await listRules()).map((r) => ({ id: r.id, name: r.name, enabled: r.enabled }));
  } catch {
    rules = [];
  }

  return {
    connected: connectionState === "Connected",
    serverName,
    selectedServerId,
    favorites,
    tunMode: config.tun_mode,
    routingMode: config.routing_mode,
    presets,
    rules,
    i18n: trayLabels(),
  };
}

// Never rejects: a failure is written to the console and the menu keeps its
// previous content.
export async function refreshTray(): Promise<void> {
  try {
    const data = await buildTrayMenuData();
    await invokeCommand("refresh_tray_menu", { data });
  } catch (e) {
    console.warn("Failed to refresh tray menu:", errorText(e));
  }
}


async function saveConfig(change: Partial<AppConfig>) {
  const { config, updateConfig } = useConfigStore.getState();
  await updateConfig({ ...config, ...change });
}

async function reloadWhen(connected: boolean) {
  if (connected) await useConnectionStore.getState().reloadConfig();
}

async function connectOrDisconnect(state: string) {
  const connection = useConnectionStore.getState();
  if (state === "Connected") return connection.disconnect();
  if (state === "Connecting" || state === "Disconnecting") return;
  const lastServer = useConfigStore.getState().config.last_server_id;
  if (lastServer) return connection.connect(lastServer);
  let chosen;
  try {
    chosen = await useServerListStore.getState().autoSelectServer();
  } catch {
    return;
  }
  if (chosen) await connection.connect(chosen.id);
}

async function chooseServer(id: string, connected: boolean) {
  const server = useServerListStore.getState().servers.find((s) => s.id === id);
  if (server) useConnectionStore.getState().setSelectedServer(server);
  if (connected) {
    await useConnectionStore.getState().switchServer(id);
  } else {
    await saveConfig({ last_server_id: id });
  }
  await refreshTray();
}

async function setTunMode(tun: boolean, connected: boolean) {
  if (useConfigStore.getState().config.tun_mode === tun) return;
  await saveConfig({ tun_mode: tun });
  await reloadWhen(connected);
}

async function setRoutingMode(mode: string, connected: boolean) {
  if (useConfigStore.getState().config.routing_mode === mode) return;
  if (mode !== "rules") {
    try {
      await invokeCommand("deactivate_all_presets_and_rules", {});
    } catch {
      // The mode is saved all the same.
    }
  }
  await saveConfig({ routing_mode: mode as AppConfig["routing_mode"] });
  await refreshTray();
  await reloadWhen(connected);
}

async function togglePreset(presetId: string, connected: boolean) {
  if (useConfigStore.getState().config.routing_mode !== "rules") return;
  try {
    const rules = await listRules();
    const command = presetActive(rules, presetId) ? "deactivate_preset" : "activate_preset";
    await invokeCommand(command, { presetId });
  } catch {
    return;
  }
  await refreshTray();
  await reloadWhen(connected);
}

async function toggleRule(ruleId: string, connected: boolean) {
  if (useConfigStore.getState().config.routing_mode !== "rules") return;
  try {
    const rule = (await listRules()).find((r) => r.id === ruleId);
    if (rule) await invokeCommand("update_routing_rule", { rule: { ...rule, enabled: !rule.enabled } });
  } catch {
    return;
  }
  await refreshTray();
  await reloadWhen(connected);
}

// Starts the work for one tray item; the connection state is read once, now.
// Returns the work's promise (which never rejects) for callers that wait.
export function handleTrayAction(id: string): Promise<void> {
  const state = useConnectionStore.getState().connectionState;
  const connected = state === "Connected";
  const work = (async () => {
    if (id === "connect_disconnect") return connectOrDisconnect(state);
    if (id.startsWith("srv_")) return chooseServer(id.slice(4), connected);
    if (id === "mode_tun" || id === "mode_proxy") return setTunMode(id === "mode_tun", connected);
    if (id.startsWith("routing_")) {
      const mode = id.slice(8);
      if (mode === "global" || mode === "rules" || mode === "direct") return setRoutingMode(mode, connected);
      return;
    }
    if (id.startsWith("preset_")) return togglePreset(id.slice(7), connected);
    if (id.startsWith("rule_")) return toggleRule(id.slice(5), connected);
  })();
  return work.catch((e) => console.warn("Tray action failed:", errorText(e)));
}
