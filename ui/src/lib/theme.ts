// Applies a theme to the page's root element, which always keeps the class
// "app" (dark palette); "light" switches to the light palette. With "system"
// the class follows the system's colour scheme while the theme stays. Returns
// the function that stops following it.
import type { Theme } from "../types";

const DARK_QUERY = "(prefers-color-scheme: dark)";

export function applyTheme(theme: Theme | string, root: HTMLElement = document.documentElement): () => void {
  root.classList.add("app");
  if (theme === "dark") {
    root.classList.remove("light");
    return () => {};
  }
  if (theme === "light") {
    root.classList.add("light");
    return () => {};
  }
  if (theme !== "system" || typeof window.matchMedia !== "function") return () => {};
  const query = window.matchMedia(DARK_QUERY);
  const follow = () => root.classList.toggle("light", !query.matches);
  follow();
  query.addEventListener("change", follow);
  return () => query.removeEventListener("change", follow);
}

// The theme button's order: light → dark → system → light.
export function nextTheme(theme: string): Theme {
  if (theme === "light") return "dark";
  if (theme === "dark") return "system";
  return "light";
}
