import { BookOpen } from "lucide-react";
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { invokeCommand } from "../../bridge";
import { Button } from "../../components/Button";
import { addNotification } from "../../stores/notifications";
import { useServerListStore } from "../../stores/servers";
import { useSubscriptionListStore } from "../../stores/subscriptions";
import "../common.css";
import { AddSubscriptionDialog } from "./AddSubscriptionDialog";
import { SubscriptionCard } from "./SubscriptionCard";
import "./SubscriptionsScreen.css";

// How often the relative times are brought up to date.
export const RELATIVE_TIME_TICK_MS = 30_000;

const reloadLists = async () => {
  await useSubscriptionListStore.getState().fetchSubscriptions();
  await useServerListStore.getState().fetchServers();
};

// The page at "/subscriptions": one card per feed, refresh and delete, and
// the dialog that adds a feed.
export function SubscriptionsScreen() {
  const { t } = useTranslation();
  const subscriptions = useSubscriptionListStore((s) => s.subscriptions);
  const servers = useServerListStore((s) => s.servers);
  const [adding, setAdding] = useState(false);
  const [refreshingId, setRefreshingId] = useState<string | null>(null);
  const [deletingId, setDeletingId] = useState<string | null>(null);
  const [now, setNow] = useState(() => Date.now());

  useEffect(() => {
    void useSubscriptionListStore.getState().fetchSubscriptions();
    void useServerListStore.getState().fetchServers();
    const timer = setInterval(() => setNow(Date.now()), RELATIVE_TIME_TICK_MS);
    return () => clearInterval(timer);
  }, []);

  const refresh = async (id: string) => {
    setRefreshingId(id);
    try {
      await invokeCommand("fetch_subscription", { id }, []);
      await reloadLists();
      setNow(Date.now());
      addNotification({ severity: "info", message: t("subscriptions.serversRefreshed") });
    } catch (e) {
      console.error("Failed to refresh subscription:", e);
    } finally {
      // A newer refresh owns the mark now; leave it to that one.
      setRefreshingId((current) => (current === id ? null : current));
    }
  };

  const confirmDelete = async (id: string) => {
    await useSubscriptionListStore.getState().deleteSubscription(id);
    await useServerListStore.getState().fetchServers();
    setDeletingId(null);
  };

  const countOf = (id: string) => servers.filter((s) => s.subscription_id === id).length;

  return (
    <div className="subscriptions-screen">
      <div className="screen-header">
        <h1 className="page-title">{t("subscriptions.title")}</h1>
        <Button variant="primary" label={t("subscriptions.add")} onClick={() => setAdding(true)} />
      </div>

      {subscriptions.length === 0 ? (
        <div className="empty-state">
          <BookOpen size={40} strokeWidth={1.25} aria-hidden="true" />
          <div className="empty-title">{t("subscriptions.empty")}</div>
          <div className="empty-hint">{t("subscriptions.emptyHint")}</div>
        </div>
      ) : (
        <div className="sub-list">
          {subscriptions.map((s) =>
            s.id === deletingId ? (
              <div key={s.id} className="sub-confirm" data-testid={`sub-${s.id}`}>
                <span>{t("subscriptions.deleteConfirm", { name: s.name })}</span>
                <span className="sub-actions">
                  <Button size="small" variant="danger" label={t("subscriptions.delete")} onClick={() => void confirmDelete(s.id)} />
                  <Button size="small" label={t("subscriptions.cancel")} onClick={() => setDeletingId(null)} />
                </span>
              </div>
            ) : (
              <SubscriptionCard
                key={s.id}
                subscription={s}
                serverCount={countOf(s.id)}
                refreshing={refreshingId === s.id}
                now={now}
                onRefresh={(id) => void refresh(id)}
                onDelete={setDeletingId}
              />
            ),
          )}
        </div>
      )}

      <AddSubscriptionDialog open={adding} onClose={() => setAdding(false)} onAdded={() => void reloadLists()} />
    </div>
  );
}
