import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { errorText, invokeCommand } from "../../bridge";
import { Button } from "../../components/Button";
import { ConfirmDialog } from "../../components/ConfirmDialog";
import { useConnectionStore } from "../../stores/connection";
import { addNotification } from "../../stores/notifications";
import type { LogEntry, TrafficStats, TrafficStatsData } from "../../types";
import "../common.css";
import { clockTime, isNearEnd, levelClasses } from "./format";
import "./LogsScreen.css";
import { StatsPanel } from "./StatsPanel";

export const POLL_MS = 3000;

const NO_STATS: TrafficStatsData = { total_upload: 0, total_download: 0, sessions: [] };
const NO_TRAFFIC: TrafficStats = { upload: 0, download: 0 };

interface Pending {
  message: string;
  action(): Promise<void>;
}

// The page at "/logs": the activity log, followed at its newest end, the
// diagnostics report, and the traffic statistics. Both are re-read every
// 3 seconds while the page is open.
export function LogsScreen() {
  const { t, i18n } = useTranslation();
  const connected = useConnectionStore((s) => s.connectionState === "Connected");
  const [entries, setEntries] = useState<LogEntry[]>([]);
  const [stats, setStats] = useState<TrafficStatsData>(NO_STATS);
  const [running, setRunning] = useState<TrafficStats>(NO_TRAFFIC);
  const [diagnosing, setDiagnosing] = useState(false);
  const [pending, setPending] = useState<Pending | null>(null);
  const list = useRef<HTMLDivElement>(null);
  const follow = useRef(true);

  const loadLogs = useCallback(async () => {
    try {
      setEntries(await invokeCommand("get_logs", {}, []));
    } catch {
      // A failed load keeps what is shown.
    }
  }, []);

  const loadStats = useCallback(async () => {
    let totals: TrafficStatsData;
    try {
      totals = await invokeCommand("get_cumulative_stats", {}, NO_STATS);
    } catch {
      return;
    }
    let live = NO_TRAFFIC;
    if (useConnectionStore.getState().connectionState === "Connected") {
      try {
        live = await invokeCommand("get_traffic_stats", {});
      } catch {
        live = NO_TRAFFIC;
      }
    }
    setRunning(live);
    setStats(totals);
  }, []);

  // At mount, and again at once whenever the connection comes up or goes down.
  useEffect(() => {
    const load = () => {
      void loadLogs();
      void loadStats();
    };
    load();
    const timer = setInterval(load, POLL_MS);
    return () => clearInterval(timer);
  }, [connected, loadLogs, loadStats]);

  useLayoutEffect(() => {
    const el = list.current;
    if (el && follow.current) el.scrollTop = el.scrollHeight;
  }, [entries]);

  const confirm = async () => {
    const p = pending;
    setPending(null);
    await p?.action();
  };

  const clearLogs = async () => {
    try {
      await invokeCommand("clear_logs", {});
      setEntries([]);
    } catch {
      // The list stays as it was.
    }
  };

  const resetStats = async () => {
    try {
      await invokeCommand("reset_stats", {});
      setStats(NO_STATS);
    } catch {
      // The statistics stay as they were.
    }
  };

  const runDiagnostics = async () => {
    setDiagnosing(true);
    try {
      const path = await invokeCommand("run_diagnostics", {}, "");
      if (path) addNotification({ severity: "info", message: t("logs.diagnosticsDone", { path }) });
    } catch (e) {
      addNotification({ severity: "error", message: t("logs.diagnosticsError", { error: errorText(e) }) });
    } finally {
      setDiagnosing(false);
    }
  };

  // The native side sends the newest entry first; the list shows the oldest
  // first so that the end it follows holds the newest.
  const shown = [...entries].reverse();
  const levelLabel = (level: string) => (i18n.exists(`logs.${level}`) ? t(`logs.${level}`) : level);

  return (
    <div className="logs-screen">
      <div className="screen-header">
        <h1 className="page-title">{t("logs.title")}</h1>
        <div className="header-actions">
          <Button
            disabled={diagnosing}
            label={diagnosing ? t("logs.diagnosticsRunning") : t("logs.diagnostics")}
            onClick={() => void runDiagnostics()}
          />
          <Button
            variant="danger"
            label={t("logs.clear")}
            onClick={() => setPending({ message: t("logs.clearConfirm"), action: clearLogs })}
          />
        </div>
      </div>

      <div
        className="log-list"
        ref={list}
        data-testid="log-list"
        onScroll={(e) => (follow.current = isNearEnd(e.currentTarget))}
      >
        {shown.length === 0 ? (
          <div className="list-note">{t("logs.noLogs")}</div>
        ) : (
          shown.map((e, i) => (
            <div className="log-row" key={`${e.timestamp}-${i}`}>
              <span className="time">{clockTime(e.timestamp)}</span>
              <span className={levelClasses(e.level)}>{levelLabel(e.level)}</span>
              <span className="message">{e.message}</span>
            </div>
          ))
        )}
      </div>

      <StatsPanel
        totalUpload={stats.total_upload + running.upload}
        totalDownload={stats.total_download + running.download}
        sessions={stats.sessions}
        onReset={() => setPending({ message: t("stats.resetConfirm"), action: resetStats })}
      />

      <ConfirmDialog
        open={pending !== null}
        message={pending?.message ?? ""}
        confirmLabel={t("logs.clear")}
        cancelLabel={t("logs.cancel")}
        onConfirm={() => void confirm()}
        onCancel={() => setPending(null)}
      />
    </div>
  );
}
