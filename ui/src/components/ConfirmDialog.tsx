import { Button } from "./Button";

export interface ConfirmDialogProps {
  open: boolean;
  message: string;
  confirmLabel?: string;
  cancelLabel?: string;
  onConfirm(): void;
  onCancel(): void;
}

// A modal question over a dimmed page. It closes only through its owner: a
// press beside it does nothing.
export function ConfirmDialog({ open, message, confirmLabel, cancelLabel, onConfirm, onCancel }: ConfirmDialogProps) {
  if (!open) return null;
  return (
    <div className="modal-backdrop">
      <div className="modal" role="dialog" aria-modal="true">
        <p className="modal-message">{message}</p>
        <div className="modal-actions">
          <Button variant="secondary" label={cancelLabel ?? "Cancel"} onClick={onCancel} />
          <Button variant="danger" label={confirmLabel ?? "OK"} onClick={onConfirm} />
        </div>
      </div>
    </div>
  );
}
