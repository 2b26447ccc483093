import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { i18n } from "../../i18n";
import { useNotificationStore } from "../../stores/notifications";
import { FakeBridge, flush, server } from "../../test/fixtures";
import type { Server, Subscription } from "../../types";
import { expectDisabled } from "../testing";
import { AddSubscriptionDialog, fieldId } from "./AddSubscriptionDialog";
import { relativeTime, shortUrl } from "./relativeTime";
import { RELATIVE_TIME_TICK_MS, SubscriptionsScreen } from "./SubscriptionsScreen";

const NOW = Date.parse("2026-05-10T12:00:00Z");
const ago = (ms: number) => new Date(NOW - ms).toISOString();

const sub = (id: string, extra: Partial<Subscription> = {}): Subscription => ({
  id,
  name: `Feed ${id}`,
  url: `https://${id}.example.com/feed`,
  format: "auto",
  last_updated: "",
  auto_update_interval: 0,
  group_tag: "",
  ...extra,
});

function native(subscriptions: Subscription[], servers: Server[] = [], extra: ConstructorParameters<typeof FakeBridge>[0] = {}) {
  const state = { subscriptions: [...subscriptions], servers: [...servers] };
  const bridge = new FakeBridge({
    list_subscriptions: () => [...state.subscriptions],
    list_servers: () => [...state.servers],
    fetch_subscription: () => [],
    delete_subscription: ({ id }) => {
      state.subscriptions = state.subscriptions.filter((s) => s.id !== id);
      state.servers = state.servers.filter((s) => s.subscription_id !== id);
      return null;
    },
    ...extra,
  }).install();
  return { bridge, state };
}

async function open() {
  render(<SubscriptionsScreen />);
  await act(flush);
}

const card = (id: string) => within(screen.getByTestId(`sub-${id}`));
const notes = () => useNotificationStore.getState().notifications.map((n) => n.message);

describe("relative time and address", () => {
  const t = i18n.t.bind(i18n);
  it.each([
    ["", ""],
    ["not a date", ""],
    [ago(59_000), "just now"],
    [ago(-3_600_000), "just now"],
    [ago(60_000), "1 min. ago"],
    [ago(61 * 60_000), "1 h. 1 min. ago"],
    [ago(2 * 3_600_000), "2 h. ago"],
    [ago(50 * 3_600_000), "50 h. ago"],
  ])("%j reads %j", (when, text) => expect(relativeTime(when, NOW, t)).toBe(text));

  it("cuts an address after 50 characters", () => {
    const fifty = "https://" + "a".repeat(42);
    expect(shortUrl(fifty)).toBe(fifty);
    expect(shortUrl(fifty + "b")).toBe(fifty + "...");
  });

  it("makes field ids from labels", () => {
    expect(fieldId("URL")).toBe("url");
    expect(fieldId("Name  (optional)")).toBe("name-(optional)");
  });
});

