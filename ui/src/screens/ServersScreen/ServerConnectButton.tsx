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
// connected. An unavailable server and a connection in transition disable it.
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
      disabled={server.status === "unavailable" || transition}
      onClick={(e) => {
        e.stopPropagation();
        if (!transition) onChoose(server);
      }}
    />
  );
}

// What choosing a server in a list does: it becomes the selected server, then
// the connection switches to it while connected, else connects to it.
export function chooseServer(
  server: Server,
  connected: boolean,
  actions: { setSelectedServer(s: Server): void; connect(id: string): Promise<void>; switchServer(id: string): Promise<void> },
): void {
  actions.setSelectedServer(server);
  void (connected ? actions.switchServer(server.id) : actions.connect(server.id));
}
