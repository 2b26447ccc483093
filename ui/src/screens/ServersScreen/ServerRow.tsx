import { memo, type MouseEvent } from "react";
import { useTranslation } from "react-i18next";
import { Button } from "../../components/Button";
import type { Server } from "../../types";
import { latencyText } from "../MainScreen/FavoriteList";
import { ServerConnectButton } from "./ServerConnectButton";

export interface ServerRowProps {
  server: Server;
  testing: boolean;
  selected: boolean;
  connected: boolean;
  transition: boolean;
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
export const ServerRow = memo(function ServerRow({ server, testing, selected, connected, transition, onTest, onSelect, onToggleFavorite, onDelete }: ServerRowProps) {
  const { t } = useTranslation();
  const fav = Boolean(server.favorite);
  return (
    <div className="server-row" data-testid={`row-${server.id}`}>
      <span className="grip" aria-hidden="true">
        ⠿
      </span>
      <button
        type="button"
        className={fav ? "star on fav" : "star"}
        title={fav ? t("servers.unfavorite") : t("servers.favorite")}
        aria-label={fav ? t("servers.unfavorite") : t("servers.favorite")}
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
      <Button size="small" disabled={testing} label={testing ? "…" : t("servers.test")} onClick={own(() => onTest(server.id))} />
      <ServerConnectButton
        server={server}
        chosen={selected}
        chosenLabel={t("servers.chosen")}
        connected={connected}
        transition={transition}
        transitionTitle={t("connection.connecting")}
        onChoose={onSelect}
      />
      <Button
        size="small"
        variant="danger"
        className="row-delete"
        title={t("servers.delete")}
        aria-label={t("servers.delete")}
        label="✕"
        onClick={own(() => onDelete(server))}
      />
    </div>
  );
});
