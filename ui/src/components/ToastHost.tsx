import { useEffect, useState, type ReactNode } from "react";
import {
  TOAST_EXIT_MS,
  toastLife,
  useNotificationStore,
  type Notification,
} from "../stores/notifications";

// Draws its children and, above them, the notifications as toasts in a column
// at the top right, the newest at the bottom.
export function ToastHost({ children }: { children?: ReactNode }) {
  const notifications = useNotificationStore((s) => s.notifications);
  return (
    <>
      {children}
      <div className="toast-host" aria-live="polite">
        {notifications.map((n) => (
          <Toast key={n.id} notification={n} />
        ))}
      </div>
    </>
  );
}

const dotClass = (severity: string) =>
  severity === "error" ? "toast-dot error" : severity === "warning" ? "toast-dot warn" : "toast-dot on";

// A toast's life counts from its own appearance, not from the host's redraws.
function Toast({ notification }: { notification: Notification }) {
  const remove = useNotificationStore((s) => s.removeNotification);
  const [phase, setPhase] = useState<"enter" | "shown" | "leave">("enter");

  useEffect(() => {
    const frame = requestAnimationFrame(() => setPhase((p) => (p === "enter" ? "shown" : p)));
    const life = setTimeout(() => setPhase("leave"), toastLife(notification.severity));
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(life);
    };
  }, [notification.severity]);

  useEffect(() => {
    if (phase !== "leave") return;
    const exit = setTimeout(() => remove(notification.id), TOAST_EXIT_MS);
    return () => clearTimeout(exit);
  }, [phase, remove, notification.id]);

  const { actionLabel, onAction } = notification;
  return (
    <div className={`toast ${phase}`} role={notification.severity === "error" ? "alert" : "status"}>
      <span className={dotClass(notification.severity)} />
      <span className="toast-message">{notification.message}</span>
      {actionLabel && onAction && (
        <button type="button" className="toast-action" onClick={onAction}>
          {actionLabel}
        </button>
      )}
      <button type="button" className="toast-close" aria-label="Dismiss" onClick={() => setPhase("leave")}>
        ×
      </button>
    </div>
  );
}
