import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { NavLink, Outlet } from "react-router";
import { BookOpen, House, Info, Monitor, Moon, ScrollText, Server, Settings, Shield, Sun } from "lucide-react";
import { applyTheme, nextTheme } from "../lib/theme";
import { useConfigStore } from "../stores/config";
import { useConnectionStore } from "../stores/connection";
import { useServerListStore } from "../stores/servers";
import type { Theme } from "../types";

const NAV_ITEMS = [
  { path: "/", key: "nav.main", Icon: House },
  { path: "/servers", key: "nav.servers", Icon: Server },
  { path: "/subscriptions", key: "nav.subscriptions", Icon: BookOpen },
  { path: "/rules", key: "nav.rules", Icon: Shield },
  { path: "/logs", key: "nav.logs", Icon: ScrollText },
  { path: "/settings", key: "nav.settings", Icon: Settings },
  { path: "/about", key: "nav.about", Icon: Info },
] as const;

export function StatusPill() {
  const { t } = useTranslation();
  const state = useConnectionStore((s) => s.connectionState);
  let dot = "dot";
  let label = t("status.disconnected");
  if (state === "Connected") {
    dot = "dot on";
    label = t("status.connected");
  } else if (state === "Connecting" || state === "Disconnecting") {
    dot = "dot warn";
    label = t("status.connecting");
  }
  return (
    <div className="status-pill" data-state={state}>
      <span className={dot} />
      <span className="status-text">{label}</span>
    </div>
  );
}

export function ThemeToggle({ theme, onChange }: { theme: string; onChange(theme: Theme): void }) {
  const Icon = theme === "light" ? Sun : theme === "dark" ? Moon : Monitor;
  return (
    <button type="button" className="theme-btn" title={`Theme: ${theme}`} aria-label={`Theme: ${theme}`}
      onClick={() => onChange(nextTheme(theme))}>
      <Icon size={15} />
    </button>
  );
}

// The application's frame: sidebar, status bar and the page of the route.
export function AppLayout() {
  const { t } = useTranslation();
  const configTheme = useConfigStore((s) => s.config.theme);
  const lastServerId = useConfigStore((s) => s.config.last_server_id);
  const servers = useServerListStore((s) => s.servers);
  const selectedServer = useConnectionStore((s) => s.selectedServer);
  const [theme, setTheme] = useState<string>(configTheme);

  useEffect(() => {
    const connection = useConnectionStore.getState();
    void connection.fetchState();
    connection.initListener();
    // Shares the load of a screen that opened with the frame (the main screen's).
    void useServerListStore.getState().refreshServers();
  }, []);

  useEffect(() => setTheme(configTheme), [configTheme]);
  useEffect(() => applyTheme(theme), [theme]);

  useEffect(() => {
    if (!lastServerId || selectedServer || servers.length === 0) return;
    const server = servers.find((s) => s.id === lastServerId);
    if (server) useConnectionStore.getState().setSelectedServer(server);
  }, [lastServerId, selectedServer, servers]);

  const changeTheme = (next: Theme) => {
    setTheme(next);
    const { config, updateConfig } = useConfigStore.getState();
    void updateConfig({ ...config, theme: next });
  };

  return (
    <div className="shell">
      <aside className="sidebar">
        <div className="brand">
          <span className="brand-mark" aria-hidden="true" />
          <span className="brand-name">{t("app.name")}</span>
        </div>
        <nav className="nav">
          {NAV_ITEMS.map(({ path, key, Icon }) => (
            <NavLink key={path} to={path} end={path === "/"} className="nav-item">
              <Icon size={15} />
              <span>{t(key)}</span>
            </NavLink>
          ))}
        </nav>
      </aside>
      <div className="main-column">
        <header className="statusbar">
          <StatusPill />
          <ThemeToggle theme={theme} onChange={changeTheme} />
        </header>
        <main className="page">
          <Outlet />
        </main>
      </div>
    </div>
  );
}
