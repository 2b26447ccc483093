import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { useConnectionStore } from "../../stores/connection";
import { useNotificationStore } from "../../stores/notifications";
import { i18n } from "../../i18n";
import { useServerListStore } from "../../stores/servers";
import { FakeBridge, flush, server } from "../../test/fixtures";
import type { Server, Subscription } from "../../types";
import { expectClass, expectDisabled } from "../testing";
import { AddServerDialog } from "./AddServerDialog";
import { groupServers, isAcceptedLink, visibleServers, type ViewOptions } from "./list";
import { ServersScreen } from "./ServersScreen";

const sub = (id: string, name: string): Subscription => ({
  id,
  name,
  url: `https://${id}.example.com/feed`,
  format: "auto",
  last_updated: "",
  auto_update_interval: 0,
  group_tag: "",
});

// A native side holding servers and subscriptions; handlers can be replaced per test.
function native(servers: Server[], subscriptions: Subscription[] = [], extra: ConstructorParameters<typeof FakeBridge>[0] = {}) {
  const state = { servers: [...servers] };
  const bridge = new FakeBridge({
    list_servers: () => [...state.servers],
    list_subscriptions: () => subscriptions,
    delete_server: ({ id }) => {
      state.servers = state.servers.filter((s) => s.id !== id);
      return null;
    },
    toggle_favorite: ({ id }) => {
      state.servers = state.servers.map((s) => (s.id === id ? { ...s, favorite: !s.favorite } : s));
      return null;
    },
    ping_server: () => 10,
    connect: () => null,
    switch_server: () => null,
    ...extra,
  }).install();
  return { bridge, state };
}

async function open() {
  render(<ServersScreen />);
  await act(flush);
}

const rowNames = () => Array.from(document.querySelectorAll(".name-text")).map((e) => e.textContent);
const headers = () => Array.from(document.querySelectorAll(".group-header")).map((e) => e.textContent);
const notes = () => useNotificationStore.getState().notifications.map((n) => [n.severity, n.message]);

describe("the visible list", () => {
  const list = [
    server("a", { name: "Beta", address: "b.net", ping: 30, status: "available" }),
    server("b", { name: "alpha", address: "x.org", status: "unknown" }),
    server("c", { name: "Gamma one", address: "g.net", ping: 10, subscription_id: "s1", status: "unavailable" }),
    server("d", { name: "Delta", address: "d.net", subscription_id: "s1" }),
  ];
  const view = (o: Partial<ViewOptions>) =>
    visibleServers(list, { search: "", group: "all", sortKey: "ping", ascending: true, ...o }).map((s) => s.id);

  it.each<[string, Partial<ViewOptions>, string[]]>([
    ["ping ascending puts servers without latency last, in stored order", {}, ["c", "a", "b", "d"]],
    ["ping descending puts them first", { ascending: false }, ["b", "d", "a", "c"]],
    ["name uses collation, not code points", { sortKey: "name" }, ["b", "a", "d", "c"]],
    ["status compares the texts, stably", { sortKey: "status" }, ["a", "d", "c", "b"]],
    ["blanks only do not filter", { search: "   " }, ["c", "a", "b", "d"]],
    ["search matches name or address, ignoring case", { search: "NET" }, ["c", "a", "d"]],
    ["a trailing blank must match too", { search: "gamma " }, ["c"]],
    ["manual keeps servers without a subscription", { group: "manual" }, ["a", "b"]],
    ["a subscription id keeps its servers", { group: "s1" }, ["c", "d"]],
  ])("%s", (_, o, ids) => expect(view(o)).toEqual(ids));

  it("a search text never runs on from a name into its address, even with a line break", () => {
    const odd = [server("x", { name: "Beta", address: "b.net" }), server("y", { name: "Zeta\nbravo", address: "z.org" })];
    const ids = (search: string) =>
      visibleServers(odd, { search, group: "all", sortKey: "name", ascending: true }).map((s) => s.id);
    expect(ids("beta\nb")).toEqual([]);
    expect(ids("A\nB")).toEqual(["y"]);
  });

  it("a list is sorted and searched once per order, and a new list anew", () => {
    const o: ViewOptions = { search: "", group: "all", sortKey: "name", ascending: true };
    expect(visibleServers(list, o)).toBe(visibleServers(list, o));
    expect(view({ search: "beta" })).toEqual(["a"]);
    const renamed = list.map((s) => (s.id === "a" ? { ...s, name: "Zulu" } : s));
    expect(visibleServers(renamed, o).map((s) => s.id)).toEqual(["b", "d", "c", "a"]);
    expect(visibleServers(renamed, { ...o, search: "beta" })).toEqual([]);
    expect(visibleServers(renamed, { ...o, search: "zulu" }).map((s) => s.id)).toEqual(["a"]);
  });

  it("groups by subscription in order of first server, manual last", () => {
    const sorted = visibleServers(list, { search: "", group: "all", sortKey: "name", ascending: true });
    expect(groupServers(sorted).map((g) => [g.id, g.servers.map((s) => s.id)])).toEqual([
      ["s1", ["d", "c"]],
      [null, ["b", "a"]],
    ]);
  });

  it.each([
    ["vless://u@h:1", true],
    [" ss://x", false],
    ["VLESS://u@h:1", false],
    ["tuic://u@h:1", true],
    ["hysteria2://h:1", true],
    ["hy2://h:1", true],
    ["HY2://h:1", false],
    ["hysteria://h:1", false],
  ])("link %j accepted: %s", (link, ok) => expect(isAcceptedLink(link)).toBe(ok));
});

