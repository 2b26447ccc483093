// Imported first by the entry module, so that it runs before the rest of the
// page's code is evaluated: the program opens on the main screen, which shows
// the favourites from the server list, and a long list's reply can then be on
// its way while the page is being built (the screen's own load at mount
// shares it).
import { useServerListStore } from "./stores/servers";

export function startLoad(path: string): void {
  if (path === "/") void useServerListStore.getState().refreshServers();
}

startLoad(window.location.pathname);
