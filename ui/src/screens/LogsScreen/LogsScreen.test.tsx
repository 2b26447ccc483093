import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { useConnectionStore } from "../../stores/connection";
import { useNotificationStore } from "../../stores/notifications";
import { FakeBridge, flush } from "../../test/fixtures";
import type { LogEntry, SessionStats, TrafficStatsData } from "../../types";
import { expectClass, expectDisabled } from "../testing";
import { clockTime, formatSize } from "./format";
import { LogsScreen, POLL_MS } from "./LogsScreen";

const entry = (message: string, level = "info", timestamp = "2026-05-10T08:09:10Z"): LogEntry => ({ timestamp, level, message });
const session = (name: string, up = 1024, down = 2048): SessionStats => ({
  started_at: "2026-05-10T08:00:00Z",
  ended_at: "2026-05-10T09:00:00Z",
  upload: up,
  download: down,
  server_name: name,
});

function native(extra: ConstructorParameters<typeof FakeBridge>[0] = {}) {
  const state = {
    logs: [] as LogEntry[],
    stats: { total_upload: 0, total_download: 0, sessions: [] } as TrafficStatsData,
    traffic: { upload: 0, download: 0 },
  };
  const bridge = new FakeBridge({
    get_logs: () => [...state.logs],
    clear_logs: () => {
      state.logs = [];
      return null;
    },
    get_cumulative_stats: () => state.stats,
    get_traffic_stats: () => state.traffic,
    reset_stats: () => null,
    run_diagnostics: () => "/home/u/.local/share/com.zentor.app/zentor-diagnostics.txt",
    ...extra,
  }).install();
  return { bridge, state };
}

async function open() {
  render(<LogsScreen />);
  await act(flush);
}

const notes = () => useNotificationStore.getState().notifications.map((n) => [n.severity, n.message]);
const rows = () => Array.from(document.querySelectorAll(".log-row .message")).map((e) => e.textContent);
const stat = (label: string) => screen.getByText(label).parentElement!.querySelector(".stat-value")!.textContent;

describe("log texts", () => {
  it.each([
    [0, "0 B"],
    [500, "500.0 B"],
    [1536, "1.5 KB"],
    [5 * 1024 ** 2, "5.0 MB"],
    [1024 ** 4, "1.0 TB"],
    [2048 * 1024 ** 4, "2048.0 TB"],
  ])("%d bytes read %s", (bytes, text) => expect(formatSize(bytes)).toBe(text));

  it("shows a timestamp as the local clock time", () => {
    const d = new Date(2026, 4, 10, 7, 5, 9);
    expect(clockTime(d.toISOString())).toBe("07:05:09");
  });
});

