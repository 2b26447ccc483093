import { Power } from "lucide-react";
import { useTranslation } from "react-i18next";

export interface PowerButtonProps {
  connectionState: string;
  hasServer: boolean;
  error: string | null;
  onConnect(): void;
  onDisconnect(): void;
}

export const isTransition = (state: string) => state === "Connecting" || state === "Disconnecting";

// The large round button that connects and disconnects, with its caption and
// the hints under it. Its label is also its accessible name.
export function PowerButton({ connectionState, hasServer, error, onConnect, onDisconnect }: PowerButtonProps) {
  const { t } = useTranslation();
  const connected = connectionState === "Connected";
  const transition = isTransition(connectionState);
  const disconnectedWithout = connectionState === "Disconnected" && !hasServer;

  let label: string;
  if (error) label = t("status.error");
  else if (connected) label = t("connection.disconnect");
  else if (connectionState === "Connecting") label = t("connection.connecting");
  else if (connectionState === "Disconnecting") label = t("connection.disconnecting");
  else label = t("connection.connect");

  // "busy" is the style sheet's name for a transition.
  const stateClass = connected ? " on" : transition ? " connecting busy" : "";
  const press = () => {
    if (connected) onDisconnect();
    else if (connectionState === "Disconnected" && hasServer) onConnect();
  };

  return (
    <div className="power-block">
      <div className={`power-wrap${stateClass}`}>
        <div className="power-ring" />
        <span className="power-pulse" />
        <span className="power-pulse" />
        <span className="power-pulse" />
        <div className="power-arc" />
        <button
          type="button"
          className={`power${stateClass}`}
          aria-label={label}
          disabled={transition || disconnectedWithout}
          onClick={press}
        >
          <Power size={56} strokeWidth={1.75} aria-hidden="true" />
        </button>
      </div>
      <div className={connected ? "power-caption on" : "power-caption"} aria-hidden="true">
        {label}
      </div>
      {disconnectedWithout && <div className="power-hint">{t("connection.selectServerFirst")}</div>}
      {error && <div className="power-error">{error}</div>}
    </div>
  );
}
