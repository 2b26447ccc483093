import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { i18n } from "../../i18n";
import { DEFAULT_CONFIG, useConfigStore } from "../../stores/config";
import { useConnectionStore } from "../../stores/connection";
import { useNotificationStore } from "../../stores/notifications";
import { FakeBridge, flush, server } from "../../test/fixtures";
import type { AppConfig } from "../../types";
import { readPort } from "./save";
import { SettingsScreen } from "./SettingsScreen";

const STORED: AppConfig = { ...DEFAULT_CONFIG, dns_direct: "77.88.8.8", routing_mode: "rules" };

function native(extra: ConstructorParameters<typeof FakeBridge>[0] = {}) {
  const state = { config: { ...STORED } };
  const bridge = new FakeBridge({
    get_config: () => state.config,
    update_config: ({ config }) => {
      state.config = config as AppConfig;
      return null;
    },
    deactivate_all_presets_and_rules: () => null,
    reload_config: () => null,
    connect: () => null,
    disconnect: () => null,
    "shell:autostart_enable": () => null,
    "shell:autostart_disable": () => null,
    ...extra,
  }).install();
  return { bridge, state };
}

async function open(connected = false) {
  if (connected) useConnectionStore.setState({ connectionState: "Connected", activeServer: server("a") });
  render(<SettingsScreen />);
  await act(flush);
}

const saved = (bridge: FakeBridge) =>
  bridge.calls.filter((c) => c.name === "update_config").map((c) => c.args.config as AppConfig);
const others = (bridge: FakeBridge) => bridge.names().filter((n) => n !== "get_config" && n !== "update_config");
const portField = () => screen.getByLabelText("Proxy Port") as HTMLInputElement;
const edit = async (el: HTMLElement, value: string) => {
  fireEvent.change(el, { target: { value } });
  await act(flush);
};
const choose = async (current: string | RegExp, option: string) => {
  fireEvent.click(screen.getByRole("button", { name: current }));
  fireEvent.click(screen.getByRole("option", { name: option }));
  await act(flush);
};

describe("proxy port", () => {
  it.each([
    ["108", null],
    ["1023", null],
    ["65536", null],
    ["", null],
    ["abc", null],
    ["+2080", null],
    ["1024", 1024],
    ["65535", 65535],
    ["1081", 1081],
    ["2080abc", 2080],
    ["  3000", 3000],
  ])("%j reads as %s", (text, port) => expect(readPort(text)).toBe(port));

  it("an edit out of range saves nothing and shows the stored port again", async () => {
    const { bridge } = native();
    await open();
    expect(portField().value).toBe("1080");
    await edit(portField(), "108");
    expect(saved(bridge)).toEqual([]);
    expect(portField().value).toBe("1080");
  });

  it("a valid edit saves the whole record with the new port", async () => {
    const { bridge } = native();
    await open();
    await edit(portField(), "2080 x");
    expect(saved(bridge)).toEqual([{ ...STORED, proxy_port: 2080 }]);
    expect(portField().value).toBe("2080");
    expect(others(bridge)).toEqual([]);
  });

  it("while connected each accepted edit reconnects the active server, one reconnect after the other", async () => {
    const { bridge } = native();
    await open(true);
    fireEvent.change(portField(), { target: { value: "1081" } });
    fireEvent.change(portField(), { target: { value: "1082" } });
    await act(flush);
    expect(saved(bridge).map((c) => c.proxy_port)).toEqual([1081, 1082]);
    expect(bridge.calls.filter((c) => c.name === "connect" || c.name === "disconnect")).toEqual([
      { name: "disconnect", args: {} },
      { name: "connect", args: { serverId: "a" } },
      { name: "disconnect", args: {} },
      { name: "connect", args: { serverId: "a" } },
    ]);
  });
});

