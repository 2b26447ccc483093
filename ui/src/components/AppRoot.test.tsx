import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { i18n } from "../i18n";
import { ONBOARDING_DONE_KEY } from "../screens/OnboardingWizard";
import { useConfigStore, DEFAULT_CONFIG } from "../stores/config";
import { useNotificationStore } from "../stores/notifications";
import { useServerListStore } from "../stores/servers";
import { FakeBridge, flush, server } from "../test/fixtures";
import type { AppConfig, Server } from "../types";
import { AppRoot, resetUpdateCheckForTests } from "./AppRoot";

interface Native {
  config?: Partial<AppConfig>;
  servers?: Server[];
  update?: unknown;
}

function native({ config = {}, servers = [], update = null }: Native = {}) {
  const state = { config: { ...DEFAULT_CONFIG, ...config } as AppConfig, servers };
  const bridge = new FakeBridge({
    get_config: () => state.config,
    update_config: (a) => {
      state.config = a.config as AppConfig;
      return null;
    },
    list_servers: () => state.servers,
    list_subscriptions: () => [],
    get_connection_state: () => "Disconnected",
    check_for_updates: () => update,
    get_memory_stats: () => ({ rss_kb: 0, vm_kb: 0, rss_human: "0 KB", vm_human: "0 KB" }),
    get_preset_rulesets: () => [],
    list_routing_rules: () => [],
    refresh_tray_menu: () => null,
  }).install();
  return { bridge, state };
}

const sidebar = () => document.querySelector(".sidebar");

