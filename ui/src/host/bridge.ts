// The bridge script that the native host places into the page before any page
// script runs: it installs window.__ZENTOR_BRIDGE__ (../bridge.ts states the
// contract). One source for both hosts, built into the embedded files as the
// classic script "/bridge.js":
//
// - the desktop window injects it at document start; calls go through the web
//   view's message handler "zentor" and events come back through
//   window.__ZENTOR_EMIT__(event, payload), which the window calls;
// - `zentor-headless --serve` names it in the served page's head; calls go
//   over HTTP with the session token in the X-Zentor-Token field, events come
//   from the event stream (an EventSource, whose request carries the token in
//   its query: a browser cannot give it a field). The token comes from the address the program
//   printed ("?token=" or "#token="), is kept in the tab's sessionStorage (so a
//   reload keeps working, and no other origin and no request but ours ever sees
//   it) and is removed from the address bar. A tab without a token is sent to
//   the page naming the address to open. When the server refuses the token (a
//   new run of the program), the bridge marks the session as ended: see
//   SESSION_ENDED_EVENT below.

export const TOKEN_HEADER = "X-Zentor-Token";
export const TOKEN_KEY = "zentor_session_token";
// Dispatched on window once the served page's token is refused; from then on
// the root element carries data-zentor-session="ended".
export const SESSION_ENDED_EVENT = "zentor-session-ended";
export const SESSION_ENDED_TEXT = "This page's session has ended. Open the address printed when the program started.";
export const NOT_REACHABLE_TEXT = "Zentor is not reachable";
// Delay before the event stream is opened again after it dropped, growing to the cap.
export const RECONNECT_MS = 500;
export const RECONNECT_CAP_MS = 8000;

type Handler = (payload: unknown) => void;

export interface Bridge {
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: Handler): () => void;
}

// Listeners kept per event in subscription order; one that throws does not
// stop the others.
export function createListeners() {
  const listeners = new Map<string, Set<{ handler: Handler }>>();
  return {
    listen(event: string, handler: Handler) {
      let entries = listeners.get(event);
      if (!entries) listeners.set(event, (entries = new Set()));
      const entry = { handler };
      entries.add(entry);
      return () => void entries.delete(entry);
    },
    emit(event: string, payload: unknown) {
      for (const entry of [...(listeners.get(event) ?? [])]) {
        try {
          entry.handler(payload);
        } catch (err) {
          console.error(err);
        }
      }
    },
  };
}

function requestText(name: string, args: unknown): string {
  return JSON.stringify({ cmd: String(name), args: args === undefined ? {} : args });
}

// A reply text {"ok":VALUE} or {"err":"TEXT"} → the value, or the rejection with the text.
function settle(reply: { ok?: unknown; err?: unknown }): unknown {
  if (Object.prototype.hasOwnProperty.call(reply, "err")) throw reply.err;
  return reply.ok;
}

export interface MessageHandler {
  postMessage(message: string): Promise<unknown>;
}

export function windowBridge(handler: MessageHandler) {
  const listeners = createListeners();
  const bridge: Bridge = {
    invoke(name, args) {
      let message: string;
      try {
        message = requestText(name, args);
      } catch (e) {
        return Promise.reject(String(e instanceof Error ? e.message : e));
      }
      return handler.postMessage(message).then((text) => settle(JSON.parse(String(text))));
    },
    listen: listeners.listen,
  };
  return { bridge, emit: listeners.emit };
}

export interface ServedOptions {
  token: string;
  fetch: typeof fetch;
  EventSource: typeof EventSource;
  onSessionEnded: () => void;
  // Waits before the event stream is opened again (a timer in the page).
  sleep?: (ms: number) => Promise<void>;
}

