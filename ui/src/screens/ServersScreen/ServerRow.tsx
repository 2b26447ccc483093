import { memo, type MouseEvent } from "react";
import { Button } from "../../components/Button";
import type { Server } from "../../types";
import { latencyText } from "../MainScreen/FavoriteList";
import { ConnectButton } from "./ServerConnectButton";

// The texts of a row, translated once by the screen for all of its rows.
export interface ServerRowLabels {
  favorite: string;
  unfavorite: string;
  test: string;
  delete: string;
  chosen: string;
  connect: string;
  switchServer: string;
  connecting: string;
}

export interface ServerRowProps {
  server: Server;
  testing: boolean;
  selected: boolean;
  connected: boolean;
  transition: boolean;
  labels: ServerRowLabels;
  onTest(id: string): void;
  onSelect(server: Server): void;
  onToggleFavorite(id: string): void;
  onDelete(server: Server): void;
}

// Presses on the row's controls stay with the control.
const own = (action: () => void) => (e: MouseEvent) => {
  e.stopPropagation();
  action();
};

// One server of the servers screen; re-rendered only when its props change.
export const ServerRow = memo(function ServerRow({ server, testing, selected, connected, transition, labels, onTest, onSelect, onToggleFavorite, onDelete }: ServerRowProps) {
  const fav = Boolean(server.favorite);
  return (
    <div className="server-row" data-testid={`row-${server.id}`}>
      <span className="grip" aria-hidden="true">
        ⠿
      </span>
      <button
        type="button"
        className={fav ? "star on fav" : "star"}
        title={fav ? labels.unfavorite : labels.favorite}
        aria-label={fav ? labels.unfavorite : labels.favorite}
        onClick={own(() => onToggleFavorite(server.id))}
      >
        {fav ? "★" : "☆"}
      </button>
      <span className="name">
        <span className={`dot status-dot ${server.status}`} />
        <span className="name-text">{server.name}</span>
        <span className={`proto ${server.protocol} proto-tag`} data-proto={server.protocol}>
          {server.protocol}
        </span>
        <span className="address">
          {server.address}:{server.port}
        </span>
      </span>
      <span className="ping">{latencyText(server.ping)}</span>
      <Button size="small" disabled={testing} label={testing ? "…" : labels.test} onClick={own(() => onTest(server.id))} />
      <ConnectButton
        server={server}
        chosen={selected}
        chosenLabel={labels.chosen}
        connected={connected}
        transition={transition}
        transitionTitle={labels.connecting}
        onChoose={onSelect}
        labels={labels}
      />
      <Button
        size="small"
        variant="danger"
        className="row-delete"
        title={labels.delete}
        aria-label={labels.delete}
        label="✕"
        onClick={own(() => onDelete(server))}
      />
    </div>
  );
});
