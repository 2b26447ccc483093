import { startTransition, useCallback, useEffect, useMemo, useState } from "react";
import { useTranslation } from "react-i18next";
import { Button } from "../../components/Button";
import { ConfirmDialog } from "../../components/ConfirmDialog";
import { SelectMenu } from "../../components/SelectMenu";
import { VirtualList } from "../../components/VirtualList";
import { useConnectionStore } from "../../stores/connection";
import { addNotification } from "../../stores/notifications";
import { useServerListOnOpen, useServerListStore } from "../../stores/servers";
import { useSubscriptionListStore } from "../../stores/subscriptions";
import type { Server } from "../../types";
import { isTransition } from "../MainScreen/PowerButton";
import { AddServerDialog } from "./AddServerDialog";
import {
  ALL_GROUPS,
  groupIds,
  groupLabel,
  groupServers,
  isUnfiltered,
  MANUAL_GROUP,
  SORT_KEYS,
  visibleServers,
  type SortKey,
} from "./list";
import { chooseServer } from "./ServerConnectButton";
import { ServerRow, type ServerRowLabels } from "./ServerRow";
import "../common.css";
import "./ServersScreen.css";

// The key of the group of servers without a subscription in the collapsed set.
const MANUAL_KEY = "\u0000manual";

// The heights the style sheet gives a row and a group header (margins included).
const ROW_HEIGHT = 40;
const HEADER_HEIGHT = 34;

// One line of the list: a group's header or a server (the record itself, so
// that a list of ten thousand needs no line objects of its own).
class GroupHeader {
  constructor(
    readonly key: string,
    readonly id: string | null,
    readonly count: number,
    readonly open: boolean,
  ) {}
}
type ListItem = GroupHeader | Server;

const heightOf = (item: ListItem) => (item instanceof GroupHeader ? HEADER_HEIGHT : ROW_HEIGHT);
const keyOf = (item: ListItem) => (item instanceof GroupHeader ? item.key : item.id);

// The lines of the grouped view of a sorted list. With no group collapsed
// they are kept per list, so that opening the screen again builds nothing.
const openLines = new WeakMap<readonly Server[], ListItem[]>();
function groupedLines(visible: readonly Server[], collapsed: ReadonlySet<string>): ListItem[] {
  const kept = collapsed.size === 0 ? openLines.get(visible) : undefined;
  if (kept) return kept;
  const lines: ListItem[] = [];
  for (const g of groupServers(visible)) {
    const key = g.id ?? MANUAL_KEY;
    const open = !collapsed.has(key);
    lines.push(new GroupHeader(`group:${key}`, g.id, g.servers.length, open));
    if (open) for (const s of g.servers) lines.push(s);
  }
  if (collapsed.size === 0) openLines.set(visible, lines);
  return lines;
}

// The search field keeps its own text, so that a keystroke redraws only the
// field; the list follows in a transition, when the page is free.
function SearchField({ placeholder, onSearch }: { placeholder: string; onSearch(text: string): void }) {
  const [text, setText] = useState("");
  return (
    <input
      className="search"
      type="search"
      placeholder={placeholder}
      value={text}
      onChange={(e) => {
        const value = e.target.value;
        setText(value);
        startTransition(() => onSearch(value));
      }}
    />
  );
}

// The actions of a row read the stores when pressed, so they never change and
// a row re-renders only when what it shows does.
const testServer = (id: string) => void useServerListStore.getState().pingServer(id);
const toggleFavorite = (id: string) => void useServerListStore.getState().toggleFavorite(id);
const selectServer = (server: Server) => {
  const connection = useConnectionStore.getState();
  chooseServer(server, connection.connectionState === "Connected", connection);
};