describe("subscriptions screen", () => {
  afterEach(() => vi.useRealTimers());

  it("without subscriptions shows the empty state", async () => {
    native([]);
    await open();
    screen.getByText("No subscriptions yet");
    screen.getByText("Add a subscription URL to automatically import servers");
  });

  it("shows each card's format, server count and age, and keeps ages current", async () => {
    vi.useFakeTimers({ now: NOW, toFake: ["Date", "setInterval", "clearInterval"] });
    native(
      [sub("a"), sub("b", { format: "base64", last_updated: ago(20_000) }), sub("c", { url: "https://c.example.com/" + "x".repeat(60) })],
      [server("1", { subscription_id: "b" }), server("2", { subscription_id: "c" }), server("3", { subscription_id: "c" })],
    );
    await open();
    card("a").getByText("auto");
    card("a").getByText("0 servers");
    expect(card("a").queryByText(/Last updated/)).toBeNull();
    card("b").getByText("base64");
    card("b").getByText("1 server");
    card("b").getByText("Last updated: just now");
    card("c").getByText("2 servers");
    const url = card("c").getByText(/^https:\/\/c\.example/);
    expect(url.textContent).toHaveLength(53);
    expect(url.getAttribute("title")).toBe("https://c.example.com/" + "x".repeat(60));

    act(() => vi.advanceTimersByTime(RELATIVE_TIME_TICK_MS));
    card("b").getByText("Last updated: just now");
    act(() => vi.advanceTimersByTime(RELATIVE_TIME_TICK_MS));
    card("b").getByText("Last updated: 1 min. ago");
  });

  it("counts servers with the language's plural forms", async () => {
    native([sub("a")], [1, 2, 3].map((i) => server(String(i), { subscription_id: "a" })));
    await i18n.changeLanguage("ru");
    await open();
    card("a").getByText("3 сервера");
  });

  it("a refresh fetches, reloads both lists and says so", async () => {
    let finish: (v: Server[]) => void = () => {};
    const { bridge, state } = native([sub("a")], [], {
      fetch_subscription: () => new Promise<Server[]>((r) => (finish = r)),
    });
    await open();
    bridge.calls.length = 0;
    fireEvent.click(card("a").getByText("↻"));
    expectDisabled(card("a").getByText("..."));
    state.servers = [server("n", { subscription_id: "a" })];
    await act(async () => finish([]));
    expect(bridge.calls).toEqual([
      { name: "fetch_subscription", args: { id: "a" } },
      { name: "list_subscriptions", args: {} },
      { name: "list_servers", args: {} },
    ]);
    card("a").getByText("1 server");
    expectDisabled(card("a").getByText("↻"), false);
    expect(notes()).toEqual(["Servers updated"]);
  });

  it("a failed refresh goes to the console only and leaves the card as it was", async () => {
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    const { bridge } = native([sub("a", { format: "sip008" })], [], {
      fetch_subscription: () => {
        throw "Failed to fetch subscription: HTTP 500";
      },
    });
    await open();
    bridge.calls.length = 0;
    fireEvent.click(card("a").getByText("↻"));
    await act(flush);
    expect(bridge.names()).toEqual(["fetch_subscription"]);
    expect(logged).toHaveBeenCalledWith("Failed to refresh subscription:", "Failed to fetch subscription: HTTP 500");
    expect(notes()).toEqual([]);
    card("a").getByText("sip008");
    expectDisabled(card("a").getByText("↻"), false);
  });

  it("a second refresh takes the mark; the first card's button is usable again", async () => {
    const pending = new Map<string, (v: Server[]) => void>();
    native([sub("a"), sub("b")], [], {
      fetch_subscription: ({ id }) => new Promise<Server[]>((r) => pending.set(String(id), r)),
    });
    await open();
    fireEvent.click(card("a").getByText("↻"));
    fireEvent.click(card("b").getByText("↻"));
    expectDisabled(card("a").getByText("↻"), false);
    expectDisabled(card("b").getByText("..."));
    await act(async () => pending.get("a")!([]));
    expectDisabled(card("b").getByText("..."));
    await act(async () => pending.get("b")!([]));
    expectDisabled(card("b").getByText("↻"), false);
  });

  it("delete asks inline; cancel restores the card, delete removes it and its servers", async () => {
    const { bridge } = native([sub("a", { name: "Home" }), sub("b")], [server("1", { subscription_id: "a" })]);
    await open();
    fireEvent.click(card("a").getByText("✕"));
    card("a").getByText('Delete "Home"?');
    fireEvent.click(card("a").getByRole("button", { name: "Cancel" }));
    card("a").getByText("Home");

    fireEvent.click(card("a").getByText("✕"));
    bridge.calls.length = 0;
    fireEvent.click(card("a").getByRole("button", { name: "Delete" }));
    await act(flush);
    expect(bridge.names()).toEqual(["delete_subscription", "list_subscriptions", "list_servers"]);
    expect(screen.queryByTestId("sub-a")).toBeNull();
    card("b").getByText("Feed b");
  });

  it("adding through the dialog reloads the lists", async () => {
    const { bridge, state } = native([], [], {
      add_subscription_with_fetch: ({ url, name }) => {
        const s = sub("n", { url: String(url), name: String(name) });
        state.subscriptions.push(s);
        return s;
      },
    });
    await open();
    fireEvent.click(screen.getByRole("button", { name: "+ Add" }));
    fireEvent.change(screen.getByLabelText("URL"), { target: { value: "https://feed.example.com/s" } });
    bridge.calls.length = 0;
    fireEvent.click(screen.getByRole("button", { name: "Add" }));
    await act(flush);
    expect(bridge.names()).toEqual(["add_subscription_with_fetch", "list_subscriptions", "list_servers"]);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.getAllByText("https://feed.example.com/s")).toHaveLength(2);
  });
});

