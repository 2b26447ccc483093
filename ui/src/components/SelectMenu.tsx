import { useEffect, useRef, useState } from "react";

export interface SelectOption<V extends string | number> {
  value: V;
  label: string;
}

export interface SelectMenuProps<V extends string | number> {
  value: V;
  onChange(value: V): void;
  options: ReadonlyArray<SelectOption<V>>;
  disabled?: boolean;
  label?: string;
}

// A drop-down list. Choosing an option reports it (the current one too) and
// closes the list; a press outside the control closes it, and so does Escape
// (which then goes no further: a dialog around the menu stays open).
export function SelectMenu<V extends string | number>({ value, onChange, options, disabled, label }: SelectMenuProps<V>) {
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (root.current && !root.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", onDown);
    return () => document.removeEventListener("mousedown", onDown);
  }, [open]);

  const current = options.find((o) => o.value === value);
  return (
    <div
      className="select-menu"
      ref={root}
      onKeyDown={(e) => {
        if (open && e.key === "Escape") {
          e.preventDefault();
          setOpen(false);
        }
      }}
    >
      <button
        type="button"
        className="select-button"
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-label={label}
        disabled={disabled}
        onClick={() => setOpen(!open)}
      >
        <span>{current ? current.label : String(value)}</span>
        <span className="select-caret">▼</span>
      </button>
      {open && (
        <ul className="select-list" role="listbox">
          {options.map((o) => (
            <li
              key={String(o.value)}
              role="option"
              aria-selected={o.value === value}
              className={o.value === value ? "select-option current" : "select-option"}
              onClick={() => {
                onChange(o.value);
                setOpen(false);
              }}
            >
              {o.label}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
