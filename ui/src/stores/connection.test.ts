import { describe, expect, it, vi } from "vitest";
import { i18n } from "../i18n";
import { setNavigate } from "../lib/navigation";
import { FakeBridge, server } from "../test/fixtures";
import { useConfigStore } from "./config";
import { useConnectionStore } from "./connection";
import { useNotificationStore } from "./notifications";
import { useServerListStore } from "./servers";

const store = () => useConnectionStore.getState();
const notes = () => useNotificationStore.getState().notifications;
const crashText = () => i18n.t("notifications.coreCrash");

describe("connection-state-changed", () => {
  it.each([
    ["Connecting", "Disconnected", "Connecting", null],
    ["Connected", "Connecting", "Connected", null],
    ["Disconnecting", "Connected", "Disconnecting", null],
    ["Disconnected", "Disconnecting", "Disconnected", null],
    ["Error", "Disconnecting", "Disconnecting", null],
    ["Error", "Connecting", "Disconnected", "crash"],
    ["Reloading", "Connected", "Reloading", null],
  ])("%s while %s gives %s", (payload, before, after, error) => {
    useConnectionStore.setState({ connectionState: before });
    store().onStateEvent(payload);
    expect(store().connectionState).toBe(after);
    expect(store().error).toBe(error === "crash" ? crashText() : null);
    expect(notes()).toEqual([]);
  });

  it("Connected takes the selected server as active; Disconnected clears the session", () => {
    const a = server("a");
    useConnectionStore.setState({ selectedServer: a, error: "old", trafficHistory: [1, 2], upstreamStatus: "down" });
    store().onStateEvent("Connected");
    expect(store().activeServer).toBe(a);
    expect(store().connectedAt).not.toBeNull();
    expect(store().error).toBeNull();
    store().onStateEvent("Disconnected");
    expect(store()).toMatchObject({ activeServer: null, connectedAt: null, trafficHistory: [], upstreamStatus: "ok" });
  });

  it("Error while Connected warns with an action that opens the servers screen", () => {
    const navigate = vi.fn();
    setNavigate(navigate);
    useConnectionStore.setState({ connectionState: "Connected", activeServer: server("a") });
    store().onStateEvent("Error");
    expect(store()).toMatchObject({ connectionState: "Disconnected", activeServer: null, error: crashText() });
    expect(notes()).toHaveLength(1);
    expect(notes()[0]).toMatchObject({ severity: "warning", message: crashText(), actionLabel: i18n.t("nav.servers") });
    notes()[0].onAction?.();
    expect(navigate).toHaveBeenCalledWith("/servers");
    setNavigate(null);
  });
});

describe("traffic and upstream events", () => {
  it("keeps the last 60 download samples and the last sample's speeds", () => {
    for (let i = 1; i <= 61; i++) store().onTrafficEvent({ upload: i * 10, download: i });
    expect(store().trafficHistory).toHaveLength(60);
    expect(store().trafficHistory[0]).toBe(2);
    expect(store().trafficHistory[59]).toBe(61);
    expect(store()).toMatchObject({ uploadBytes: 610, downloadBytes: 61 });
  });

  it("reads anything but down as ok", () => {
    store().onUpstreamEvent("down");
    expect(store().upstreamStatus).toBe("down");
    store().onUpstreamEvent("weird");
    expect(store().upstreamStatus).toBe("ok");
  });
});

describe("ConnectionStore actions", () => {
  it("connect with an id not in the list still invokes connect and selects none", async () => {
    const bridge = new FakeBridge({ connect: () => null }).install();
    useServerListStore.setState({ servers: [server("a")] });
    useConnectionStore.setState({ selectedServer: server("a"), upstreamStatus: "down" });
    await store().connect("zz");
    expect(bridge.calls).toEqual([{ name: "connect", args: { serverId: "zz" } }]);
    expect(store().selectedServer).toBeNull();
    expect(store().upstreamStatus).toBe("ok");
    expect(store().connectionState).toBe("Disconnected");
    store().onStateEvent("Connected");
    expect(store().activeServer).toBeNull();
  });

  it("a failed connect keeps the native text; a successful one updates last_server_id in the settings copy", async () => {
    const bridge = new FakeBridge({
      connect: ({ serverId }) => {
        if (serverId === "bad") throw "Failed to start sing-box: boom";
        return null;
      },
    }).install();
    await store().connect("bad");
    expect(store().error).toBe("Failed to start sing-box: boom");
    expect(useConfigStore.getState().config.last_server_id).toBeNull();
    await store().connect("good");
    expect(store().error).toBeNull();
    expect(useConfigStore.getState().config.last_server_id).toBe("good");
    expect(bridge.names()).toEqual(["connect", "connect"]);
  });

  it("ignores a connect while a connect or disconnect request is unanswered, the state not yet changed", async () => {
    const replies: Array<() => void> = [];
    const bridge = new FakeBridge({
      connect: () => new Promise<null>((r) => replies.push(() => r(null))),
      disconnect: () => new Promise<null>((r) => replies.push(() => r(null))),
    }).install();
    useServerListStore.setState({ servers: [server("a"), server("b")] });
    const first = store().connect("a");
    await store().connect("b"); // a double click, or another row, before "Connecting" arrived
    expect(bridge.calls).toEqual([{ name: "connect", args: { serverId: "a" } }]);
    expect(store().selectedServer?.id).toBe("a");
    replies.shift()!();
    await first;
    const down = store().disconnect();
    await store().connect("b");
    replies.shift()!();
    await down;
    expect(bridge.names()).toEqual(["connect", "disconnect"]);
    // Answered: connecting works again.
    const again = store().connect("b");
    replies.shift()!();
    await again;
    expect(bridge.names()).toEqual(["connect", "disconnect", "connect"]);
  });

  it("switchServer sets the active server and raises the switched notification", async () => {
    new FakeBridge({ switch_server: () => null }).install();
    const b = server("b", { name: "Tokyo" });
    useServerListStore.setState({ servers: [server("a"), b] });
    await store().switchServer("b");
    expect(store().activeServer).toBe(b);
    expect(store().selectedServer).toBe(b);
    expect(notes().map((n) => n.message)).toEqual([i18n.t("notifications.serverSwitched", { server: "Tokyo" })]);
  });

  it("fetchState reads an Error object as Disconnected with its text", async () => {
    new FakeBridge({ get_connection_state: () => ({ Error: "sing-box process died" }) }).install();
    useConnectionStore.setState({ connectionState: "Connected" });
    await store().fetchState();
    expect(store()).toMatchObject({ connectionState: "Disconnected", error: "sing-box process died" });
  });

  it("fetchState answered Connected takes the selected server as active", async () => {
    new FakeBridge({ get_connection_state: () => "Connected" }).install();
    const a = server("a");
    useConnectionStore.setState({ selectedServer: a });
    await store().fetchState();
    expect(store()).toMatchObject({ connectionState: "Connected", activeServer: a });
  });

  it("initListener subscribes once to the three events", () => {
    const bridge = new FakeBridge().install();
    store().initListener();
    store().initListener();
    for (const e of ["connection-state-changed", "traffic-stats", "upstream-status-changed"]) {
      expect(bridge.listenerCount(e)).toBe(1);
    }
    bridge.emit("connection-state-changed", "Connecting");
    expect(store().connectionState).toBe("Connecting");
  });
});
