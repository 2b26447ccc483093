import { useId } from "react";
import { Button } from "./Button";
import { Modal } from "./Modal";

export interface ConfirmDialogProps {
  open: boolean;
  message: string;
  confirmLabel?: string;
  cancelLabel?: string;
  onConfirm(): void;
  onCancel(): void;
}

// A modal question. It closes only through its owner: a press beside it does
// nothing; Escape is its Cancel.
export function ConfirmDialog({ open, message, confirmLabel, cancelLabel, onConfirm, onCancel }: ConfirmDialogProps) {
  const messageId = useId();
  if (!open) return null;
  return (
    <Modal labelledBy={messageId} onCancel={onCancel}>
      <p className="modal-message" id={messageId}>
        {message}
      </p>
      <div className="modal-actions">
        <Button variant="secondary" label={cancelLabel ?? "Cancel"} onClick={onCancel} />
        <Button variant="danger" label={confirmLabel ?? "OK"} onClick={onConfirm} />
      </div>
    </Modal>
  );
}
