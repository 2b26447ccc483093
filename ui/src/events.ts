// The events the native side sends the page, each with its payload, so that a
// subscription names a real event and reads its payload as what is sent.
//
// EVENTS holds every event the native side emits; a test checks its names
// against the emitting calls in the native sources, so an event added there
// must be added here. Like the command map, an entry is a value only so that
// its name exists at run time; what it holds is its payload's type.
import type { TrafficStats } from "./types";

interface Event<Payload> {
  readonly payload?: Payload;
}

const event = <Payload>(): Event<Payload> => ({});

export const EVENTS = {
  // Each step of connect, disconnect, switch and reload; "Error" when a step
  // failed or the engine was lost.
  "connection-state-changed": event<"Connecting" | "Connected" | "Disconnecting" | "Disconnected" | "Error">(),
  // The engine's rate over the last second, bytes per second, while connected.
  "traffic-stats": event<TrafficStats>(),
  // Whether the proxy's upstream is failing.
  "upstream-status-changed": event<"ok" | "down">(),
  // The id of a tray menu item the native side leaves to the page (every item
  // but "quit" and "show_window").
  "tray-action": event<string>(),
  // A feed held more servers than are kept: how many were kept and dropped.
  "subscription-truncated": event<{ dropped: number; kept: number; subscription_id: string }>(),
  // Setting or clearing the system proxy failed.
  "system-proxy-error": event<null>(),
};

export type EventName = keyof typeof EVENTS;
export type EventPayload<E extends EventName> = (typeof EVENTS)[E] extends Event<infer Payload> ? Payload : never;
