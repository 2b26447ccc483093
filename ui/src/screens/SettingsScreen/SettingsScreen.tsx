import { useEffect, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { SelectMenu } from "../../components/SelectMenu";
import { ToggleSwitch } from "../../components/ToggleSwitch";
import { LANGUAGES } from "../../i18n/languages";
import { useConfigStore } from "../../stores/config";
import type { AppConfig, RoutingMode, Theme } from "../../types";
import "../common.css";
import { readPort, ROUTING_MODE_KEYS, saveSettings } from "./save";
import "./SettingsScreen.css";

export const REFRESH_HOURS = [0, 1, 2, 4, 8, 12, 24] as const;

const save = (change: Partial<AppConfig>) => void saveSettings(change);

// A text that shows what the user typed while its save is under way, then
// the stored value again (the new one on success, the old one on failure).
function useDraft(stored: string): [string, (text: string, saving: Promise<void> | null) => void] {
  const [draft, setDraft] = useState<string | null>(null);
  const latest = useRef(0);
  const edit = (text: string, saving: Promise<void> | null) => {
    const n = ++latest.current;
    if (!saving) {
      setDraft(null);
      return;
    }
    setDraft(text);
    void saving.finally(() => {
      if (latest.current === n) setDraft(null);
    });
  };
  return [draft ?? stored, edit];
}

function Row({ label, htmlFor, children }: { label: string; htmlFor?: string; children: ReactNode }) {
  return (
    <div className="settings-row">
      <label className="settings-label" htmlFor={htmlFor}>
        {label}
      </label>
      <div className="settings-control">{children}</div>
    </div>
  );
}

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="settings-card">
      <h2 className="settings-title">{title}</h2>
      {children}
    </section>
  );
}

function TextSetting({ id, stored, onSave, className }: { id: string; stored: string; onSave(text: string): Promise<void>; className?: string }) {
  const [value, edit] = useDraft(stored);
  return (
    <input
      id={id}
      className={`field-input ${className ?? ""}`}
      value={value}
      onChange={(e) => edit(e.target.value, onSave(e.target.value))}
    />
  );
}

// The page at "/settings": every setting but the last server, each saved as
// soon as it changes.
export function SettingsScreen() {
  const { t } = useTranslation();
  const config = useConfigStore((s) => s.config);
  const [portText, editPort] = useDraft(String(config.proxy_port));

  useEffect(() => {
    void useConfigStore.getState().loadConfig();
  }, []);

  const routingOptions = (Object.keys(ROUTING_MODE_KEYS) as RoutingMode[]).map((m) => ({ value: m, label: t(ROUTING_MODE_KEYS[m]) }));
  const themeOptions: Array<{ value: Theme; label: string }> = [
    { value: "system", label: t("settings.themeSystem") },
    { value: "light", label: t("settings.themeLight") },
    { value: "dark", label: t("settings.themeDark") },
  ];
  const refreshOptions = REFRESH_HOURS.map((h) => ({
    value: h as number,
    label: h === 0 ? t("settings.subRefreshDisabled") : `${h} ${h === 1 ? t("settings.subRefreshHour") : t("settings.subRefreshHours")}`,
  }));

  return (
    <div className="settings-screen">
      <h1 className="page-title">{t("settings.title")}</h1>

      <Section title={t("settings.proxy")}>
        <Row label={t("settings.proxyPort")} htmlFor="proxy-port">
          <input
            id="proxy-port"
            className="field-input mono port-field"
            inputMode="numeric"
            pattern="[0-9]*"
            value={portText}
            onChange={(e) => {
              const port = readPort(e.target.value);
              editPort(String(port), port === null ? null : saveSettings({ proxy_port: port }));
            }}
          />
        </Row>
        <Row label={t("settings.routingMode")}>
          <SelectMenu<RoutingMode> value={config.routing_mode} options={routingOptions} onChange={(m) => save({ routing_mode: m })} />
        </Row>
      </Section>

      <Section title={t("settings.network")}>
        <Row label={t("settings.tunMode")}>
          <ToggleSwitch on={config.tun_mode} label={t("settings.tunMode")} onChange={(on) => save({ tun_mode: on })} />
        </Row>
        <Row label={t("settings.dnsRemote")} htmlFor="dns-remote">
          <TextSetting id="dns-remote" className="mono" stored={config.dns_remote} onSave={(v) => saveSettings({ dns_remote: v })} />
        </Row>
        <Row label={t("settings.dnsDirect")} htmlFor="dns-direct">
          <TextSetting id="dns-direct" className="mono" stored={config.dns_direct} onSave={(v) => saveSettings({ dns_direct: v })} />
        </Row>
        <Row label={t("settings.dnsHijack")}>
          <ToggleSwitch on={config.dns_hijack} label={t("settings.dnsHijack")} onChange={(on) => save({ dns_hijack: on })} />
        </Row>
      </Section>

      <Section title={t("settings.appearance")}>
        <Row label={t("settings.theme")}>
          <SelectMenu<Theme> value={config.theme} options={themeOptions} onChange={(theme) => save({ theme })} />
        </Row>
        <Row label={t("settings.language")}>
          <SelectMenu<string>
            value={config.language}
            options={LANGUAGES.map((l) => ({ value: l.code, label: l.name }))}
            onChange={(language) => save({ language })}
          />
        </Row>
      </Section>

      <Section title={t("settings.behavior")}>
        <Row label={t("settings.autostart")}>
          <ToggleSwitch on={config.autostart} label={t("settings.autostart")} onChange={(on) => save({ autostart: on })} />
        </Row>
        <Row label={t("settings.minimizeToTray")}>
          <ToggleSwitch on={config.minimize_to_tray} label={t("settings.minimizeToTray")} onChange={(on) => save({ minimize_to_tray: on })} />
        </Row>
        <Row label={t("settings.subRefreshInterval")}>
          <SelectMenu<number>
            value={config.subscription_refresh_hours}
            options={refreshOptions}
            onChange={(h) => save({ subscription_refresh_hours: Math.trunc(h) })}
          />
        </Row>
      </Section>
    </div>
  );
}
