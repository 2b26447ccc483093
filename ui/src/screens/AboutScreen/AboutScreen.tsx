import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { invokeCommand, SHELL_COMMANDS } from "../../bridge";
import { Button } from "../../components/Button";
import "../common.css";
import "./AboutScreen.css";
import { makerInfo, type Donation, type MakerInfo } from "./maker";

export const COPIED_MS = 2000;

function DonationEntry({ donation }: { donation: Donation }) {
  const { t } = useTranslation();
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(donation.address);
    } catch {
      return;
    }
    setCopied(true);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied(false), COPIED_MS);
  };

  return (
    <div className="donation" data-testid={donation.label}>
      <div className="donation-label">{donation.label}</div>
      {donation.warningKey && <div className="donation-warning">{t(donation.warningKey)}</div>}
      <div className="donation-line">
        <code className="donation-address mono">{donation.address}</code>
        <Button size="small" label={copied ? t("about.copied") : t("about.copy")} onClick={() => void copy()} />
      </div>
    </div>
  );
}

// The page at "/about": name, version and build date, what is free, the
// donation addresses and the announcement channel.
export function AboutScreen({ maker = makerInfo() }: { maker?: MakerInfo }) {
  const { t } = useTranslation();
  const [version, setVersion] = useState("");
  const [built, setBuilt] = useState("");

  useEffect(() => {
    invokeCommand(SHELL_COMMANDS.appVersion, {}).then(
      (v) => setVersion(typeof v === "string" ? v : ""),
      () => {},
    );
    invokeCommand("get_build_info", {}).then(
      (info) => setBuilt(typeof info?.built === "string" ? info.built.slice(0, 10) : ""),
      () => {},
    );
  }, []);

  return (
    <div className="about-screen">
      <h1 className="page-title">{t("about.title")}</h1>
      <p className="about-text">{t("about.description")}</p>
      <p className="about-version">
        {t("about.version")} <span className="mono">{version}</span>
        {built && <span className="mono"> ({built})</span>}
      </p>

      <section className="about-section">
        <h2 className="about-heading">{t("about.freeTitle")}</h2>
        <p className="about-text">{t("about.freeText")}</p>
        <p className="about-text">{t("about.freeFuture")}</p>
      </section>

      <section className="about-section">
        <h2 className="about-heading">{t("about.supportTitle")}</h2>
        <p className="about-text">{t("about.supportText")}</p>
        {maker.donations.map((d) => (
          <DonationEntry key={d.label} donation={d} />
        ))}
      </section>

      <section className="about-section">
        <h2 className="about-heading">{t("about.communityTitle")}</h2>
        {maker.channelUrl && (
          <p className="about-text">
            <span aria-hidden="true">📢 </span>
            <a
              className="about-link"
              href={maker.channelUrl}
              onClick={(e) => {
                e.preventDefault();
                invokeCommand(SHELL_COMMANDS.openUrl, { path: maker.channelUrl }).catch(() => {});
              }}
            >
              {t("about.telegram")}
            </a>
            {" — "}
            {t("about.telegramDesc")}
          </p>
        )}
        <p className="about-text">{t("about.botFuture")}</p>
      </section>
    </div>
  );
}
