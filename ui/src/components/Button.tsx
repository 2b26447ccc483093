import type { ButtonHTMLAttributes } from "react";

export type ButtonVariant = "primary" | "secondary" | "danger" | "blue";
export type ButtonSize = "small" | "medium" | "large";

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  size?: ButtonSize;
  label?: string;
}

// The shared button. A disabled one is drawn at half opacity with a
// not-allowed pointer (style sheet); the variant sets its colours.
export function Button({ variant = "secondary", size = "medium", label, className, children, type, ...rest }: ButtonProps) {
  const classes = ["btn", `btn-${variant}`, size === "medium" ? "" : `btn-${size === "small" ? "sm" : "lg"}`, className]
    .filter(Boolean)
    .join(" ");
  return (
    <button type={type ?? "button"} className={classes} {...rest}>
      {label ?? children}
    </button>
  );
}
