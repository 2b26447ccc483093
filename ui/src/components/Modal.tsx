import { useEffect, useLayoutEffect, useRef, type FormEvent, type KeyboardEvent, type ReactNode } from "react";

export interface ModalProps {
  className?: string;
  // The dialog's accessible name, given as text or as the id of an element in it.
  label?: string;
  labelledBy?: string;
  // Escape: what the dialog's Cancel does.
  onCancel(): void;
  // When given, the dialog is a form: Enter in a single-line field submits it
  // (the browser's own rule, which skips a disabled submit button), and so does
  // Ctrl+Enter or Cmd+Enter in a multi-line one.
  onSubmit?(e: FormEvent): void;
  children: ReactNode;
}

const FOCUSABLE = [
  "a[href]",
  "button:not([disabled])",
  "input:not([disabled])",
  "textarea:not([disabled])",
  "select:not([disabled])",
  '[tabindex]:not([tabindex="-1"])',
].join(",");
const FIELDS = "input:not([disabled]), textarea:not([disabled]), select:not([disabled])";

// The dialogs open now, the newest last: only the newest answers the keyboard.
const openDialogs: HTMLElement[] = [];

function focusables(dialog: HTMLElement): HTMLElement[] {
  return Array.from(dialog.querySelectorAll<HTMLElement>(FOCUSABLE));
}

// Where focus goes on opening: the first field, else the first action button
// (a question's Cancel comes first), else the dialog itself.
function initialFocus(dialog: HTMLElement): HTMLElement {
  return (
    dialog.querySelector<HTMLElement>(FIELDS) ??
    dialog.querySelector<HTMLElement>(".modal-actions button:not([disabled])") ??
    focusables(dialog)[0] ??
    dialog
  );
}

// The one modal of the front end, over a dimmed page. While it is open, focus
// is inside it and Tab and Shift+Tab go round its controls; Escape cancels.
// When it closes, focus goes back to the control that had it before (the one
// that opened it), if that is still on the page. A press beside it does nothing.
export function Modal({ className, label, labelledBy, onCancel, onSubmit, children }: ModalProps) {
  const dialog = useRef<HTMLElement | null>(null);
  const cancel = useRef(onCancel);
  cancel.current = onCancel;

  useLayoutEffect(() => {
    const node = dialog.current;
    if (!node) return;
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    openDialogs.push(node);
    initialFocus(node).focus();
    return () => {
      openDialogs.splice(openDialogs.indexOf(node), 1);
      if (opener?.isConnected) opener.focus();
    };
  }, []);

  useEffect(() => {
    const onKey = (e: globalThis.KeyboardEvent) => {
      const node = dialog.current;
      if (!node || openDialogs[openDialogs.length - 1] !== node || e.defaultPrevented) return;
      if (e.key === "Escape") {
        e.preventDefault();
        cancel.current();
      } else if (e.key === "Tab") {
        const list = focusables(node);
        const active = document.activeElement;
        const inside = active instanceof Node && node.contains(active);
        if (list.length === 0) {
          e.preventDefault();
          node.focus();
        } else if (e.shiftKey && (!inside || active === list[0] || active === node)) {
          e.preventDefault();
          list[list.length - 1].focus();
        } else if (!e.shiftKey && (!inside || active === list[list.length - 1])) {
          e.preventDefault();
          list[0].focus();
        }
      }
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, []);

  const submitOnCtrlEnter = (e: KeyboardEvent<HTMLFormElement>) => {
    if (e.key !== "Enter" || !(e.ctrlKey || e.metaKey) || !(e.target instanceof HTMLTextAreaElement)) return;
    e.preventDefault();
    const form = e.currentTarget;
    const submit = form.querySelector<HTMLButtonElement>('button[type="submit"]');
    if (submit && !submit.disabled) form.requestSubmit(submit);
  };

  const shared = {
    className: className ? `modal ${className}` : "modal",
    role: "dialog",
    "aria-modal": true,
    "aria-label": label,
    "aria-labelledby": labelledBy,
    tabIndex: -1,
  } as const;
  return (
    <div className="modal-backdrop">
      {onSubmit ? (
        <form
          {...shared}
          ref={(n) => {
            dialog.current = n;
          }}
          onKeyDown={submitOnCtrlEnter}
          onSubmit={(e) => {
            e.preventDefault();
            onSubmit(e);
          }}
        >
          {children}
        </form>
      ) : (
        <div
          {...shared}
          ref={(n) => {
            dialog.current = n;
          }}
        >
          {children}
        </div>
      )}
    </div>
  );
}
