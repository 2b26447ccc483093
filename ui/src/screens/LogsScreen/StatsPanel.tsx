import { useTranslation } from "react-i18next";
import { Button } from "../../components/Button";
import type { SessionStats } from "../../types";
import { formatSize } from "./format";

export const SHOWN_SESSIONS = 5;

export interface StatsPanelProps {
  totalUpload: number;
  totalDownload: number;
  sessions: readonly SessionStats[];
  onReset(): void;
}

// The cumulative traffic and the last recorded connections, newest first.
export function StatsPanel({ totalUpload, totalDownload, sessions, onReset }: StatsPanelProps) {
  const { t } = useTranslation();
  const recent = sessions.slice(-SHOWN_SESSIONS).reverse();
  return (
    <section className="stats-panel">
      <div className="screen-header">
        <h2 className="stats-title">{t("stats.title")}</h2>
        <Button size="small" label={t("stats.reset")} onClick={onReset} />
      </div>
      <div className="stats-cards">
        <div className="stat-card">
          <div className="stat-label">{t("stats.totalUpload")}</div>
          <div className="stat-value mono">↑ {formatSize(totalUpload)}</div>
        </div>
        <div className="stat-card">
          <div className="stat-label">{t("stats.totalDownload")}</div>
          <div className="stat-value mono">↓ {formatSize(totalDownload)}</div>
        </div>
      </div>
      {recent.length === 0 ? (
        <div className="list-note">{t("stats.noSessions")}</div>
      ) : (
        <div className="sessions">
          {recent.map((s, i) => (
            <div className="session-row" key={`${s.started_at}-${i}`}>
              <span className="session-server">{s.server_name}</span>
              <span className="mono">
                ↑ {formatSize(s.upload)} / ↓ {formatSize(s.download)}
              </span>
            </div>
          ))}
        </div>
      )}
    </section>
  );
}
