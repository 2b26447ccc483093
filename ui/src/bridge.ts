// The bridge between the page and the native side.
//
// The native host (the desktop window, or `zentor-headless --serve` for a
// plain browser) installs one object on the page before any page script runs:
//
//   window.__ZENTOR_BRIDGE__ = {
//     invoke(name, args) -> Promise<reply>
//     listen(event, handler) -> unlisten
//   }
//
// invoke(name, args)
//   `name` is a router command name ("get_config", "connect", ...) or one of
//   the host's own commands below, whose names begin with "shell:" and never
//   reach the router. `args` is one plain object with camelCase keys ({} when
//   the command takes none). The promise resolves with the command's JSON reply
//   (null for a command that returns nothing) and rejects with the native error
//   text itself, a string, unchanged: the page shows it as it comes. An unknown
//   name rejects with "Command {name} not found".
//
// listen(event, handler)
//   Subscribes to one native event by name ("connection-state-changed",
//   "traffic-stats", ...; events.ts lists them with their payloads). The handler is called with the event's payload
//   alone (already parsed JSON; null when the event has none), in the order
//   the native side emitted the events. Returns a function that ends this one
//   subscription; calling it twice is harmless. listen itself never throws and
//   delivers nothing that was emitted before it was called.
//
// Host commands (SHELL_COMMANDS):
//   "shell:app_version"        {}            -> the application's version text
//   "shell:open_url"           {path}        -> null; opens an http(s) address
//                                                in the system browser
//   "shell:autostart_enable"   {}            -> null; registers launch at login
//   "shell:autostart_disable"  {}            -> null; removes it
//   "shell:autostart_enabled"  {}            -> boolean
//
// The page reaches the bridge only through invokeCommand and listenEvent
// below; nothing else in the front end touches window.__ZENTOR_BRIDGE__.

import type { CommandArgs, CommandName, CommandReply, SHELL_COMMAND_TYPES } from "./commands";
import type { EventName, EventPayload } from "./events";
import { SESSION_ENDED_EVENT } from "./host/bridge";

export type EventHandler = (payload: unknown) => void;
export type Unlisten = () => void;

export interface ZentorBridge {
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: EventHandler): Unlisten;
}

declare global {
  interface Window {
    __ZENTOR_BRIDGE__?: ZentorBridge;
  }
}

export const SHELL_COMMANDS = {
  appVersion: "shell:app_version",
  openUrl: "shell:open_url",
  autostartEnable: "shell:autostart_enable",
  autostartDisable: "shell:autostart_disable",
  autostartEnabled: "shell:autostart_enabled",
} as const satisfies Record<string, keyof typeof SHELL_COMMAND_TYPES>;

function bridge(): ZentorBridge | undefined {
  return typeof window === "undefined" ? undefined : window.__ZENTOR_BRIDGE__;
}

// True when the page runs inside a native host.
export function isInShell(): boolean {
  return bridge() !== undefined;
}

// Calls one command of the map in commands.ts with its arguments. Inside a host
// the reply or the native error text is passed on unchanged and the fallback is
// not used. In a plain browser no call is made: the fallback answers when one
// is given (even undefined counts only when passed explicitly), else the
// promise rejects with an Error saying the command needs the application window.
export function invokeCommand<N extends CommandName>(
  name: N,
  args: CommandArgs<N>,
  ...fallback: [CommandReply<N>?]
): Promise<CommandReply<N>> {
  const b = bridge();
  if (b) return b.invoke(name, args as Record<string, unknown>) as Promise<CommandReply<N>>;
  if (fallback.length > 0) return Promise.resolve(fallback[0] as CommandReply<N>);
  return Promise.reject(
    new Error(`Command "${name}" is not available in a browser: it needs the Zentor application window.`),
  );
}

// Follows one native event of the map in events.ts. Returns the function that
// ends the subscription, or null in a plain browser, where nothing is subscribed.
export function listenEvent<E extends EventName>(
  event: E,
  handler: (payload: EventPayload<E>) => void,
): Unlisten | null {
  const b = bridge();
  if (!b) return null;
  return b.listen(event, handler as EventHandler);
}

// Whether the served page's session has ended (the program that served it was
// started again, so its token no longer opens anything). Never in the window.
export function sessionEnded(): boolean {
  return typeof document !== "undefined" && document.documentElement.dataset.zentorSession === "ended";
}

// Calls `onEnd` when the session ends; returns the function that stops following.
export function followSessionEnd(onEnd: () => void): Unlisten {
  window.addEventListener(SESSION_ENDED_EVENT, onEnd);
  return () => window.removeEventListener(SESSION_ENDED_EVENT, onEnd);
}

// The text of a rejection: the native error text as it came, or an Error's message.
export function errorText(err: unknown): string {
  if (typeof err === "string") return err;
  if (err instanceof Error) return err.message;
  return String(err);
}
