import { useState } from "react";
import { useTranslation } from "react-i18next";
import { errorText, invokeCommand } from "../../bridge";
import { Button } from "../../components/Button";
import type { Subscription } from "../../types";
import { FormDialog } from "../FormDialog";

export interface AddSubscriptionDialogProps {
  open: boolean;
  onClose(): void;
  onAdded(subscription: Subscription): void;
}

// A text field's id: its label in lower case, every run of blanks made "-".
export const fieldId = (label: string) => label.toLowerCase().replace(/\s+/g, "-");

interface TextFieldProps {
  label: string;
  value: string;
  placeholder: string;
  error?: string | null;
  onChange(value: string): void;
}

function TextField({ label, value, placeholder, error, onChange }: TextFieldProps) {
  const id = fieldId(label);
  return (
    <div className="text-field">
      <label className="field-label" htmlFor={id}>
        {label}
      </label>
      <input
        id={id}
        className="field-input"
        value={value}
        placeholder={placeholder}
        aria-invalid={error ? true : undefined}
        onChange={(e) => onChange(e.target.value)}
      />
      {error && <div className="field-error">{error}</div>}
    </div>
  );
}

// Adds a feed and fetches it at once. It stays mounted while closed, so the
// texts and the error remain until an add succeeds. Closing does not stop a
// running fetch: its outcome still applies when it arrives.
export function AddSubscriptionDialog({ open, onClose, onAdded }: AddSubscriptionDialogProps) {
  const { t } = useTranslation();
  const [url, setUrl] = useState("");
  const [name, setName] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [fetching, setFetching] = useState(false);
  const blank = url.trim() === "";

  const submit = async () => {
    const address = url.trim();
    if (!address) return;
    setFetching(true);
    setError(null);
    try {
      const subscription = await invokeCommand("add_subscription_with_fetch", {
        url: address,
        name: name.trim() || address,
      });
      onAdded(subscription);
      setUrl("");
      setName("");
      onClose();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setFetching(false);
    }
  };

  if (!open) return null;
  return (
    <FormDialog title={t("addSubscription.title")} className="add-dialog" onClose={onClose} onSubmit={() => void submit()}>
      <TextField
        label={t("addSubscription.url")}
        value={url}
        placeholder={t("addSubscription.urlPlaceholder")}
        error={error && blank ? t("addSubscription.urlRequired") : null}
        onChange={setUrl}
      />
      <TextField
        label={t("addSubscription.nameOptional")}
        value={name}
        placeholder={t("addSubscription.namePlaceholder")}
        onChange={setName}
      />
      {error && (
        <div className="field-error" role="alert">
          {error}
        </div>
      )}
      <div className="modal-actions">
        <Button variant="secondary" disabled={fetching} label={t("addSubscription.cancel")} onClick={onClose} />
        <Button
          type="submit"
          variant="primary"
          disabled={fetching || blank}
          label={fetching ? t("addSubscription.fetching") : t("addSubscription.add")}
        />
      </div>
    </FormDialog>
  );
}