describe("AppRoot", () => {
  beforeEach(() => {
    resetUpdateCheckForTests();
    window.history.pushState({}, "", "/");
    vi.spyOn(console, "log").mockImplementation(() => {});
  });
  afterEach(() => document.documentElement.removeAttribute("class"));

  it("with the first-run flag set shows the application even without servers, checks for updates once", async () => {
    localStorage.setItem(ONBOARDING_DONE_KEY, "true");
    const { bridge } = native({ update: { current_version: "0.2.0", latest_version: "0.3.0", download_url: "https://x/downloads" } });
    const { unmount } = render(<AppRoot />);
    expect(sidebar()).not.toBeNull();
    expect(document.documentElement.classList.contains("app")).toBe(true);
    await screen.findByRole("dialog", { name: i18n.t("update.title") });
    unmount();
    render(<AppRoot />);
    await flush();
    expect(bridge.names().filter((n) => n === "check_for_updates")).toHaveLength(1);
    expect(bridge.names()).toContain("refresh_tray_menu");
    expect(bridge.names()).toContain("get_memory_stats");
  });

  it("at a start the frame and the main screen share one load of the server list", async () => {
    localStorage.setItem(ONBOARDING_DONE_KEY, "true");
    const { bridge } = native({ servers: [server("a", { favorite: true })] });
    render(<AppRoot />);
    await screen.findByTestId("fav-a");
    await flush();
    expect(bridge.names().filter((n) => n === "list_servers")).toHaveLength(1);
  });

  it("without the flag shows the wizard for empty lists (no update offer) and follows the lists", async () => {
    const { bridge } = native({ update: { current_version: "0.2.0", latest_version: "0.3.0", download_url: "x" } });
    render(<AppRoot />);
    expect(document.querySelector(".spinner")).not.toBeNull();
    await waitFor(() => expect(document.querySelector(".onboarding")).not.toBeNull());
    await flush();
    expect(bridge.names()).toContain("check_for_updates");
    expect(screen.queryByRole("dialog")).toBeNull();

    act(() => useServerListStore.setState({ servers: [server("a")] }));
    expect(sidebar()).not.toBeNull();
    act(() => useServerListStore.setState({ servers: [] }));
    expect(document.querySelector(".onboarding")).not.toBeNull();
  });

  it("a path outside the routes shows the sidebar and an empty page", async () => {
    localStorage.setItem(ONBOARDING_DONE_KEY, "1");
    native();
    window.history.pushState({}, "", "/nowhere");
    render(<AppRoot />);
    expect(sidebar()).not.toBeNull();
    expect(document.querySelector(".page")?.childElementCount).toBe(0);
    await flush();
  });

  it("the entry file's own address opens the main screen", async () => {
    localStorage.setItem(ONBOARDING_DONE_KEY, "1");
    native();
    window.history.pushState({}, "", "/index.html");
    render(<AppRoot />);
    await flush();
    expect(window.location.pathname).toBe("/");
    expect(document.querySelector(".page")?.childElementCount).not.toBe(0);
  });

  it("marks the current navigation item; Main only on its exact path", async () => {
    localStorage.setItem(ONBOARDING_DONE_KEY, "1");
    native();
    window.history.pushState({}, "", "/servers");
    render(<AppRoot />);
    const active = [...document.querySelectorAll(".nav-item.active")].map((a) => a.getAttribute("href"));
    expect(active).toEqual(["/servers"]);
    await flush();
  });

  it("the theme button on dark moves to system and saves the settings with only the theme changed", async () => {
    localStorage.setItem(ONBOARDING_DONE_KEY, "1");
    const { state } = native({ config: { theme: "dark", proxy_port: 2080, last_server_id: "a" } });
    render(<AppRoot />);
    await waitFor(() => expect(useConfigStore.getState().config.theme).toBe("dark"));
    const before = { ...state.config };
    fireEvent.click(screen.getByRole("button", { name: "Theme: dark" }));
    await waitFor(() => expect(state.config.theme).toBe("system"));
    expect(state.config).toEqual({ ...before, theme: "system" });
    expect(screen.getByRole("button", { name: "Theme: system" })).not.toBeNull();
  });

  it("selects the settings' last server once the list holds it", async () => {
    localStorage.setItem(ONBOARDING_DONE_KEY, "1");
    native({ config: { last_server_id: "b" }, servers: [server("a"), server("b")] });
    render(<AppRoot />);
    const { useConnectionStore } = await import("../stores/connection");
    await waitFor(() => expect(useConnectionStore.getState().selectedServer?.id).toBe("b"));
  });

  it("turns the warning events into notifications and the tray event into an action", async () => {
    localStorage.setItem(ONBOARDING_DONE_KEY, "1");
    const { bridge, state } = native({ config: { tun_mode: true } });
    render(<AppRoot />);
    await waitFor(() => expect(bridge.listenerCount("tray-action")).toBe(1));
    act(() => {
      bridge.emit("subscription-truncated", { subscription_id: "s", kept: 1000, dropped: 7 });
      bridge.emit("system-proxy-error", null);
    });
    expect(useNotificationStore.getState().notifications.map((n) => [n.severity, n.message])).toEqual([
      ["warning", i18n.t("subscriptions.truncated", { kept: 1000, dropped: 7 })],
      ["error", i18n.t("notifications.proxyError")],
    ]);
    act(() => bridge.emit("tray-action", "mode_proxy"));
    await waitFor(() => expect(state.config.tun_mode).toBe(false));
  });

  it("keeps the context menu only over text being edited", async () => {
    localStorage.setItem(ONBOARDING_DONE_KEY, "1");
    native();
    render(<AppRoot />);
    const input = document.createElement("input");
    document.querySelector(".page")!.appendChild(input);
    const menuOn = (target: Element) => fireEvent.contextMenu(target);
    expect(menuOn(document.querySelector(".sidebar")!)).toBe(false);
    expect(menuOn(input)).toBe(true);
    await flush();
  });

  it("in a plain browser shows the banner and calls nothing", async () => {
    localStorage.setItem(ONBOARDING_DONE_KEY, "1");
    render(<AppRoot />);
    expect(document.querySelector(".browser-banner")).not.toBeNull();
    await flush();
    expect(useConfigStore.getState().config).toEqual(DEFAULT_CONFIG);
  });
});
