import { describe, expect, it, vi } from "vitest";
import {
  NOT_REACHABLE_TEXT,
  SESSION_ENDED_TEXT,
  TOKEN_HEADER,
  TOKEN_KEY,
  install,
  servedBridge,
  takeToken,
  windowBridge,
} from "./bridge";

// For tests of calls alone: the stream is never opened.
const unusedEventSource = undefined as unknown as typeof EventSource;

const json = (value: unknown, status = 200) => new Response(JSON.stringify(value), { status });

describe("the token of the served page", () => {
  it.each([
    ["query", "http://127.0.0.1:9/servers?token=abc&x=1", "/servers?x=1"],
    ["fragment", "http://127.0.0.1:9/#token=abc", "/"],
  ])("is taken from the %s, kept, and removed from the address", (_, href, left) => {
    const storage = window.sessionStorage;
    storage.clear();
    const history = { state: null, replaceState: vi.fn() } as unknown as History;
    expect(takeToken({ href } as Location, storage, history)).toBe("abc");
    expect(storage.getItem(TOKEN_KEY)).toBe("abc");
    expect(history.replaceState).toHaveBeenCalledWith(null, "", left);
    // A reload at a bare address keeps it.
    expect(takeToken({ href: "http://127.0.0.1:9/servers" } as Location, storage, history)).toBe("abc");
    storage.clear();
    expect(takeToken({ href: "http://127.0.0.1:9/" } as Location, storage, history)).toBeNull();
  });
});

describe("the served bridge", () => {
  it("sends the token with each call and passes replies and native errors on", async () => {
    const fetch = vi.fn(async (_url: RequestInfo | URL, init?: RequestInit) => {
      const request = JSON.parse(String(init?.body));
      return json(request.cmd === "bad" ? { err: "Command bad not found" } : { ok: request.args });
    });
    const onSessionEnded = vi.fn();
    const { bridge } = servedBridge({ token: "t0k", fetch: fetch as typeof globalThis.fetch, EventSource: unusedEventSource, onSessionEnded });
    await expect(bridge.invoke("echo", { a: 1 })).resolves.toEqual({ a: 1 });
    await expect(bridge.invoke("echo")).resolves.toEqual({});
    await expect(bridge.invoke("bad", {})).rejects.toBe("Command bad not found");
    const [url, init] = fetch.mock.calls[0];
    expect(url).toBe("/__zentor/invoke");
    expect(init?.method).toBe("POST");
    expect((init?.headers as Record<string, string>)[TOKEN_HEADER]).toBe("t0k");
    expect(onSessionEnded).not.toHaveBeenCalled();
  });

  it("says the session ended when the token is refused, and when the program is gone", async () => {
    const answers = [new Response("Forbidden\n", { status: 403 }), new Response("Forbidden\n", { status: 403 })];
    const onSessionEnded = vi.fn();
    const fetch = vi.fn(async () => {
      const next = answers.shift();
      if (!next) throw new TypeError("Failed to fetch");
      return next;
    });
    const { bridge } = servedBridge({ token: "old", fetch: fetch as typeof globalThis.fetch, EventSource: unusedEventSource, onSessionEnded });
    await expect(bridge.invoke("list_servers", {})).rejects.toBe(SESSION_ENDED_TEXT);
    await expect(bridge.invoke("list_servers", {})).rejects.toBe(SESSION_ENDED_TEXT);
    expect(onSessionEnded).toHaveBeenCalledTimes(1);
    await expect(bridge.invoke("list_servers", {})).rejects.toBe(NOT_REACHABLE_TEXT);
  });

  it("delivers events, reopens a refused stream while calls work, and stops once the token is refused", async () => {
    const sources: FakeEventSource[] = [];
    class FakeEventSource {
      static readonly CLOSED = 2;
      readyState = 0;
      onopen: (() => void) | null = null;
      onmessage: ((m: MessageEvent) => void) | null = null;
      onerror: (() => void) | null = null;
      constructor(public url: string) {
        sources.push(this);
      }
      refuse() {
        this.readyState = 2;
        this.onerror?.();
      }
    }
    const answers = [json({ ok: "0.2.0" }), new Response("Forbidden\n", { status: 403 })];
    const fetch = vi.fn(async () => answers.shift() as Response);
    const onSessionEnded = vi.fn();
    const sleep = vi.fn(async () => {});
    const { bridge, follow } = servedBridge({
      token: "t k",
      fetch: fetch as typeof globalThis.fetch,
      EventSource: FakeEventSource as unknown as typeof EventSource,
      onSessionEnded,
      sleep,
    });
    const seen: unknown[] = [];
    bridge.listen("a", (p) => seen.push(["a", p]));
    bridge.listen("b", (p) => seen.push(["b", p]));
    follow();
    expect(sources[0].url).toBe("/__zentor/events?token=t%20k");
    for (const data of ['{"event":"a","payload":1}', '{"event":"b"}', "nonsense"]) {
      sources[0].onmessage?.({ data } as MessageEvent);
    }
    expect(seen).toEqual([
      ["a", 1],
      ["b", null],
    ]);
    // Dropped and reconnecting by itself: nothing to do.
    sources[0].onerror?.();
    expect(fetch).not.toHaveBeenCalled();
    // Closed while calls still work: opened again.
    sources[0].refuse();
    await vi.waitFor(() => expect(sources).toHaveLength(2));
    // Closed and the token refused: the session ended, nothing reopens.
    sources[1].refuse();
    await vi.waitFor(() => expect(onSessionEnded).toHaveBeenCalledTimes(1));
    await new Promise((r) => setTimeout(r, 10));
    expect(sources).toHaveLength(2);
  });
});

describe("the window bridge", () => {
  it("answers through the message handler and hands emitted events to every listener", async () => {
    const handler = {
      postMessage: vi.fn(async (message: string) => {
        const { cmd, args } = JSON.parse(message);
        return JSON.stringify(cmd === "fail" ? { err: "no" } : { ok: args });
      }),
    };
    const { bridge, emit } = windowBridge(handler);
    await expect(bridge.invoke("x", { k: "v" })).resolves.toEqual({ k: "v" });
    await expect(bridge.invoke("fail", {})).rejects.toBe("no");
    const seen: unknown[] = [];
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    bridge.listen("e", () => {
      throw new Error("one listener fails");
    });
    const unlisten = bridge.listen("e", (p) => seen.push(p));
    emit("e", 1);
    unlisten();
    unlisten();
    emit("e", 2);
    expect(seen).toEqual([1]);
    expect(error).toHaveBeenCalledTimes(2);
  });

  it("is the one installed inside the window", () => {
    const handler = { postMessage: vi.fn() };
    const win = { webkit: { messageHandlers: { zentor: handler } } } as unknown as Window & typeof globalThis;
    install(win);
    expect(typeof win.__ZENTOR_BRIDGE__?.invoke).toBe("function");
    expect(typeof (win as unknown as { __ZENTOR_EMIT__: unknown }).__ZENTOR_EMIT__).toBe("function");
  });
});
