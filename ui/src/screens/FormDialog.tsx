import type { FormEvent, ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { Modal } from "../components/Modal";
import "./common.css";

export interface FormDialogProps {
  title: string;
  className: string;
  // The "✕" in the corner and Escape; they stay usable while the form's work runs.
  onClose(): void;
  onSubmit?(e: FormEvent): void;
  children: ReactNode;
}

// A modal form with its title and a close button; the screens' add and edit
// dialogs draw their fields inside it.
export function FormDialog({ title, className, onClose, onSubmit, children }: FormDialogProps) {
  const { t } = useTranslation();
  return (
    <Modal className={className} label={title} onCancel={onClose} onSubmit={onSubmit ?? (() => {})}>
      <div className="add-dialog-head">
        <h2 className="modal-title">{title}</h2>
        <button type="button" className="dialog-close" aria-label={t("dialog.close")} onClick={onClose}>
          ✕
        </button>
      </div>
      {children}
    </Modal>
  );
}
