import { useEffect } from "react";
import { useNavigate } from "react-router";
import { isInShell, listenEvent } from "../bridge";
import { t } from "../i18n";
import { setNavigate } from "../lib/navigation";
import { addNotification } from "../stores/notifications";
import { handleTrayAction } from "../stores/tray";

// Mounted inside the router while the application is shown: publishes the
// navigate function and turns the tray and warning events into actions.
export function EventBridge() {
  const navigate = useNavigate();

  useEffect(() => {
    setNavigate((path) => void navigate(path));
    return () => setNavigate(null);
  }, [navigate]);

  useEffect(() => {
    if (!isInShell()) return;
    const unlisten = [
      listenEvent("tray-action", (id) => void handleTrayAction(String(id))),
      listenEvent("subscription-truncated", (p) =>
        addNotification({
          severity: "warning",
          message: t("subscriptions.truncated", { kept: p?.kept ?? 0, dropped: p?.dropped ?? 0 }),
        }),
      ),
      listenEvent("system-proxy-error", () =>
        addNotification({ severity: "error", message: t("notifications.proxyError") }),
      ),
    ];
    return () => unlisten.forEach((u) => u?.());
  }, []);

  return null;
}
