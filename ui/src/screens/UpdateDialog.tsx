import { useTranslation } from "react-i18next";
import { Button } from "../components/Button";

export interface UpdateDialogProps {
  open: boolean;
  currentVersion: string;
  latestVersion: string;
  onDownload(): void;
  onDismiss(): void;
}

// The offer of a newer version.
export function UpdateDialog({ open, currentVersion, latestVersion, onDownload, onDismiss }: UpdateDialogProps) {
  const { t } = useTranslation();
  if (!open) return null;
  return (
    <div className="modal-backdrop">
      <div className="modal" role="dialog" aria-modal="true" aria-label={t("update.title")}>
        <h2 className="modal-title">{t("update.title")}</h2>
        <p className="modal-message">{t("update.message", { latestVersion, currentVersion })}</p>
        <div className="modal-actions">
          <Button variant="secondary" label={t("update.later")} onClick={onDismiss} />
          <Button variant="primary" label={t("update.download")} onClick={onDownload} />
        </div>
      </div>
    </div>
  );
}
