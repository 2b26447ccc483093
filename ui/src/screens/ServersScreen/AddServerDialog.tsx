import { useState } from "react";
import { useTranslation } from "react-i18next";
import { errorText, invokeCommand } from "../../bridge";
import { Button } from "../../components/Button";
import type { Server } from "../../types";
import { isAcceptedLink } from "./list";
import { FormDialog } from "../FormDialog";

export interface AddServerDialogProps {
  open: boolean;
  onClose(): void;
  onAdded(server: Server): void;
}

// Imports one server from a share link. It stays mounted while closed, so the
// text and the error remain from one opening to the next until an import
// succeeds.
export function AddServerDialog({ open, onClose, onAdded }: AddServerDialogProps) {
  const { t } = useTranslation();
  const [link, setLink] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [adding, setAdding] = useState(false);

  const submit = async () => {
    setError(null);
    const trimmed = link.trim();
    if (!isAcceptedLink(trimmed)) {
      setError(t("addServer.invalidLink"));
      return;
    }
    setAdding(true);
    try {
      const server = await invokeCommand("add_server_manual", { vlessLink: trimmed });
      setLink("");
      onAdded(server);
      onClose();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setAdding(false);
    }
  };

  if (!open) return null;
  return (
    <FormDialog title={t("addServer.title")} className="add-dialog" onClose={onClose} onSubmit={() => void submit()}>
      <label className="field-label" htmlFor="add-server-link">
        {t("addServer.vlessLink")}
      </label>
      <textarea
        id="add-server-link"
        className="field-input mono"
        rows={3}
        placeholder={t("addServer.placeholder")}
        value={link}
        onChange={(e) => setLink(e.target.value)}
      />
      {error && (
        <div className="field-error" role="alert">
          {error}
        </div>
      )}
      <div className="modal-actions">
        <Button variant="secondary" label={t("addServer.cancel")} onClick={onClose} />
        <Button type="submit" variant="primary" disabled={adding} label={adding ? t("addServer.adding") : t("addServer.add")} />
      </div>
    </FormDialog>
  );
}
