// What a change on the settings screen does: the whole record is saved, then
// the change's side effects run whether the save succeeded or not.
import { invokeCommand, SHELL_COMMANDS } from "../../bridge";
import { applyLanguage, i18n, t } from "../../i18n";
import { useConfigStore } from "../../stores/config";
import { useConnectionStore } from "../../stores/connection";
import { addNotification } from "../../stores/notifications";
import type { AppConfig, RoutingMode } from "../../types";

export const ROUTING_MODE_KEYS: Record<RoutingMode, string> = {
  global: "settings.routingGlobal",
  rules: "settings.routingRules",
  direct: "settings.routingDirect",
};

export const PORT_MIN = 1024;
export const PORT_MAX = 65535;

// A port edit read as a decimal integer from the start of the text (leading
// blanks skipped, stopping at the first non-digit); null unless the number
// lies in the accepted range.
export function readPort(text: string): number | null {
  const digits = /^\s*(\d+)/.exec(text)?.[1];
  if (!digits) return null;
  const port = Number(digits);
  return port >= PORT_MIN && port <= PORT_MAX ? port : null;
}

// Reconnects run one after another, so that no connect starts while an
// earlier port change's disconnect or connect is still under way. A change
// made while one is queued reconnects too: the connection it finds is then
// only momentarily down.
let reconnectQueue: Promise<void> = Promise.resolve();
let queuedServerId: string | null = null;
let queued = 0;

function reconnect(serverId: string): Promise<void> {
  queued++;
  queuedServerId = serverId;
  reconnectQueue = reconnectQueue.then(async () => {
    const connection = useConnectionStore.getState();
    await connection.disconnect();
    await connection.connect(serverId);
    queued--;
  });
  return reconnectQueue;
}

// Each save writes the whole record from the store's copy; they run one after
// another so that a save started before the previous one answered does not
// write back the field that one changed.
let writes: Promise<void> = Promise.resolve();

function writeSettings(change: Partial<AppConfig>): Promise<void> {
  writes = writes.then(() => {
    const { config, updateConfig } = useConfigStore.getState();
    return updateConfig({ ...config, ...change });
  });
  return writes;
}

export async function saveSettings(change: Partial<AppConfig>): Promise<void> {
  await writeSettings(change);

  if (change.language !== undefined && change.language !== i18n.language) applyLanguage(change.language);

  if (change.autostart !== undefined) {
    try {
      await invokeCommand(change.autostart ? SHELL_COMMANDS.autostartEnable : SHELL_COMMANDS.autostartDisable, {});
    } catch {
      // The switch keeps the saved value; launch at login is best effort.
    }
  }

  if (change.routing_mode !== undefined) {
    const mode = change.routing_mode;
    addNotification({ severity: "info", message: t("settings.routingModeSet", { mode: t(ROUTING_MODE_KEYS[mode]) }) });
    if (mode !== "rules") {
      try {
        await invokeCommand("deactivate_all_presets_and_rules", {});
      } catch {
        // Ignored: the mode is saved either way.
      }
    }
    const connection = useConnectionStore.getState();
    if (connection.connectionState === "Connected") await connection.reloadConfig();
  }

  if (change.proxy_port !== undefined) {
    // A port saved while a reload, switch or connect is under way would not
    // reach the engine that comes up: the change waits for it to settle.
    if (queued === 0) await settled();
    const { connectionState, activeServer } = useConnectionStore.getState();
    const serverId = connectionState === "Connected" && activeServer ? activeServer.id : queued > 0 ? queuedServerId : null;
    if (serverId) await reconnect(serverId);
  }
}

const inTransition = (state: string) => state === "Connecting" || state === "Disconnecting";

// Resolves once the connection is neither connecting nor disconnecting.
function settled(): Promise<void> {
  if (!inTransition(useConnectionStore.getState().connectionState)) return Promise.resolve();
  return new Promise((resolve) => {
    const stop = useConnectionStore.subscribe((s) => {
      if (inTransition(s.connectionState)) return;
      stop();
      resolve();
    });
  });
}