describe("logs screen", () => {
  afterEach(() => vi.useRealTimers());

  it("shows entries oldest first, each with its time, level label and level style", async () => {
    const { state } = native();
    state.logs = [
      entry("newest", "error"),
      entry("middle", "warning"),
      entry("older", "info"),
      entry("oldest", "debug", "2026-05-10T08:09:11Z"),
    ];
    await open();
    expect(rows()).toEqual(["oldest", "older", "middle", "newest"]);
    const tags = Array.from(document.querySelectorAll(".log-row .level-tag"));
    expect(tags.map((e) => e.textContent)).toEqual(["debug", "Info", "Warning", "Error"]);
    expectClass(tags[0], "level-info");
    expectClass(tags[2], "level-warn");
    expectClass(tags[3], "level-error");
    expect(document.querySelector(".log-row .time")!.textContent).toBe(clockTime("2026-05-10T08:09:11Z"));
  });

  it("without entries says so", async () => {
    native();
    await open();
    screen.getByText("No logs yet");
  });

  it("polls every 3 seconds and at once when the connection comes up, adding the running totals", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    const { bridge, state } = native();
    state.stats = { total_upload: 1024, total_download: 0, sessions: [] };
    await open();
    expect(bridge.names()).toEqual(["get_logs", "get_cumulative_stats"]);
    expect(stat("Total Upload")).toBe("↑ 1.0 KB");

    state.logs = [entry("connected")];
    await act(async () => vi.advanceTimersByTime(POLL_MS));
    await act(flush);
    expect(rows()).toEqual(["connected"]);

    bridge.calls.length = 0;
    state.traffic = { upload: 1024, download: 1536 };
    act(() => useConnectionStore.setState({ connectionState: "Connected" }));
    await act(flush);
    expect(bridge.names()).toEqual(["get_logs", "get_cumulative_stats", "get_traffic_stats"]);
    expect(stat("Total Upload")).toBe("↑ 2.0 KB");
    expect(stat("Total Download")).toBe("↓ 1.5 KB");

    bridge.calls.length = 0;
    await act(async () => vi.advanceTimersByTime(POLL_MS - 1));
    expect(bridge.calls).toEqual([]);
    await act(async () => vi.advanceTimersByTime(1));
    await act(flush);
    expect(bridge.names()).toEqual(["get_logs", "get_cumulative_stats", "get_traffic_stats"]);

    state.stats = { total_upload: 2048, total_download: 1536, sessions: [session("a")] };
    act(() => useConnectionStore.setState({ connectionState: "Disconnected" }));
    await act(flush);
    expect(stat("Total Upload")).toBe("↑ 2.0 KB");
  });

  it("a failed running-totals read counts as zero; a failed statistics read keeps what is shown", async () => {
    const { bridge, state } = native({
      get_traffic_stats: () => {
        throw "lock poisoned";
      },
    });
    state.stats = { total_upload: 2048, total_download: 0, sessions: [] };
    useConnectionStore.setState({ connectionState: "Connected" });
    await open();
    expect(stat("Total Upload")).toBe("↑ 2.0 KB");
    bridge.handlers.get_cumulative_stats = () => {
      throw "boom";
    };
    act(() => useConnectionStore.setState({ connectionState: "Disconnected" }));
    await act(flush);
    expect(stat("Total Upload")).toBe("↑ 2.0 KB");
  });

  it("shows the last five sessions, newest first", async () => {
    const { state } = native();
    state.stats = { total_upload: 0, total_download: 0, sessions: ["1", "2", "3", "4", "5", "6", "7"].map((n) => session(`S${n}`)) };
    await open();
    expect(Array.from(document.querySelectorAll(".session-server")).map((e) => e.textContent)).toEqual(["S7", "S6", "S5", "S4", "S3"]);
    expect(document.querySelector(".session-row .mono")!.textContent).toBe("↑ 1.0 KB / ↓ 2.0 KB");
  });

  it("without sessions says so", async () => {
    native();
    await open();
    screen.getByText("No sessions recorded");
  });

  it("clear asks first, then empties the list; a failure leaves it", async () => {
    const { bridge, state } = native();
    state.logs = [entry("one")];
    await open();
    fireEvent.click(screen.getByRole("button", { name: "Clear" }));
    const dialog = within(screen.getByRole("dialog"));
    dialog.getByText("Clear all logs?");
    fireEvent.click(dialog.getByRole("button", { name: "Cancel" }));
    expect(rows()).toEqual(["one"]);

    bridge.handlers.clear_logs = () => {
      throw "Failed to write logs";
    };
    fireEvent.click(screen.getByRole("button", { name: "Clear" }));
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Clear" }));
    await act(flush);
    expect(rows()).toEqual(["one"]);

    bridge.handlers.clear_logs = () => null;
    fireEvent.click(screen.getByRole("button", { name: "Clear" }));
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Clear" }));
    await act(flush);
    screen.getByText("No logs yet");
    expect(notes()).toEqual([]);
  });

  it("reset asks with a Clear button, then zeroes the statistics", async () => {
    const { bridge, state } = native();
    state.stats = { total_upload: 4096, total_download: 4096, sessions: [session("a")] };
    await open();
    fireEvent.click(screen.getByRole("button", { name: "Reset Statistics" }));
    const dialog = within(screen.getByRole("dialog"));
    dialog.getByText("Reset all traffic statistics?");
    fireEvent.click(dialog.getByRole("button", { name: "Clear" }));
    await act(flush);
    expect(bridge.names()).toContain("reset_stats");
    expect(stat("Total Upload")).toBe("↑ 0 B");
    screen.getByText("No sessions recorded");
  });

  it.each<[string, () => unknown, string[][]]>([
    ["a path", () => "/data/report.txt", [["info", "Diagnostics saved to:\n/data/report.txt"]]],
    ["an empty reply", () => "", []],
    [
      "a failure",
      () => {
        throw "Failed to write report: disk full";
      },
      [["error", "Diagnostics failed: Failed to write report: disk full"]],
    ],
  ])("diagnostics answered with %s", async (_, reply, expected) => {
    let answer: () => void = () => {};
    native({ run_diagnostics: () => new Promise((r) => (answer = () => r(undefined))).then(reply) });
    await open();
    fireEvent.click(screen.getByRole("button", { name: "Run Diagnostics" }));
    expectDisabled(screen.getByRole("button", { name: "Running…" }));
    await act(async () => answer());
    await act(flush);
    expect(notes()).toEqual(expected);
    expectDisabled(screen.getByRole("button", { name: "Run Diagnostics" }), false);
  });

  it("outside the shell diagnostics end at once without a notification", async () => {
    await open();
    fireEvent.click(screen.getByRole("button", { name: "Run Diagnostics" }));
    await act(flush);
    expect(notes()).toEqual([]);
    screen.getByRole("button", { name: "Run Diagnostics" });
  });

  it("follows the end until the user scrolls up more than 40 px, and again once back near it", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    const { state } = native();
    await open();
    const list = screen.getByTestId("log-list");
    Object.defineProperty(list, "scrollHeight", { configurable: true, get: () => 1000 });
    Object.defineProperty(list, "clientHeight", { configurable: true, get: () => 300 });
    const poll = async (message: string) => {
      state.logs = [entry(message), ...state.logs];
      await act(async () => vi.advanceTimersByTime(POLL_MS));
      await act(flush);
    };

    await poll("a");
    expect(list.scrollTop).toBe(1000);

    list.scrollTop = 659; // 41 px from the end
    fireEvent.scroll(list);
    await poll("b");
    expect(list.scrollTop).toBe(659);

    list.scrollTop = 661; // 39 px from the end
    fireEvent.scroll(list);
    await poll("c");
    expect(list.scrollTop).toBe(1000);
  });
});
