import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { SHELL_COMMANDS } from "../../bridge";
import { FakeBridge, flush } from "../../test/fixtures";
import { AboutScreen, COPIED_MS } from "./AboutScreen";
import { makerInfo } from "./maker";

const MAKER = makerInfo(
  (name) =>
    ({
      VITE_ZENTOR_USDT_TRC20: "TTestTronAddress",
      VITE_ZENTOR_USDT_BEP20: "0xTestBscAddress",
      VITE_ZENTOR_BTC: "bc1testaddress",
      VITE_ZENTOR_TELEGRAM_URL: "https://t.me/zentor_test",
    })[name] ?? "",
);

async function open(maker = MAKER) {
  render(<AboutScreen maker={maker} />);
  await act(flush);
}

const versionLine = () => document.querySelector(".about-version")!.textContent;

describe("about screen", () => {
  afterEach(() => vi.useRealTimers());

  it("shows the version and the date part of the build time", async () => {
    new FakeBridge({
      [SHELL_COMMANDS.appVersion]: () => "0.2.0",
      get_build_info: () => ({ version: "0.2.0", built: "2026-04-01T10:20:30Z" }),
    }).install();
    await open();
    expect(versionLine()).toBe("Version: 0.2.0 (2026-04-01)");
  });

  it.each([
    ["outside the shell", null],
    ["when both queries fail", new FakeBridge({})],
    ["when the build information has no time", new FakeBridge({ [SHELL_COMMANDS.appVersion]: () => "", get_build_info: () => ({}) })],
  ])("%s leaves the version and date empty", async (_, bridge) => {
    bridge?.install();
    await open();
    expect(versionLine()).toBe("Version: ");
  });

  it("lists the configured donations in order with their warnings; unset ones are left out", async () => {
    await open();
    expect(Array.from(document.querySelectorAll(".donation-label")).map((e) => e.textContent)).toEqual([
      "USDT (Tron / TRC20)",
      "USDT (BSC / BEP20)",
      "Bitcoin Native Segwit",
    ]);
    expect(document.querySelectorAll(".donation-warning")).toHaveLength(2);
    screen.getByText(/over the Tron \(TRC20\) network/);

    const partial = makerInfo((name) => (name === "VITE_ZENTOR_BTC" ? "bc1only" : ""));
    expect(partial.donations.map((d) => d.label)).toEqual(["Bitcoin Native Segwit"]);
    expect(partial.channelUrl).toBe("");
  });

  it("copies an address and shows Copied for two seconds; a refused clipboard changes nothing", async () => {
    const writeText = vi.fn(async () => {});
    Object.defineProperty(navigator, "clipboard", { configurable: true, value: { writeText } });
    await open();
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const button = () => screen.getByTestId("Bitcoin Native Segwit").querySelector("button")!;
    fireEvent.click(button());
    await act(async () => {});
    expect(writeText).toHaveBeenCalledWith("bc1testaddress");
    expect(button().textContent).toBe("✓ Copied");
    act(() => vi.advanceTimersByTime(COPIED_MS - 1));
    expect(button().textContent).toBe("✓ Copied");
    act(() => vi.advanceTimersByTime(1));
    expect(button().textContent).toBe("📋 Copy");

    writeText.mockRejectedValueOnce(new Error("denied"));
    fireEvent.click(button());
    await act(async () => {});
    expect(button().textContent).toBe("📋 Copy");
  });

  it("opens the channel in the system browser instead of navigating", async () => {
    const bridge = new FakeBridge({ [SHELL_COMMANDS.openUrl]: () => null }).install();
    await open();
    const link = screen.getByRole("link", { name: "Telegram channel" });
    const event = new MouseEvent("click", { bubbles: true, cancelable: true });
    link.dispatchEvent(event);
    expect(event.defaultPrevented).toBe(true);
    await act(flush);
    expect(bridge.calls.filter((c) => c.name === SHELL_COMMANDS.openUrl)).toEqual([
      { name: SHELL_COMMANDS.openUrl, args: { path: "https://t.me/zentor_test" } },
    ]);
  });
});
