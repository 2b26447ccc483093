import { act, fireEvent, render, screen } from "@testing-library/react";
import { MemoryRouter, Route, Routes } from "react-router";
import { afterEach, describe, expect, it, vi } from "vitest";
import { useConnectionStore } from "../../stores/connection";
import { useServerListStore } from "../../stores/servers";
import { FakeBridge, flush, server } from "../../test/fixtures";
import type { Server } from "../../types";
import { dropIndex, formatDuration, formatSpeed, moveItem, sparklinePoints } from "./format";
import { MainScreen } from "./MainScreen";
import { expectClass, expectDisabled, expectName } from "../testing";

function native(servers: Server[]) {
  return new FakeBridge({
    list_servers: () => servers,
    connect: () => null,
    disconnect: () => null,
    switch_server: () => null,
    reorder_favorites: () => null,
  }).install();
}

async function show(servers: Server[], connection: Partial<ReturnType<typeof useConnectionStore.getState>> = {}) {
  const bridge = native(servers);
  useServerListStore.setState({ servers });
  useConnectionStore.setState(connection);
  render(
    <MemoryRouter>
      <Routes>
        <Route path="/" element={<MainScreen />} />
        <Route path="/servers" element={<p>servers page</p>} />
      </Routes>
    </MemoryRouter>,
  );
  await act(flush);
  bridge.calls.length = 0;
  return bridge;
}

const power = () => document.querySelector<HTMLButtonElement>("button.power")!;

describe("main screen text helpers", () => {
  it.each([
    [0, "0 B/s"],
    [999, "999 B/s"],
    [1000, "1.0 KB/s"],
    [999_949, "999.9 KB/s"],
    [1_500_000, "1.5 MB/s"],
  ])("speed %d reads %s", (bytes, text) => expect(formatSpeed(bytes)).toBe(text));

  it.each([
    [0, "00:00:00"],
    [65, "00:01:05"],
    [3725, "01:02:05"],
    [360_000, "100:00:00"],
  ])("%d seconds read %s", (s, text) => expect(formatDuration(s)).toBe(text));

  it("draws nothing for one sample and a flat line 2 px above the bottom for zeros", () => {
    expect(sparklinePoints([5], 280, 56)).toEqual([]);
    expect(sparklinePoints([0, 0, 0], 280, 56)).toEqual([
      ["0.0", "54.0"],
      ["140.0", "54.0"],
      ["280.0", "54.0"],
    ]);
    expect(sparklinePoints([0, 10], 280, 56)).toEqual([
      ["0.0", "54.0"],
      ["280.0", "2.0"],
    ]);
  });

  it("drops below the last middle at the end and above a middle on that row", () => {
    expect(dropIndex([20, 60, 100], 130)).toBe(2);
    expect(dropIndex([20, 60, 100], 10)).toBe(0);
    expect(dropIndex([20, 60, 100], 61)).toBe(2);
    expect(moveItem(["a", "b", "c"], 0, 2)).toEqual(["b", "c", "a"]);
    expect(moveItem(["a", "b", "c"], 2, 0)).toEqual(["c", "a", "b"]);
  });
});

describe("power button", () => {
  it("is disabled with a hint while no server is selected or active", async () => {
    await show([]);
    expectDisabled(power());
    expectName(power(), "Connect");
    screen.getByText("Select a server first");
  });

  it("connects the shown server and disconnects while connected", async () => {
    const a = server("a", { name: "Amsterdam", port: 8443 });
    const bridge = await show([a], { selectedServer: a });
    screen.getByText("Amsterdam");
    screen.getByText("a.example.com:8443");
    fireEvent.click(power());
    await act(flush);
    expect(bridge.calls).toEqual([{ name: "connect", args: { serverId: "a" } }]);

    act(() => useConnectionStore.getState().onStateEvent("Connected"));
    expectName(power(), "Disconnect");
    expectClass(power(), "on");
    fireEvent.click(power());
    await act(flush);
    expect(bridge.names()).toEqual(["connect", "disconnect"]);
  });

  it.each([
    ["Connecting", "Connecting..."],
    ["Disconnecting", "Disconnecting..."],
  ])("during %s shows %s, ignores presses and disables every favourite", async (state, label) => {
    const a = server("a", { favorite: true });
    const b = server("b", { favorite: true });
    const bridge = await show([a, b], { selectedServer: a, connectionState: state });
    expectName(power(), label);
    expectClass(power(), "connecting");
    expectDisabled(power());
    fireEvent.click(power());
    for (const b of screen.getAllByRole("button", { name: /Connect|Selected/ })) expectDisabled(b);
    expect(bridge.calls).toEqual([]);
  });

  it("shows Error with the text even while disconnected, and pressing connects again", async () => {
    const a = server("a");
    const bridge = await show([a], { selectedServer: a, error: "Failed to start sing-box: boom" });
    expectName(power(), "Error");
    screen.getByText("Failed to start sing-box: boom");
    fireEvent.click(power());
    await act(flush);
    expect(bridge.calls).toEqual([{ name: "connect", args: { serverId: "a" } }]);
  });

  it("shows the list's copy of the active server", async () => {
    const stale = server("a", { name: "Old name" });
    await show([server("a", { name: "Fresh name" })], { activeServer: stale, selectedServer: server("b") });
    screen.getByText("Fresh name");
    expect(screen.queryByText("Old name")).toBeNull();
  });
});

