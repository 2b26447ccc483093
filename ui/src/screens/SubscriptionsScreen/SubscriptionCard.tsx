import { useTranslation } from "react-i18next";
import type { Subscription } from "../../types";
import { relativeTime, shortUrl } from "./relativeTime";

export interface SubscriptionCardProps {
  subscription: Subscription;
  serverCount: number;
  refreshing: boolean;
  now: number;
  onRefresh(id: string): void;
  onDelete(id: string): void;
}

// One subscription feed: its address, format, server count and age.
export function SubscriptionCard({ subscription: s, serverCount, refreshing, now, onRefresh, onDelete }: SubscriptionCardProps) {
  const { t } = useTranslation();
  const age = relativeTime(s.last_updated, now, t);
  return (
    <div className="sub-card" data-testid={`sub-${s.id}`}>
      <div className="sub-line">
        <span className="sub-name">{s.name}</span>
        <span className="sub-url mono" title={s.url}>
          {shortUrl(s.url)}
        </span>
        <span className="sub-actions">
          <button
            type="button"
            className="icon-btn"
            title={t("subscriptions.refresh")}
            aria-label={t("subscriptions.refresh")}
            disabled={refreshing}
            onClick={() => onRefresh(s.id)}
          >
            {refreshing ? "..." : "↻"}
          </button>
          <button
            type="button"
            className="icon-btn danger"
            title={t("subscriptions.delete")}
            aria-label={t("subscriptions.delete")}
            onClick={() => onDelete(s.id)}
          >
            ✕
          </button>
        </span>
      </div>
      <div className="sub-line sub-meta">
        <span className="sub-format mono">{s.format}</span>
        <span>{t("subscriptions.serverCount", { count: serverCount })}</span>
      </div>
      {age && (
        <div className="sub-line sub-age">
          {t("subscriptions.lastUpdated")}: {age}
        </div>
      )}
    </div>
  );
}
