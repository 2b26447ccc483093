import { Button } from "../../components/Button";
import { useTranslation } from "react-i18next";
import type { Server } from "../../types";
import "./rows.css";

export interface ServerConnectButtonProps {
  server: Server;
  // The server is the one the screen shows as chosen: a disabled marker instead.
  chosen: boolean;
  chosenLabel: string;
  connected: boolean;
  transition: boolean;
  // Tooltip while a connection changes state, if the screen shows one.
  transitionTitle?: string;
  onChoose(server: Server): void;
}

export interface ConnectButtonLabels {
  connect: string;
  switchServer: string;
}

// The per-row button that connects to a server, or switches to it while
// connected. A connection in transition disables it; a server's status never
// does (a failed probe says little, nothing at all about a UDP-only server).
export function ServerConnectButton(props: ServerConnectButtonProps) {
  const { t } = useTranslation();
  return <ConnectButton {...props} labels={{ connect: t("main.connect"), switchServer: t("main.switchServer") }} />;
}

// The same button with its labels given, for lists that translate them once
// for all their rows.
export function ConnectButton({
  server,
  chosen,
  chosenLabel,
  connected,
  transition,
  transitionTitle,
  onChoose,
  labels,
}: ServerConnectButtonProps & { labels: ConnectButtonLabels }) {
  if (chosen) return <Button size="small" label={chosenLabel} disabled />;
  return (
    <Button
      size="small"
      variant={connected ? "blue" : "primary"}
      label={connected ? labels.switchServer : labels.connect}
      title={transition ? transitionTitle : undefined}
      disabled={transition}
      onClick={(e) => {
        e.stopPropagation();
        if (!transition) onChoose(server);
      }}
    />
  );
}

// What choosing a server in a list does: it becomes the selected server, then
// the connection switches to it while connected, else connects to it. Nothing
// happens while a connect or disconnect request is under way, whose outcome
// the state has not shown yet.
export function chooseServer(
  server: Server,
  connected: boolean,
  actions: {
    pendingRequests: number;
    setSelectedServer(s: Server): void;
    connect(id: string): Promise<void>;
    switchServer(id: string): Promise<void>;
  },
): void {
  if (actions.pendingRequests > 0) return;
  actions.setSelectedServer(server);
  void (connected ? actions.switchServer(server.id) : actions.connect(server.id));
}
