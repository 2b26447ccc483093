import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { SHELL_COMMANDS } from "../../bridge";
import { AppRoot, resetUpdateCheckForTests } from "../../components/AppRoot";
import { DEFAULT_CONFIG } from "../../stores/config";
import { FakeBridge, flush } from "../../test/fixtures";
import { ONBOARDING_DONE_KEY } from "../OnboardingWizard";

const OFFER = { current_version: "0.2.0", latest_version: "0.3.0", download_url: "https://example.com/downloads" };

// The root with an update offer, on a page without a screen of its own.
async function openWithOffer(openUrl: () => unknown) {
  const bridge = new FakeBridge({
    get_config: () => DEFAULT_CONFIG,
    list_servers: () => [],
    get_connection_state: () => "Disconnected",
    check_for_updates: () => OFFER,
    refresh_tray_menu: () => null,
    get_memory_stats: () => ({ rss_kb: 0, vm_kb: 0, rss_human: "0 KB", vm_human: "0 KB" }),
    [SHELL_COMMANDS.openUrl]: openUrl,
  }).install();
  const view = render(<AppRoot />);
  await screen.findByRole("dialog", { name: "Update Available" });
  return { bridge, view };
}

const opened = (bridge: FakeBridge) => bridge.calls.filter((c) => c.name === SHELL_COMMANDS.openUrl).map((c) => c.args);

describe("update offer", () => {
  beforeEach(() => {
    resetUpdateCheckForTests();
    localStorage.setItem(ONBOARDING_DONE_KEY, "true");
    window.history.pushState({}, "", "/nowhere");
    vi.spyOn(console, "log").mockImplementation(() => {});
  });

  it.each([
    ["Later drops it without opening anything", "Later", () => null, [], 0],
    ["Download opens the page in the system browser", "Download", () => null, [{ path: OFFER.download_url }], 0],
    [
      "Download falls back to a window of the web view when the shell cannot open it",
      "Download",
      () => {
        throw "Not allowed to open this address";
      },
      [{ path: OFFER.download_url }],
      1,
    ],
  ])("%s, and the offer does not come back on a new mount", async (_, button, openUrl, calls, windows) => {
    const open = vi.spyOn(window, "open").mockImplementation(() => null);
    const { bridge, view } = await openWithOffer(openUrl);
    fireEvent.click(screen.getByRole("button", { name: button }));
    expect(screen.queryByRole("dialog")).toBeNull();
    await act(flush);
    expect(opened(bridge)).toEqual(calls);
    expect(open.mock.calls).toEqual(windows ? [[OFFER.download_url, "_blank"]] : []);

    view.unmount();
    render(<AppRoot />);
    await act(flush);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(bridge.names().filter((n) => n === "check_for_updates")).toHaveLength(1);
  });

  it("Download closes the dialog at once, before the shell has answered", async () => {
    const { bridge } = await openWithOffer(() => new Promise(() => {}));
    fireEvent.click(screen.getByRole("button", { name: "Download" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(opened(bridge)).toEqual([{ path: OFFER.download_url }]);
  });
});