// The page at "/servers": every server with search, group filter, sorting and
// grouping, the per-server actions, and Test All, Auto-Select and Add Server.
export function ServersScreen() {
  const { t } = useTranslation();
  const servers = useServerListStore((s) => s.servers);
  const loading = useServerListStore((s) => s.loading);
  const error = useServerListStore((s) => s.error);
  const testingIds = useServerListStore((s) => s.testingIds);
  const testingAll = useServerListStore((s) => s.testingAll);
  const subscriptions = useSubscriptionListStore((s) => s.subscriptions);
  const state = useConnectionStore((s) => s.connectionState);
  const selected = useConnectionStore((s) => s.selectedServer);
  const setSelectedServer = useConnectionStore((s) => s.setSelectedServer);

  const [search, setSearch] = useState("");
  const [group, setGroup] = useState<string>(ALL_GROUPS);
  const [sortKey, setSortKey] = useState<SortKey>("ping");
  const [ascending, setAscending] = useState(true);
  const [collapsed, setCollapsed] = useState<ReadonlySet<string>>(new Set());
  const [adding, setAdding] = useState(false);
  const [pendingDelete, setPendingDelete] = useState<Server | null>(null);

  useServerListOnOpen();
  useEffect(() => {
    void useSubscriptionListStore.getState().fetchSubscriptions();
  }, []);

  const names = useMemo(() => new Map(subscriptions.map((s) => [s.id, s.name])), [subscriptions]);
  const visible = useMemo(
    () => visibleServers(servers, { search, group, sortKey, ascending }),
    [servers, search, group, sortKey, ascending],
  );
  const grouped = isUnfiltered({ search, group });
  const items = useMemo<readonly ListItem[]>(
    () => (grouped ? groupedLines(visible, collapsed) : visible),
    [visible, grouped, collapsed],
  );

  const connected = state === "Connected";
  const transition = isTransition(state);
  const labels = useMemo<ServerRowLabels>(
    () => ({
      favorite: t("servers.favorite"),
      unfavorite: t("servers.unfavorite"),
      test: t("servers.test"),
      delete: t("servers.delete"),
      chosen: t("servers.chosen"),
      connect: t("main.connect"),
      switchServer: t("main.switchServer"),
      connecting: t("connection.connecting"),
    }),
    [t],
  );

  const pressPill = (key: SortKey) => {
    if (key === sortKey) setAscending(!ascending);
    else {
      setSortKey(key);
      setAscending(true);
    }
  };

  const testAll = async () => {
    await useServerListStore.getState().testAllServers();
    setSortKey("ping");
    setAscending(true);
    addNotification({ severity: "info", message: t("servers.pingComplete") });
  };

  const autoSelect = async () => {
    try {
      setSelectedServer(await useServerListStore.getState().autoSelectServer());
    } catch {
      // The store shows the failure in the error banner.
    }
  };

  const confirmDelete = async () => {
    const target = pendingDelete;
    setPendingDelete(null);
    if (!target) return;
    await useServerListStore.getState().deleteServer(target.id);
    if (useConnectionStore.getState().selectedServer?.id === target.id) setSelectedServer(null);
  };

  const toggleGroup = useCallback(
    (key: string) =>
      setCollapsed((current) => {
        const next = new Set(current);
        if (next.has(key)) next.delete(key);
        else next.add(key);
        return next;
      }),
    [],
  );

  const renderItem = useCallback(
    (item: ListItem) => {
      if (!(item instanceof GroupHeader)) {
        const s = item;
        return (
          <ServerRow
            server={s}
            testing={testingIds.has(s.id)}
            selected={selected?.id === s.id}
            connected={connected}
            transition={transition}
            labels={labels}
            onTest={testServer}
            onSelect={selectServer}
            onToggleFavorite={toggleFavorite}
            onDelete={setPendingDelete}
          />
        );
      }
      const key = item.id ?? MANUAL_KEY;
      return (
        <button type="button" className="group-header" aria-expanded={item.open} onClick={() => toggleGroup(key)}>
          <span className="group-caret">{item.open ? "▼" : "▶"}</span>
          <span>{item.id === null ? t("servers.manual") : groupLabel(item.id, names)}</span>
          <span className="count">({item.count})</span>
        </button>
      );
    },
    [testingIds, selected, connected, transition, labels, names, t, toggleGroup],
  );

  let body;
  if (loading && servers.length === 0) body = <div className="list-note">{t("servers.loading")}</div>;
  else if (!loading && visible.length === 0)
    body = <div className="list-note">{servers.length === 0 ? t("servers.empty") : t("servers.noMatch")}</div>;
  else body = <VirtualList items={items} heightOf={heightOf} keyOf={keyOf} render={renderItem} />;

  const subscriptionIds = useMemo(() => groupIds(servers), [servers]);
  const groupOptions = [
    { value: ALL_GROUPS, label: t("servers.allGroups") },
    { value: MANUAL_GROUP, label: t("servers.manual") },
    ...subscriptionIds.map((id) => ({ value: id, label: groupLabel(id, names) })),
  ];

  return (
    <div className="servers-screen">
      <div className="screen-header">
        <h1 className="page-title">{t("servers.title")}</h1>
        <div className="header-actions">
          <Button disabled={testingAll} label={testingAll ? t("servers.testing") : t("servers.testAll")} onClick={() => void testAll()} />
          <Button variant="blue" label={t("servers.autoSelect")} onClick={() => void autoSelect()} />
          <Button variant="primary" label={t("servers.addServer")} onClick={() => setAdding(true)} />
        </div>
      </div>

      {selected && (
        <div className="selection-banner">
          <span>
            {t("servers.selected")} <strong>{selected.name}</strong>{" "}
            <span className="mono">
              ({selected.address}:{selected.port})
            </span>
          </span>
          <button
            type="button"
            className="close"
            title={t("servers.clearSelection")}
            aria-label={t("servers.clearSelection")}
            onClick={() => setSelectedServer(null)}
          >
            ✕
          </button>
        </div>
      )}

      <div className="toolbar">
        <SearchField placeholder={t("servers.search")} onSearch={setSearch} />
        <SelectMenu<string> value={group} onChange={setGroup} options={groupOptions} />
        <span className="sort-label">{t("servers.sort")}</span>
        {SORT_KEYS.map((key) => (
          <button
            type="button"
            key={key}
            className={key === sortKey ? "pill sort-pill active" : "pill sort-pill"}
            onClick={() => pressPill(key)}
          >
            {t(`servers.${key}`)}
            {key === sortKey ? (ascending ? " ↑" : " ↓") : ""}
          </button>
        ))}
      </div>

      {error && (
        <div className="error-banner" role="alert">
          {error}
        </div>
      )}

      <div className="server-list">{body}</div>

      <div className="list-footer">{t("servers.count", { filtered: visible.length, total: servers.length })}</div>

      <AddServerDialog
        open={adding}
        onClose={() => setAdding(false)}
        onAdded={() => void useServerListStore.getState().fetchServers()}
      />
      <ConfirmDialog
        open={pendingDelete !== null}
        message={pendingDelete ? t("servers.deleteConfirm", { name: pendingDelete.name }) : ""}
        confirmLabel={t("servers.delete")}
        cancelLabel={t("addServer.cancel")}
        onConfirm={() => void confirmDelete()}
        onCancel={() => setPendingDelete(null)}
      />
    </div>
  );
}
