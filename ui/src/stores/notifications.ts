// NotificationStore: the short-lived notifications (toasts) shown at the top
// right of every view. Callers pass texts already translated.
import { create } from "zustand";

export type Severity = "info" | "warning" | "error";

export interface Notification {
  id: string;
  severity: Severity | (string & {});
  message: string;
  actionLabel?: string;
  onAction?: () => void;
}

export const MAX_NOTIFICATIONS = 5;

// How long a toast stays, by severity, and how long it takes to slide out.
export const TOAST_LIFE_MS: Record<string, number> = { info: 5000, warning: 10000, error: 10000 };
export const TOAST_DEFAULT_LIFE_MS = 5000;
export const TOAST_EXIT_MS = 300;

export function toastLife(severity: string): number {
  return TOAST_LIFE_MS[severity] ?? TOAST_DEFAULT_LIFE_MS;
}

interface NotificationState {
  notifications: Notification[];
  addNotification(n: Omit<Notification, "id">): void;
  removeNotification(id: string): void;
}

// Counts every notification offered during the page's life, duplicates included.
let offered = 0;

export const useNotificationStore = create<NotificationState>()((set, get) => ({
  notifications: [],
  addNotification(n) {
    const id = `notif-${Date.now()}-${offered++}`;
    const shown = get().notifications;
    if (shown.some((s) => s.message === n.message && s.severity === n.severity)) return;
    set({ notifications: [...shown, { ...n, id }].slice(-MAX_NOTIFICATIONS) });
  },
  removeNotification(id) {
    set({ notifications: get().notifications.filter((n) => n.id !== id) });
  },
}));

// Callable from stores and other code outside components.
export const addNotification = (n: Omit<Notification, "id">) => useNotificationStore.getState().addNotification(n);
export const removeNotification = (id: string) => useNotificationStore.getState().removeNotification(id);