describe("settings", () => {
  it.each([
    ["Global (all through proxy)", ["deactivate_all_presets_and_rules", "reload_config"]],
    ["Direct (no proxy)", ["deactivate_all_presets_and_rules", "reload_config"]],
    ["Rules (route by conditions)", ["reload_config"]],
  ])("choosing %s saves it, says so and reloads the connection", async (label, calls) => {
    const { bridge } = native();
    await open(true);
    await choose(/^Rules \(route/, label);
    expect(saved(bridge).map((c) => c.routing_mode)).toHaveLength(1);
    expect(others(bridge)).toEqual(calls);
    expect(useNotificationStore.getState().notifications.map((n) => n.message)).toEqual([
      `Routing mode set to ${label}`,
      "Configuration reloaded successfully.",
    ]);
  });

  it("routing mode while disconnected does not reload; a failed clean-up is ignored", async () => {
    const { bridge } = native({
      deactivate_all_presets_and_rules: () => {
        throw "routing lock poisoned";
      },
    });
    await open();
    await choose(/^Rules \(route/, "Global (all through proxy)");
    expect(saved(bridge)).toEqual([{ ...STORED, routing_mode: "global" }]);
    expect(others(bridge)).toEqual(["deactivate_all_presets_and_rules"]);
  });

  it("TUN mode only saves, even while connected", async () => {
    const { bridge } = native();
    await open(true);
    fireEvent.click(screen.getByRole("switch", { name: "TUN Mode (capture all traffic)" }));
    await act(flush);
    expect(saved(bridge)).toEqual([{ ...STORED, tun_mode: false }]);
    expect(others(bridge)).toEqual([]);
  });

  it("every keystroke in a DNS field is saved, the empty text too", async () => {
    const { bridge } = native();
    await open();
    const field = screen.getByLabelText("DNS (direct)") as HTMLInputElement;
    expect(field.value).toBe("77.88.8.8");
    await edit(field, "77.88.8.");
    await edit(field, "");
    expect(saved(bridge).map((c) => c.dns_direct)).toEqual(["77.88.8.", ""]);
    expect(field.value).toBe("");
  });

  it.each([
    [true, "shell:autostart_enable"],
    [false, "shell:autostart_disable"],
  ])("launch at login %s calls %s; its failure is ignored", async (on, command) => {
    const { bridge, state } = native({
      [command]: () => {
        throw "not permitted";
      },
    });
    state.config.autostart = !on;
    await open();
    fireEvent.click(screen.getByRole("switch", { name: "Launch at startup" }));
    await act(flush);
    expect(saved(bridge).map((c) => c.autostart)).toEqual([on]);
    expect(others(bridge)).toEqual([command]);
  });

  it("language lists every language by its own name and switches the interface even when the save fails", async () => {
    const { bridge } = native({
      update_config: () => {
        throw "config lock poisoned";
      },
    });
    await open();
    fireEvent.click(screen.getByRole("button", { name: /^English/ }));
    const names = screen.getAllByRole("option").map((o) => o.textContent);
    expect(names).toHaveLength(24);
    expect(names.slice(0, 3)).toEqual(["English", "Русский", "中文"]);
    fireEvent.click(screen.getByRole("option", { name: "Deutsch" }));
    await act(flush);
    // The catalogue is loaded first, then the interface switches.
    await waitFor(() => expect(i18n.language).toBe("de"));
    expect(useConfigStore.getState().config.language).toBe("en");
    expect(saved(bridge).map((c) => c.language)).toEqual(["de"]);
  });

  it.each([
    ["Disabled", 0],
    ["1 hour", 1],
    ["12 hours", 12],
  ])("the refresh interval %s saves %d", async (label, hours) => {
    const { bridge, state } = native();
    state.config.subscription_refresh_hours = 24;
    await open();
    await choose(/^24 hours/, label);
    expect(saved(bridge).map((c) => c.subscription_refresh_hours)).toEqual([hours]);
  });

  it("theme and the other switches save their field alone", async () => {
    const { bridge } = native();
    await open();
    await choose(/^System/, "Dark");
    fireEvent.click(screen.getByRole("switch", { name: "Minimize to tray on close" }));
    fireEvent.click(screen.getByRole("switch", { name: "Block DNS queries to unknown servers" }));
    await act(flush);
    expect(saved(bridge)).toEqual([
      { ...STORED, theme: "dark" },
      { ...STORED, theme: "dark", minimize_to_tray: false },
      { ...STORED, theme: "dark", minimize_to_tray: false, dns_hijack: true },
    ]);
  });

  it.each([
    ["a reload that comes back up is followed by the reconnect", "Connected", ["disconnect", "connect"]],
    ["a disconnect that ends leaves nothing to reconnect", "Disconnected", []],
  ])("an edit during a transition waits for it: %s", async (_, outcome, calls) => {
    const { bridge } = native();
    await open(true);
    useConnectionStore.setState({ selectedServer: server("a") });
    act(() => useConnectionStore.getState().onStateEvent(outcome === "Connected" ? "Connecting" : "Disconnecting"));
    await edit(portField(), "1081");
    expect(saved(bridge).map((c) => c.proxy_port)).toEqual([1081]);
    expect(others(bridge)).toEqual([]);
    act(() => useConnectionStore.getState().onStateEvent(outcome));
    await act(flush);
    expect(others(bridge)).toEqual(calls);
  });
});
