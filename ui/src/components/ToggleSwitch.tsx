export interface ToggleSwitchProps {
  on: boolean;
  onChange(on: boolean): void;
  disabled?: boolean;
  label?: string;
}

// A switch: pressing it reports the opposite state; the owner keeps the state.
export function ToggleSwitch({ on, onChange, disabled, label }: ToggleSwitchProps) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      aria-label={label}
      disabled={disabled}
      className={on ? "tgl on" : "tgl"}
      onClick={() => onChange(!on)}
    />
  );
}