describe("add subscription dialog", () => {
  function dialog(handler: (args: Record<string, unknown>) => unknown) {
    const bridge = new FakeBridge({ add_subscription_with_fetch: handler }).install();
    const added: Subscription[] = [];
    let closed = 0;
    const view = (open: boolean) => (
      <AddSubscriptionDialog open={open} onClose={() => closed++} onAdded={(s) => added.push(s)} />
    );
    const r = render(view(true));
    const field = (label: string) => screen.getByLabelText(label) as HTMLInputElement;
    const type = (label: string, text: string) => fireEvent.change(field(label), { target: { value: text } });
    const add = () => screen.getByRole("button", { name: /^(Add|Fetching\.\.\.)$/ });
    return { bridge, added, closed: () => closed, field, type, add, rerender: (open: boolean) => r.rerender(view(open)) };
  }

  it("keeps Add disabled while the address holds only blanks", () => {
    const d = dialog(() => sub("n"));
    expectDisabled(d.add());
    d.type("URL", "   ");
    expectDisabled(d.add());
    fireEvent.submit(d.add().closest("form")!);
    expect(d.bridge.calls).toEqual([]);
    d.type("URL", "x");
    expectDisabled(d.add(), false);
  });

  it.each([
    ["a blank name sends the address as the name", "  ", "https://f.example.com/a"],
    ["a given name is trimmed", "  Work ", "Work"],
  ])("%s", async (_, name, sent) => {
    const d = dialog(() => sub("n"));
    d.type("URL", " https://f.example.com/a ");
    d.type("Name (optional)", name);
    fireEvent.click(d.add());
    await act(flush);
    expect(d.bridge.calls).toEqual([
      { name: "add_subscription_with_fetch", args: { url: "https://f.example.com/a", name: sent } },
    ]);
    expect(d.added).toHaveLength(1);
    expect(d.closed()).toBe(1);
    expect(d.field("URL").value).toBe("");
    expect(d.field("Name (optional)").value).toBe("");
  });

  it("shows the native error, locks Cancel while fetching, and keeps the texts", async () => {
    let refuse: (e: unknown) => void = () => {};
    const d = dialog(() => new Promise((_, rej) => (refuse = rej)));
    d.type("URL", "http://10.0.0.1/feed");
    fireEvent.click(d.add());
    expect(d.add().textContent).toBe("Fetching...");
    expectDisabled(d.add());
    expectDisabled(screen.getByRole("button", { name: "Cancel" }));
    await act(async () => refuse("Refusing to fetch a private address"));
    screen.getByText("Refusing to fetch a private address");
    expect(screen.queryByText("URL is required")).toBeNull();
    d.rerender(false);
    d.rerender(true);
    expect(d.field("URL").value).toBe("http://10.0.0.1/feed");
    d.type("URL", "");
    screen.getByText("URL is required");
    expect(d.added).toEqual([]);
  });

  it("closing during the fetch does not stop it", async () => {
    let answer: (v: Subscription) => void = () => {};
    const d = dialog(() => new Promise<Subscription>((r) => (answer = r)));
    d.type("URL", "https://f.example.com/a");
    fireEvent.click(d.add());
    fireEvent.click(screen.getByText("✕"));
    expect(d.closed()).toBe(1);
    d.rerender(false);
    await act(async () => answer(sub("n")));
    expect(d.added.map((s) => s.id)).toEqual(["n"]);
  });
});
