import { useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import { followSessionEnd, sessionEnded } from "../bridge";

// Covers the page once the served page's session has ended: every command
// would be refused, so the page says what to open instead.
export function SessionEnded() {
  const { t } = useTranslation();
  const ended = useSyncExternalStore(followSessionEnd, sessionEnded);
  if (!ended) return null;
  return (
    <div className="session-ended" role="alert">
      <p>{t("browser.sessionEnded")}</p>
    </div>
  );
}