describe("servers screen", () => {
  it("groups when unfiltered, labels a vanished subscription by its id, collapses, and counts", async () => {
    native(
      [
        server("m", { name: "Manual one" }),
        server("x", { name: "Feed one", subscription_id: "s1", ping: 5 }),
        server("y", { name: "Orphan", subscription_id: "0123456789abcdef" }),
      ],
      [sub("s1", "My feed")],
    );
    await open();
    expect(headers()).toEqual(["▼My feed(1)", "▼01234567(1)", "▼Manual(1)"]);
    fireEvent.click(screen.getByText("My feed"));
    expect(headers()[0]).toBe("▶My feed(1)");
    expect(rowNames()).toEqual(["Orphan", "Manual one"]);
    screen.getByText("3 of 3 servers");

    fireEvent.change(screen.getByPlaceholderText("Search servers..."), { target: { value: "one" } });
    expect(headers()).toEqual([]);
    expect(rowNames()).toEqual(["Feed one", "Manual one"]);
    screen.getByText("2 of 3 servers");
  });

  it("a group filter shows a flat list; the options name each subscription", async () => {
    native([server("m"), server("x", { name: "Feed one", subscription_id: "s1" })], [sub("s1", "My feed")]);
    await open();
    fireEvent.click(screen.getByText("All Groups"));
    const options = screen.getAllByRole("option").map((o) => o.textContent);
    expect(options).toEqual(["All Groups", "Manual", "My feed"]);
    fireEvent.click(screen.getByRole("option", { name: "My feed" }));
    expect(headers()).toEqual([]);
    expect(rowNames()).toEqual(["Feed one"]);
  });

  it("renders only the rows in view of a long list, headers included, and follows the scroll", async () => {
    const many = Array.from({ length: 2000 }, (_, i) =>
      server(`s${i}`, { name: `Node ${i}`, subscription_id: i < 1000 ? "s1" : null }),
    );
    native(many, [sub("s1", "My feed")]);
    await open();
    screen.getByText("2000 of 2000 servers");
    expect(headers()).toEqual(["▼My feed(1000)"]);
    const shown = rowNames();
    expect(shown.length).toBeGreaterThan(10);
    expect(shown.length).toBeLessThan(100);
    expect(shown[0]).toBe("Node 0");

    // The page scrolled down to the second group: its header and rows come into
    // view, the first group's leave it.
    const list = document.querySelector<HTMLElement>(".server-list > div")!;
    list.getBoundingClientRect = () => ({ top: -(34 + 1000 * 40) + 100 }) as DOMRect;
    act(() => void window.dispatchEvent(new Event("scroll")));
    expect(headers()).toEqual(["▼Manual(1000)"]);
    expect(rowNames()).toContain("Node 1000");
    expect(rowNames()).not.toContain("Node 0");
  });

  it("after the list changes it is measured again in the next frame, for what moved with it", async () => {
    const many = Array.from({ length: 200 }, (_, i) => server(`s${i}`, { name: `Node ${i}` }));
    native(many);
    await open();
    expect(rowNames()[0]).toBe("Node 0");
    // A banner above pushed the list up out of view by 100 rows, then the
    // search changed the rows.
    const list = document.querySelector<HTMLElement>(".server-list > div")!;
    list.getBoundingClientRect = () => ({ top: -100 * 40 }) as DOMRect;
    fireEvent.change(screen.getByPlaceholderText("Search servers..."), { target: { value: "node" } });
    await act(() => new Promise((r) => requestAnimationFrame(r)));
    expect(rowNames()).toContain("Node 100");
    expect(rowNames()).not.toContain("Node 0");
  });

  it("row texts follow the language", async () => {
    native([server("a")]);
    await open();
    await act(() => i18n.changeLanguage("ru"));
    const row = within(screen.getByTestId("row-a"));
    row.getByRole("button", { name: "Проверить" });
    row.getByRole("button", { name: "Подключить" });
    row.getByRole("button", { name: "Добавить в избранное" });
  });

  it("a renamed server is found by its new name", async () => {
    const { state } = native([server("a", { name: "Old" })]);
    await open();
    state.servers = [server("a", { name: "Renamed" })];
    await act(() => useServerListStore.getState().fetchServers());
    fireEvent.change(screen.getByPlaceholderText("Search servers..."), { target: { value: "renamed" } });
    expect(rowNames()).toEqual(["Renamed"]);
  });

  it.each([
    ["no servers at all", [], "", "No servers yet. Add one or fetch a subscription."],
    ["a search matching nothing", [server("a")], "zzz", "No servers match your filter."],
  ])("with %s says so", async (_, servers, search, text) => {
    native(servers);
    await open();
    fireEvent.change(screen.getByPlaceholderText("Search servers..."), { target: { value: search } });
    screen.getByText(text);
  });

  it("shows the loading text only while the first load runs", async () => {
    let answer: (v: Server[]) => void = () => {};
    native([], [], { list_servers: () => new Promise<Server[]>((r) => (answer = r)) });
    await open();
    screen.getByText("Loading servers...");
    await act(async () => answer([server("a")]));
    expect(screen.queryByText("Loading servers...")).toBeNull();
  });

  it("sort pills: the active one flips direction, another becomes active ascending", async () => {
    native([server("a")]);
    await open();
    const pill = (name: string) => screen.getByRole("button", { name: new RegExp(`^${name}`) });
    expect(pill("Ping").textContent).toBe("Ping ↑");
    expectClass(pill("Ping"), "active");
    fireEvent.click(pill("Ping"));
    expect(pill("Ping").textContent).toBe("Ping ↓");
    fireEvent.click(pill("Name"));
    expect(pill("Name").textContent).toBe("Name ↑");
    expect(pill("Ping").textContent).toBe("Ping");
  });

  it("Test All that fails still sorts by ping ascending and says Ping complete", async () => {
    native([server("a")], [], {
      test_all_servers: () => {
        throw "test failed: no network";
      },
    });
    await open();
    fireEvent.click(screen.getByRole("button", { name: /^Name/ }));
    fireEvent.click(screen.getByRole("button", { name: "Test All" }));
    await act(flush);
    expect(screen.getByRole("button", { name: /^Ping/ }).textContent).toBe("Ping ↑");
    expect(screen.getByRole("alert").textContent).toBe("test failed: no network");
    expect(notes()).toEqual([["info", "Ping complete"]]);
  });

  it("Auto-Select while connected only changes the selection", async () => {
    const a = server("a");
    const b = server("b", { name: "Fastest" });
    const { bridge } = native([a, b], [], { auto_select_server: () => b });
    useConnectionStore.setState({ connectionState: "Connected", activeServer: a, selectedServer: a });
    await open();
    bridge.calls.length = 0;
    fireEvent.click(screen.getByRole("button", { name: "Auto-Select" }));
    await act(flush);
    expect(bridge.names()).toEqual(["auto_select_server", "list_servers"]);
    expect(useConnectionStore.getState().selectedServer).toEqual(b);
    expect(useConnectionStore.getState().activeServer).toEqual(a);
    expect(document.querySelector(".selection-banner")!.textContent).toBe("Selected: Fastest (b.example.com:443)✕");
  });

  it("Auto-Select that fails shows only the error banner", async () => {
    native([server("a")], [], {
      auto_select_server: () => {
        throw "No servers available";
      },
    });
    await open();
    fireEvent.click(screen.getByRole("button", { name: "Auto-Select" }));
    await act(flush);
    expect(screen.getByRole("alert").textContent).toBe("No servers available");
    expect(notes()).toEqual([]);
  });

  it("the banner's ✕ clears the selection", async () => {
    const a = server("a");
    native([a]);
    useConnectionStore.setState({ selectedServer: a });
    await open();
    fireEvent.click(within(document.querySelector<HTMLElement>(".selection-banner")!).getByText("✕"));
    expect(useConnectionStore.getState().selectedServer).toBeNull();
    expect(document.querySelector(".selection-banner")).toBeNull();
  });

  it("deleting the selected server asks first, then deletes and clears the selection", async () => {
    const a = server("a", { name: "Oslo" });
    const { bridge } = native([a, server("b")]);
    useConnectionStore.setState({ selectedServer: a });
    await open();
    const del = () => within(screen.getByTestId("row-a")).getByRole("button", { name: "Delete" });
    fireEvent.click(del());
    const dialog = screen.getByRole("dialog");
    within(dialog).getByText('Delete server "Oslo"?');
    fireEvent.click(within(dialog).getByRole("button", { name: "Cancel" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(bridge.names()).not.toContain("delete_server");

    fireEvent.click(del());
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Delete" }));
    await act(flush);
    expect(bridge.calls.find((c) => c.name === "delete_server")?.args).toEqual({ id: "a" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(rowNames()).toEqual(["Server b"]);
    expect(useConnectionStore.getState().selectedServer).toBeNull();
  });

  it("row actions: star, test, connect while disconnected, switch while connected", async () => {
    let finishPing: (v: number) => void = () => {};
    const { bridge } = native([server("a"), server("b", { favorite: true }), server("c", { status: "unavailable" })], [], {
      ping_server: () => new Promise<number>((r) => (finishPing = r)),
    });
    await open();
    const row = (id: string) => within(screen.getByTestId(`row-${id}`));

    fireEvent.click(row("a").getByRole("button", { name: "Add to favorites" }));
    row("b").getByRole("button", { name: "Remove from favorites" });
    await act(flush);
    row("a").getByRole("button", { name: "Remove from favorites" });

    fireEvent.click(row("a").getByRole("button", { name: "Test" }));
    expectDisabled(row("a").getByRole("button", { name: "…" }));
    await act(async () => finishPing(12));
    row("a").getByRole("button", { name: "Test" });

    bridge.calls.length = 0;
    fireEvent.click(row("b").getByRole("button", { name: "Connect" }));
    await act(flush);
    expect(bridge.calls).toEqual([{ name: "connect", args: { serverId: "b" } }]);
    expectDisabled(row("b").getByRole("button", { name: "Selected" }));
    // An unavailable server is connected all the same: one failed probe says little.
    bridge.calls.length = 0;
    fireEvent.click(row("c").getByRole("button", { name: "Connect" }));
    await act(flush);
    expect(bridge.calls).toEqual([{ name: "connect", args: { serverId: "c" } }]);

    act(() => useConnectionStore.setState({ connectionState: "Connected" }));
    bridge.calls.length = 0;
    fireEvent.click(row("a").getByRole("button", { name: "Switch" }));
    await act(flush);
    expect(bridge.calls).toEqual([{ name: "switch_server", args: { serverId: "a" } }]);
  });

  it("during a transition the connect buttons are disabled with a tooltip", async () => {
    native([server("a")]);
    useConnectionStore.setState({ connectionState: "Disconnecting" });
    await open();
    const button = within(screen.getByTestId("row-a")).getByRole("button", { name: "Connect" });
    expectDisabled(button);
    expect(button.getAttribute("title")).toBe("Connecting...");
  });
});

describe("add server dialog", () => {
  function dialog(handler: (args: Record<string, unknown>) => unknown) {
    const bridge = new FakeBridge({ add_server_manual: handler }).install();
    const added: Server[] = [];
    let closed = 0;
    const view = (open: boolean) => (
      <AddServerDialog open={open} onClose={() => closed++} onAdded={(s) => added.push(s)} />
    );
    const r = render(view(true));
    const type = (text: string) => fireEvent.change(screen.getByLabelText("Server Link"), { target: { value: text } });
    const submit = async () => {
      fireEvent.click(screen.getByRole("button", { name: "Add Server" }));
      await act(flush);
    };
    return { bridge, added, closed: () => closed, type, submit, reopen: (open: boolean) => r.rerender(view(open)) };
  }

  it.each(["Vless://u@h:1", "Tuic://u@h:1", "http://h"])(
    "refuses %s before sending anything",
    async (link) => {
      const d = dialog(() => server("n"));
      d.type(link);
      await d.submit();
      screen.getByText("Link must start with vless://, vmess://, trojan://, ss://, hysteria2://, hy2://, or tuic://");
      expect(d.bridge.calls).toEqual([]);
    },
  );

  it("sends the trimmed link, hands over the server and closes", async () => {
    const d = dialog(() => server("n", { name: "New" }));
    d.type("  trojan://pw@h:443#x \n");
    await d.submit();
    expect(d.bridge.calls).toEqual([{ name: "add_server_manual", args: { vlessLink: "trojan://pw@h:443#x" } }]);
    expect(d.added.map((s) => s.name)).toEqual(["New"]);
    expect(d.closed()).toBe(1);
    expect((screen.getByLabelText("Server Link") as HTMLTextAreaElement).value).toBe("");
  });

  it("shows the native refusal and keeps the text across closing and opening", async () => {
    let refuse: (e: unknown) => void = () => {};
    const d = dialog(() => new Promise((_, rej) => (refuse = rej)));
    d.type("vless://dup@h:1");
    fireEvent.click(screen.getByRole("button", { name: "Add Server" }));
    expectDisabled(screen.getByRole("button", { name: "Adding..." }));
    await act(async () => refuse("Server already exists"));
    screen.getByText("Server already exists");
    d.reopen(false);
    expect(screen.queryByLabelText("Server Link")).toBeNull();
    d.reopen(true);
    expect((screen.getByLabelText("Server Link") as HTMLTextAreaElement).value).toBe("vless://dup@h:1");
    screen.getByText("Server already exists");
    expect(d.added).toEqual([]);
  });
});
