import { afterEach, describe, expect, it, vi } from "vitest";
import { applyTheme, nextTheme } from "./theme";

// A colour-scheme query whose answer the test changes.
function fakeSystemScheme(dark: boolean) {
  const listeners = new Set<() => void>();
  const query = {
    get matches() {
      return dark;
    },
    addEventListener: (_: string, fn: () => void) => listeners.add(fn),
    removeEventListener: (_: string, fn: () => void) => listeners.delete(fn),
  };
  vi.stubGlobal("matchMedia", vi.fn(() => query));
  return {
    set(value: boolean) {
      dark = value;
      listeners.forEach((fn) => fn());
    },
    listeners,
  };
}

describe("theme", () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    document.documentElement.className = "";
  });

  it("applies dark and light, keeping the app class", () => {
    const root = document.documentElement;
    applyTheme("light");
    expect([...root.classList].sort()).toEqual(["app", "light"]);
    applyTheme("dark");
    expect([...root.classList]).toEqual(["app"]);
  });

  it("system follows the system's appearance at once and stops following when left", () => {
    const system = fakeSystemScheme(true);
    const root = document.documentElement;
    const stop = applyTheme("system");
    expect(root.classList.contains("light")).toBe(false);
    system.set(false);
    expect(root.classList.contains("light")).toBe(true);
    stop();
    expect(system.listeners.size).toBe(0);
    applyTheme("dark");
    system.set(false);
    expect(root.classList.contains("light")).toBe(false);
  });

  it.each([
    ["light", "dark"],
    ["dark", "system"],
    ["system", "light"],
    ["purple", "light"],
  ])("the button moves %s to %s", (from, to) => {
    expect(nextTheme(from)).toBe(to);
  });
});
