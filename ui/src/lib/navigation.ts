// The navigation holder: the router's navigate function while EventBridge is
// mounted, empty otherwise. Stores use it to open a screen from a
// notification's action.
type Navigate = (path: string) => void;

let current: Navigate | null = null;

export function setNavigate(fn: Navigate | null): void {
  current = fn;
}

// Opens the path; does nothing while no router is mounted.
export function navigateTo(path: string): void {
  current?.(path);
}