// The served page's bridge. The caller opens the event stream (follow) at
// once, so that events flow by the time the page subscribes; it reopens after
// a drop until the token is refused.
export function servedBridge(options: ServedOptions) {
  const { token, onSessionEnded } = options;
  const sleep = options.sleep ?? ((ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms)));
  const listeners = createListeners();
  let ended = false;
  const end = () => {
    if (ended) return;
    ended = true;
    onSessionEnded();
  };

  const invoke = async (name: string, args?: Record<string, unknown>) => {
    const body = requestText(name, args);
    let response: Response;
    try {
      response = await options.fetch("/__zentor/invoke", {
        method: "POST",
        headers: { "Content-Type": "application/json", [TOKEN_HEADER]: token },
        body,
      });
    } catch {
      throw NOT_REACHABLE_TEXT;
    }
    if (response.status === 403) {
      end();
      throw SESSION_ENDED_TEXT;
    }
    if (response.status !== 200) throw (await response.text()).trim() || `HTTP ${response.status}`;
    // Decoded and parsed in two steps: for a reply of tens of megabytes (every
    // server) Chromium's response.json() takes a good deal longer.
    return settle(JSON.parse(new TextDecoder().decode(await response.arrayBuffer())));
  };

  // One "data:" block of the stream → the event it carries.
  const deliver = (block: string) => {
    const data = block
      .split("\n")
      .filter((line) => line.startsWith("data:"))
      .map((line) => line.slice(line.startsWith("data: ") ? 6 : 5))
      .join("\n");
    if (!data) return;
    let event: { event?: unknown; payload?: unknown };
    try {
      event = JSON.parse(data);
    } catch {
      return;
    }
    if (typeof event.event === "string") listeners.emit(event.event, event.payload ?? null);
  };

  // The stream reopens by itself after a drop. A refusal closes it for good:
  // a call then tells a refused token (the session ended) from a busy or
  // absent program, after which it is opened again.
  let delay = RECONNECT_MS;
  const follow = () => {
    const source = new options.EventSource(`/__zentor/events?token=${encodeURIComponent(token)}`);
    source.onopen = () => {
      delay = RECONNECT_MS;
    };
    source.onmessage = (message: MessageEvent) => deliver(`data: ${message.data}`);
    source.onerror = () => {
      if (source.readyState !== 2) return;
      void invoke("shell:app_version", {})
        .catch(() => {})
        .then(() => (ended ? undefined : sleep(delay)))
        .then(() => {
          if (ended) return;
          delay = Math.min(delay * 2, RECONNECT_CAP_MS);
          follow();
        });
    };
  };

  const bridge: Bridge = { invoke, listen: listeners.listen };
  return { bridge, follow };
}

// The token from the address ("?token=" or "#token="), kept in the storage and
// removed from the address bar; else the one kept from before; else null.
export function takeToken(location: Location, storage: Storage, history: History): string | null {
  const url = new URL(location.href);
  const fromQuery = url.searchParams.get("token");
  const fromFragment = new URLSearchParams(url.hash.slice(1)).get("token");
  const given = fromQuery || fromFragment;
  if (given) {
    storage.setItem(TOKEN_KEY, given);
    url.searchParams.delete("token");
    if (fromFragment) url.hash = "";
    history.replaceState(history.state, "", url.pathname + url.search + url.hash);
    return given;
  }
  return storage.getItem(TOKEN_KEY);
}

function define(win: Window, name: string, value: unknown) {
  Object.defineProperty(win, name, { value, writable: false, configurable: false });
}

// Installs the bridge that fits the host the page runs in.
export function install(win: Window & typeof globalThis) {
  if (win.__ZENTOR_BRIDGE__) return;
  const handler = (win as unknown as { webkit?: { messageHandlers?: { zentor?: MessageHandler } } }).webkit
    ?.messageHandlers?.zentor;
  if (handler) {
    const { bridge, emit } = windowBridge(handler);
    define(win, "__ZENTOR_EMIT__", emit);
    define(win, "__ZENTOR_BRIDGE__", Object.freeze(bridge));
    return;
  }
  if (win.location.protocol !== "http:") return;
  const token = takeToken(win.location, win.sessionStorage, win.history);
  if (!token) {
    win.location.replace("/__zentor/open");
    return;
  }
  const { bridge, follow } = servedBridge({
    token,
    fetch: win.fetch.bind(win),
    EventSource: win.EventSource,
    onSessionEnded: () => {
      win.document.documentElement.dataset.zentorSession = "ended";
      win.dispatchEvent(new Event(SESSION_ENDED_EVENT));
    },
  });
  define(win, "__ZENTOR_BRIDGE__", Object.freeze(bridge));
  follow();
}
