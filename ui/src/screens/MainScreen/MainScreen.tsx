import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { Link } from "react-router";
import { useConnectionStore } from "../../stores/connection";
import { useServerListOnOpen, useServerListStore } from "../../stores/servers";
import { chooseServer } from "../ServersScreen/ServerConnectButton";
import { FavoriteList } from "./FavoriteList";
import { formatDuration, formatSpeed } from "./format";
import { isTransition, PowerButton } from "./PowerButton";
import { TrafficSparkline } from "./TrafficSparkline";
import "./MainScreen.css";

// Whole seconds since `since`, advanced once a second while it is set; 0 while none.
function useElapsedSeconds(since: number | null): number {
  const [elapsed, setElapsed] = useState(0);
  useEffect(() => {
    if (since === null) {
      setElapsed(0);
      return;
    }
    const timer = setInterval(() => setElapsed(Math.floor((Date.now() - since) / 1000)), 1000);
    return () => clearInterval(timer);
  }, [since]);
  return elapsed;
}

// The page at "/": the power button, the server it acts on, the live traffic
// while connected and the favourite servers.
export function MainScreen() {
  const { t } = useTranslation();
  const connection = useConnectionStore();
  const servers = useServerListStore((s) => s.servers);
  const elapsed = useElapsedSeconds(connection.connectedAt);

  useServerListOnOpen();

  // The list's copy wins so that latency and status are current.
  const storeShown = connection.activeServer ?? connection.selectedServer;
  const shown = storeShown ? (servers.find((s) => s.id === storeShown.id) ?? storeShown) : null;
  const favorites = servers.filter((s) => s.favorite);
  const state = connection.connectionState;
  const connected = state === "Connected";

  return (
    <div className="main-screen">
      <PowerButton
        connectionState={state}
        hasServer={shown !== null}
        error={connection.error}
        onConnect={() => shown && void connection.connect(shown.id)}
        onDisconnect={() => void connection.disconnect()}
      />

      {connected && connection.upstreamStatus === "down" && (
        <div className="upstream-alert" role="alert">
          <div>{t("main.upstreamDown.message")}</div>
          <Link className="upstream-cta" to="/servers">
            {t("main.upstreamDown.cta")}
          </Link>
        </div>
      )}

      {shown && (
        <div className="shown-server">
          <div className="server-title">{shown.name}</div>
          <div className="server-address">
            {shown.address}:{shown.port}
          </div>
        </div>
      )}

      {connected && (
        <div className="live">
          <div className="speeds">
            <span>
              <span className="arrow">↑</span>{formatSpeed(connection.uploadBytes)}
            </span>
            <span>
              <span className="arrow">↓</span>{formatSpeed(connection.downloadBytes)}
            </span>
          </div>
          <div className="session mono">{t("main.session", { duration: formatDuration(elapsed) })}</div>
          <TrafficSparkline samples={connection.trafficHistory} />
        </div>
      )}

      {favorites.length > 0 && (
        <section className="favorites">
          <div className="section-label">{t("main.favorites")}</div>
          <FavoriteList
            favorites={favorites}
            shownId={shown?.id ?? null}
            chosenLabel={t("main.chosen")}
            connected={connected}
            transition={isTransition(state)}
            onChoose={(s) => chooseServer(s, connected, useConnectionStore.getState())}
            onReorder={(ids) => void useServerListStore.getState().reorderFavorites(ids)}
          />
        </section>
      )}
    </div>
  );
}