describe("while connected", () => {
  afterEach(() => vi.useRealTimers());

  it("shows speeds, the session time ticking each second and the chart", async () => {
    vi.useFakeTimers({ now: new Date("2026-03-01T12:00:00Z"), toFake: ["setInterval", "clearInterval", "Date"] });
    const a = server("a");
    await show([a], {
      connectionState: "Connected",
      activeServer: a,
      uploadBytes: 1500,
      downloadBytes: 2_500_000,
      trafficHistory: [1, 2, 3],
      connectedAt: Date.now() - 3724_000,
    });
    screen.getByText("1.5 KB/s");
    screen.getByText("2.5 MB/s");
    screen.getByText("Session: 00:00:00");
    act(() => vi.advanceTimersByTime(1000));
    screen.getByText("Session: 01:02:05");
    expect(document.querySelectorAll(".sparkline polyline")).toHaveLength(1);
  });

  it("warns when the upstream is down, with a link to the servers screen", async () => {
    const a = server("a");
    await show([a], { connectionState: "Connected", activeServer: a, upstreamStatus: "down" });
    screen.getByRole("alert");
    fireEvent.click(screen.getByText("Switch server"));
    screen.getByText("servers page");
  });

  it("shows no warning when disconnected even with the upstream marked down", async () => {
    await show([server("a")], { upstreamStatus: "down" });
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.queryByText(/Session:/)).toBeNull();
  });
});

describe("favourites", () => {
  const favs = () => [
    server("a", { favorite: true, ping: 42 }),
    server("b", { favorite: true, status: "unavailable" }),
    server("c", { favorite: true }),
    server("d"),
  ];

  it("lists favourites only, the shown one Selected, switching while connected", async () => {
    const [a, , c] = favs();
    const bridge = await show(favs(), { connectionState: "Connected", activeServer: a, selectedServer: a });
    screen.getByText("Favorite Servers");
    expect(screen.queryByText("Server d")).toBeNull();
    screen.getByText("42 ms");
    expect(screen.getAllByText("—")).toHaveLength(2);
    expectDisabled(screen.getByRole("button", { name: "Selected" }));
    const [switchB, switchC] = screen.getAllByRole("button", { name: "Switch" });
    expectDisabled(switchB, false); // unavailable, and still offered
    fireEvent.click(switchC);
    await act(flush);
    expect(bridge.calls).toEqual([{ name: "switch_server", args: { serverId: "c" } }]);
    expect(useConnectionStore.getState().selectedServer?.id).toBe(c.id);
  });

  it("has no heading without favourites", async () => {
    await show([server("d")]);
    expect(screen.queryByText("Favorite Servers")).toBeNull();
  });

  function placeRows() {
    document.querySelectorAll<HTMLElement>(".fav-row").forEach((row, i) => {
      row.getBoundingClientRect = () => ({ top: i * 40, height: 40, bottom: i * 40 + 40 }) as DOMRect;
    });
  }

  it("dragging the first favourite below the middle of the third moves it to the end", async () => {
    const bridge = await show(favs());
    placeRows();
    const list = document.querySelector(".fav-list")!;
    fireEvent.pointerDown(screen.getByTestId("fav-a").querySelector(".grip")!, { pointerId: 1, clientY: 20 });
    fireEvent.pointerMove(list, { pointerId: 1, clientY: 110 });
    expectClass(screen.getByTestId("fav-a"), "dragging");
    expectClass(screen.getByTestId("fav-c"), "drop-target");
    fireEvent.pointerUp(list, { pointerId: 1, clientY: 110 });
    await act(flush);
    expect(bridge.calls[0]).toEqual({ name: "reorder_favorites", args: { ids: ["b", "c", "a"] } });
    expectClass(screen.getByTestId("fav-a"), "dragging", false);
  });

  it("releasing above the middle of the dragged row sends nothing", async () => {
    const bridge = await show(favs());
    placeRows();
    const list = document.querySelector(".fav-list")!;
    fireEvent.pointerDown(screen.getByTestId("fav-a").querySelector(".grip")!, { pointerId: 1, clientY: 20 });
    fireEvent.pointerMove(list, { pointerId: 1, clientY: 10 });
    fireEvent.pointerUp(list, { pointerId: 1, clientY: 10 });
    await act(flush);
    expect(bridge.calls).toEqual([]);
  });
});
