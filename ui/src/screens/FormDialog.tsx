import type { FormEvent, ReactNode } from "react";
import "./common.css";

export interface FormDialogProps {
  title: string;
  className: string;
  // The "✕" in the corner; it stays usable while the form's work runs.
  onClose(): void;
  onSubmit?(e: FormEvent): void;
  children: ReactNode;
}

// A modal form over a dimmed page with its title and a close button; the
// screens' add and edit dialogs draw their fields inside it.
export function FormDialog({ title, className, onClose, onSubmit, children }: FormDialogProps) {
  return (
    <div className="modal-backdrop">
      <form
        className={`modal ${className}`}
        role="dialog"
        aria-modal="true"
        aria-label={title}
        onSubmit={(e) => {
          e.preventDefault();
          onSubmit?.(e);
        }}
      >
        <div className="add-dialog-head">
          <h2 className="modal-title">{title}</h2>
          <button type="button" className="dialog-close" onClick={onClose}>
            ✕
          </button>
        </div>
        {children}
      </form>
    </div>
  );
}
