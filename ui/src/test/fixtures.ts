// Test fixtures: a fake native bridge and store resets.
import { vi } from "vitest";
import type { EventHandler, ZentorBridge } from "../bridge";
import { i18n } from "../i18n";
import { DEFAULT_CONFIG, useConfigStore } from "../stores/config";
import { initialConnectionFields, useConnectionStore } from "../stores/connection";
import { useNotificationStore } from "../stores/notifications";
import { useServerListStore } from "../stores/servers";
import { useSubscriptionListStore } from "../stores/subscriptions";
import type { Server } from "../types";

export function resetAll() {
  useConfigStore.setState({ config: DEFAULT_CONFIG, loading: false, error: null });
  useServerListStore.setState({ servers: [], loading: false, error: null, testingIds: new Set(), testingAll: false });
  useSubscriptionListStore.setState({ subscriptions: [], loading: false, error: null });
  useConnectionStore.setState({ ...initialConnectionFields });
  useNotificationStore.setState({ notifications: [] });
  window.localStorage.clear();
  void i18n.changeLanguage("en");
}

type Handler = (args: Record<string, unknown>) => unknown;

// A bridge whose commands answer from a table of handlers (a handler that
// throws a string rejects with it); unknown names reject like the router.
export class FakeBridge implements ZentorBridge {
  calls: Array<{ name: string; args: Record<string, unknown> }> = [];
  private listeners = new Map<string, Set<EventHandler>>();

  constructor(public handlers: Record<string, Handler> = {}) {}

  invoke = vi.fn(async (name: string, args: Record<string, unknown>) => {
    this.calls.push({ name, args });
    const handler = this.handlers[name];
    if (!handler) throw `Command ${name} not found`;
    return handler(args);
  });

  listen = (event: string, handler: EventHandler) => {
    const set = this.listeners.get(event) ?? new Set();
    set.add(handler);
    this.listeners.set(event, set);
    return () => set.delete(handler);
  };

  emit(event: string, payload: unknown) {
    this.listeners.get(event)?.forEach((h) => h(payload));
  }

  listenerCount(event: string) {
    return this.listeners.get(event)?.size ?? 0;
  }

  names() {
    return this.calls.map((c) => c.name);
  }

  install() {
    window.__ZENTOR_BRIDGE__ = this;
    return this;
  }
}

export function server(id: string, extra: Partial<Server> = {}): Server {
  return {
    id,
    name: `Server ${id}`,
    address: `${id}.example.com`,
    port: 443,
    protocol: "vless",
    status: "available",
    added_at: "2026-01-01T00:00:00+00:00",
    favorite: false,
    ...extra,
  };
}

// Lets every pending promise callback run.
export const flush = () => new Promise((r) => setTimeout(r, 0));
