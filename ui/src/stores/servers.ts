// ServerListStore: the stored servers in stored order, and which of them are
// being tested.
import { useEffect } from "react";
import { create } from "zustand";
import { errorText, invokeCommand } from "../bridge";
import type { CommandArgs, CommandName } from "../commands";
import type { Server, ServerTestResult } from "../types";
import { whenQuiet } from "../lib/quiet";
import { withLoading } from "./loading";

interface ServerListState {
  servers: Server[];
  loading: boolean;
  error: string | null;
  testingIds: ReadonlySet<string>;
  testingAll: boolean;
  fetchServers(): Promise<void>;
  // Loads the list for a screen being opened: shares a load already under way
  // instead of asking again.
  refreshServers(): Promise<void>;
  deleteServer(id: string): Promise<void>;
  pingServer(id: string): Promise<void>;
  // Resolves with the per-server outcomes; an empty list on failure.
  testAllServers(): Promise<ServerTestResult[]>;
  // Resolves with the chosen server; rejects with the native text on failure.
  autoSelectServer(): Promise<Server>;
  toggleFavorite(id: string): Promise<void>;
  reorderFavorites(ids: string[]): Promise<void>;
}

// Two records with the same fields and values (the records are flat).
function sameRecord(a: Server, b: Server): boolean {
  if (a === b) return true;
  const keys = Object.keys(a) as (keyof Server)[];
  if (keys.length !== Object.keys(b).length) return false;
  for (const k of keys) if (a[k] !== b[k]) return false;
  return true;
}

// The list to keep after a load: the current array when nothing changed, so
// that nothing derived from it is computed or drawn again; else the loaded
// list, in which each record equal to the current one at its place is the
// current object, so that unchanged rows are not drawn again.
export function mergeServers(current: Server[], loaded: Server[]): Server[] {
  let same = current.length === loaded.length;
  const merged = loaded.map((s, i) => {
    const old = current[i];
    if (old && old.id === s.id && sameRecord(old, s)) return old;
    same = false;
    return s;
  });
  return same ? current : merged;
}

// The load under way, if any.
let pendingLoad: Promise<void> | null = null;

// A change whose failure only sets the error; on success the list is reloaded.
async function changeThenReload<N extends CommandName>(command: N, args: CommandArgs<N>) {
  try {
    await invokeCommand(command, args);
    await useServerListStore.getState().fetchServers();
  } catch (e) {
    useServerListStore.setState({ error: errorText(e) });
  }
}

export const useServerListStore = create<ServerListState>()((set, get) => ({
  servers: [],
  loading: false,
  error: null,
  testingIds: new Set(),
  testingAll: false,
  async fetchServers() {
    const load = withLoading(set, async () => {
      const loaded = await invokeCommand("list_servers", {}, []);
      set({ servers: mergeServers(get().servers, loaded) });
    }).then(() => {});
    pendingLoad = load;
    await load;
    if (pendingLoad === load) pendingLoad = null;
  },
  refreshServers() {
    return pendingLoad ?? get().fetchServers();
  },
  async deleteServer(id) {
    if (await withLoading(set, () => invokeCommand("delete_server", { id }))) await get().fetchServers();
  },
  async pingServer(id) {
    set({ testingIds: new Set([...get().testingIds, id]), error: null });
    try {
      await invokeCommand("ping_server", { id });
      await get().fetchServers();
    } catch (e) {
      set({ error: errorText(e) });
    } finally {
      const ids = new Set(get().testingIds);
      ids.delete(id);
      set({ testingIds: ids });
    }
  },
  async testAllServers() {
    set({ testingAll: true, error: null });
    try {
      const results = await invokeCommand("test_all_servers", {}, []);
      await get().fetchServers();
      return results;
    } catch (e) {
      set({ error: errorText(e) });
      return [];
    } finally {
      set({ testingAll: false });
    }
  },
  async autoSelectServer() {
    try {
      const server = await invokeCommand("auto_select_server", {});
      await get().fetchServers();
      return server;
    } catch (e) {
      set({ error: errorText(e) });
      throw e;
    }
  },
  toggleFavorite: (id) => changeThenReload("toggle_favorite", { id }),
  reorderFavorites: (ids) => changeThenReload("reorder_favorites", { ids }),
}));

// How long the page must be left alone before a screen that already shows
// servers loads them again: the reply to a long list holds the page for a
// moment, which should not fall on the user's first keystrokes or scrolling.
export const QUIET_REFRESH_MS = 800;

// For a screen that shows the list: loads it again when the screen opens, so
// that changes made outside the page show up. At once while the store holds no
// servers; else once the page has been quiet for QUIET_REFRESH_MS, and not at
// all when the screen is closed before then.
export function useServerListOnOpen(): void {
  useEffect(() => {
    const store = useServerListStore.getState();
    if (store.servers.length === 0) {
      void store.refreshServers();
      return;
    }
    return whenQuiet(() => void useServerListStore.getState().refreshServers(), QUIET_REFRESH_MS);
  }, []);
}
