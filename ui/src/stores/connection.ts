// ConnectionStore: the connection as the front end shows it. Commands never set
// connectionState: the "connection-state-changed" event does (and fetchState at
// the layout's mount). A connect or disconnect request is pending from its call
// until its reply; meanwhile a connect is ignored: the buttons that ignore
// presses in the states Connecting and Disconnecting cannot know the state
// before its event arrives (a double click lands before it).
import { create } from "zustand";
import { errorText, invokeCommand, listenEvent, type Unlisten } from "../bridge";
import { t } from "../i18n";
import { navigateTo } from "../lib/navigation";
import type { ConnectionState, ConnectionStateReply, Server, TrafficStats } from "../types";
import { useConfigStore } from "./config";
import { addNotification } from "./notifications";
import { useServerListStore } from "./servers";

export const TRAFFIC_HISTORY_LENGTH = 60;

interface ConnectionFields {
  connectionState: ConnectionState;
  activeServer: Server | null;
  selectedServer: Server | null;
  uploadBytes: number;
  downloadBytes: number;
  error: string | null;
  connectedAt: number | null;
  trafficHistory: number[];
  upstreamStatus: "ok" | "down";
  // Connect and disconnect requests sent and not answered yet.
  pendingRequests: number;
  stateUnlisten: Unlisten | null;
  trafficUnlisten: Unlisten | null;
  upstreamUnlisten: Unlisten | null;
}

interface ConnectionActions {
  connect(serverId: string): Promise<void>;
  disconnect(): Promise<void>;
  switchServer(serverId: string): Promise<void>;
  reloadConfig(): Promise<void>;
  fetchState(): Promise<void>;
  initListener(): void;
  setSelectedServer(server: Server | null): void;
  // Event handlers, exposed so that tests and the listener share one path.
  onStateEvent(payload: unknown): void;
  onTrafficEvent(payload: unknown): void;
  onUpstreamEvent(payload: unknown): void;
}

export type ConnectionStoreState = ConnectionFields & ConnectionActions;

export const initialConnectionFields: ConnectionFields = {
  connectionState: "Disconnected",
  activeServer: null,
  selectedServer: null,
  uploadBytes: 0,
  downloadBytes: 0,
  error: null,
  connectedAt: null,
  trafficHistory: [],
  upstreamStatus: "ok",
  pendingRequests: 0,
  stateUnlisten: null,
  trafficUnlisten: null,
  upstreamUnlisten: null,
};

const findServer = (id: string) => useServerListStore.getState().servers.find((s) => s.id === id) ?? null;

// The native side saves last_server_id on every successful connect and switch;
// the settings copy follows so that a later save does not put back an older one.
function rememberLastServer(serverId: string) {
  useConfigStore.setState((s) => ({ config: { ...s.config, last_server_id: serverId } }));
}

// Runs a connect or disconnect request, counted in pendingRequests until it
// is answered.
async function pending(
  set: (change: (s: ConnectionFields) => Partial<ConnectionFields>) => void,
  request: () => Promise<void>,
): Promise<void> {
  set((s) => ({ pendingRequests: s.pendingRequests + 1 }));
  try {
    await request();
  } finally {
    set((s) => ({ pendingRequests: Math.max(0, s.pendingRequests - 1) }));
  }
}

const disconnectedFields = {
  connectionState: "Disconnected",
  connectedAt: null,
  activeServer: null,
  trafficHistory: [] as number[],
  upstreamStatus: "ok" as const,
};

export const useConnectionStore = create<ConnectionStoreState>()((set, get) => ({
  ...initialConnectionFields,

  async connect(serverId) {
    if (get().pendingRequests > 0) return;
    set({ error: null, selectedServer: findServer(serverId), upstreamStatus: "ok" });
    await pending(set, async () => {
      try {
        await invokeCommand("connect", { serverId });
        rememberLastServer(serverId);
      } catch (e) {
        set({ error: errorText(e) });
      }
    });
  },

  async disconnect() {
    set({ error: null });
    await pending(set, async () => {
      try {
        await invokeCommand("disconnect", {});
      } catch (e) {
        set({ error: errorText(e) });
      }
    });
  },

  async switchServer(serverId) {
    const server = findServer(serverId);
    set({ error: null, selectedServer: server, upstreamStatus: "ok" });
    try {
      await invokeCommand("switch_server", { serverId });
      set({ connectedAt: Date.now(), activeServer: server });
      rememberLastServer(serverId);
      addNotification({
        severity: "info",
        message: t("notifications.serverSwitched", { server: server?.name ?? "" }),
      });
    } catch (e) {
      set({ error: errorText(e) });
    }
  },

  async reloadConfig() {
    try {
      await invokeCommand("reload_config", {});
      addNotification({ severity: "info", message: t("notifications.configReloaded") });
    } catch (e) {
      set({ error: errorText(e) });
    }
  },

  async fetchState() {
    let reply: ConnectionStateReply;
    try {
      reply = await invokeCommand("get_connection_state", {}, "Disconnected");
    } catch {
      return;
    }
    if (reply === "Connected") {
      set({ connectionState: "Connected", activeServer: get().selectedServer, connectedAt: Date.now() });
    } else if (typeof reply === "object" && reply !== null && "Error" in reply) {
      set({ connectionState: "Disconnected", error: String(reply.Error) });
    } else {
      set({ connectionState: String(reply) });
    }
  },

  initListener() {
    if (get().stateUnlisten) return;
    set({ stateUnlisten: listenEvent("connection-state-changed", get().onStateEvent) });
    if (!get().trafficUnlisten) set({ trafficUnlisten: listenEvent("traffic-stats", get().onTrafficEvent) });
    if (!get().upstreamUnlisten) set({ upstreamUnlisten: listenEvent("upstream-status-changed", get().onUpstreamEvent) });
  },

  setSelectedServer(server) {
    set({ selectedServer: server });
  },

  onStateEvent(payload) {
    const word = String(payload);
    const before = get().connectionState;
    switch (word) {
      case "Connected":
        set({ connectionState: "Connected", connectedAt: Date.now(), activeServer: get().selectedServer, error: null });
        return;
      case "Disconnected":
        set({ ...disconnectedFields, error: null });
        return;
      case "Error": {
        if (before === "Disconnecting") return;
        const message = t("notifications.coreCrash");
        set({ ...disconnectedFields, error: message });
        if (before === "Connected") {
          addNotification({
            severity: "warning",
            message,
            actionLabel: t("nav.servers"),
            onAction: () => navigateTo("/servers"),
          });
        }
        return;
      }
      default:
        set({ connectionState: word });
    }
  },

  onTrafficEvent(payload) {
    const sample = (payload ?? {}) as Partial<TrafficStats>;
    const upload = Number(sample.upload ?? 0);
    const download = Number(sample.download ?? 0);
    set({
      uploadBytes: upload,
      downloadBytes: download,
      trafficHistory: [...get().trafficHistory, download].slice(-TRAFFIC_HISTORY_LENGTH),
    });
  },

  onUpstreamEvent(payload) {
    set({ upstreamStatus: payload === "down" ? "down" : "ok" });
  },
}));
