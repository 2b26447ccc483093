import { Download } from "lucide-react";
import { useTranslation } from "react-i18next";
import { invokeCommand, SHELL_COMMANDS } from "../../bridge";
import { Button } from "../../components/Button";
import { Modal } from "../../components/Modal";
import "./AboutScreen.css";

export interface UpdateDialogProps {
  open: boolean;
  currentVersion: string;
  latestVersion: string;
  onDownload(): void;
  onDismiss(): void;
}

// Opens the download page in the system browser; when the shell cannot, the
// web view opens it in a window of its own. Never rejects.
export function openDownloadPage(url: string): Promise<void> {
  return invokeCommand(SHELL_COMMANDS.openUrl, { path: url }).then(
    () => {},
    () => {
      window.open(url, "_blank");
    },
  );
}

// The offer of a newer version. The owner drops the offer on either button.
export function UpdateDialog({ open, currentVersion, latestVersion, onDownload, onDismiss }: UpdateDialogProps) {
  const { t } = useTranslation();
  if (!open) return null;
  return (
    <Modal className="update-dialog" label={t("update.title")} onCancel={onDismiss}>
      <Download className="update-icon" size={28} aria-hidden="true" />
      <h2 className="modal-title">{t("update.title")}</h2>
      <p className="modal-message">{t("update.message", { latestVersion, currentVersion })}</p>
      <div className="modal-actions">
        <Button variant="secondary" label={t("update.later")} onClick={onDismiss} />
        <Button variant="primary" label={t("update.download")} onClick={onDownload} />
      </div>
    </Modal>
  );
}
