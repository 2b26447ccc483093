import { useEffect, useState, type MouseEvent } from "react";
import { BrowserRouter, Navigate, Route, Routes } from "react-router";
import { invokeCommand, isInShell } from "../bridge";
import { applyLanguage } from "../i18n";
import { MEMORY_REPORT_MS, reportMemory } from "../lib/memory";
import { startRefreshSchedule } from "../lib/refreshSchedule";
import {
  AboutScreen,
  LogsScreen,
  MainScreen,
  OnboardingWizard,
  openDownloadPage,
  RulesScreen,
  ServersScreen,
  SettingsScreen,
  SubscriptionsScreen,
  UpdateDialog,
} from "../screens";
import { useConfigStore } from "../stores/config";
import { useConnectionStore } from "../stores/connection";
import { useServerListStore } from "../stores/servers";
import { refreshTray } from "../stores/tray";
import type { UpdateInfo } from "../types";
import { AppLayout } from "./AppLayout";
import { BrowserBanner } from "./BrowserBanner";
import { EventBridge } from "./EventBridge";
import { useOnboardingGate } from "./OnboardingGate";
import { SessionEnded } from "./SessionEnded";
import { Spinner } from "./Spinner";
import { ToastHost } from "./ToastHost";

// The update check runs once per page load, however often the root mounts.
let updateChecked = false;

export function resetUpdateCheckForTests() {
  updateChecked = false;
}

// The web view's own context menu is kept only where text is edited.
function suppressContextMenu(e: MouseEvent) {
  const target = e.target as HTMLElement | null;
  if (target?.closest("input, textarea, [contenteditable=''], [contenteditable='true']")) return;
  e.preventDefault();
}

export function AppRoutes() {
  return (
    <Routes>
      <Route element={<AppLayout />}>
        <Route index element={<MainScreen />} />
        <Route path="servers" element={<ServersScreen />} />
        <Route path="subscriptions" element={<SubscriptionsScreen />} />
        <Route path="rules" element={<RulesScreen />} />
        <Route path="logs" element={<LogsScreen />} />
        <Route path="settings" element={<SettingsScreen />} />
        <Route path="about" element={<AboutScreen />} />
        {/* The window opens the entry file by name; its page is the main screen. */}
        <Route path="index.html" element={<Navigate to="/" replace />} />
        <Route path="*" element={null} />
      </Route>
    </Routes>
  );
}

export function AppRoot() {
  const decision = useOnboardingGate();
  const [update, setUpdate] = useState<UpdateInfo | null>(null);

  const language = useConfigStore((s) => s.config.language);
  const tunMode = useConfigStore((s) => s.config.tun_mode);
  const routingMode = useConfigStore((s) => s.config.routing_mode);
  const refreshHours = useConfigStore((s) => s.config.subscription_refresh_hours);
  const connectionState = useConnectionStore((s) => s.connectionState);
  const activeServer = useConnectionStore((s) => s.activeServer);
  const servers = useServerListStore((s) => s.servers);

  useEffect(() => {
    document.documentElement.classList.add("app");
    void useConfigStore.getState().loadConfig();
  }, []);

  useEffect(() => {
    if (!isInShell() || updateChecked) return;
    updateChecked = true;
    invokeCommand("check_for_updates", {})
      .then((offer) => offer && setUpdate(offer))
      .catch(() => {});
  }, []);

  useEffect(() => applyLanguage(language), [language]);

  useEffect(() => {
    if (isInShell()) void refreshTray();
  }, [connectionState, activeServer, tunMode, routingMode, language, servers]);

  useEffect(() => startRefreshSchedule(refreshHours), [refreshHours]);

  useEffect(() => {
    if (!isInShell()) return;
    void reportMemory();
    const timer = setInterval(() => void reportMemory(), MEMORY_REPORT_MS);
    return () => clearInterval(timer);
  }, []);

  if (decision === "undecided") {
    return (
      <ToastHost>
        <SessionEnded />
        <div className="center-fill">
          <Spinner />
        </div>
      </ToastHost>
    );
  }
  if (decision === "wizard") {
    return (
      <ToastHost>
        <SessionEnded />
        <OnboardingWizard />
      </ToastHost>
    );
  }
  return (
    <ToastHost>
      <SessionEnded />
      <BrowserBanner />
      <div className="app-container" onContextMenu={suppressContextMenu}>
        <BrowserRouter>
          <EventBridge />
          <AppRoutes />
        </BrowserRouter>
      </div>
      <UpdateDialog
        open={update !== null}
        currentVersion={update?.current_version ?? ""}
        latestVersion={update?.latest_version ?? ""}
        onDownload={() => {
          if (update) void openDownloadPage(update.download_url);
          setUpdate(null);
        }}
        onDismiss={() => setUpdate(null)}
      />
    </ToastHost>
  );
}
