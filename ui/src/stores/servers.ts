// ServerListStore: the stored servers in stored order, and which of them are
// being tested.
import { create } from "zustand";
import { errorText, invokeCommand } from "../bridge";
import type { CommandArgs, CommandName } from "../commands";
import type { Server, ServerTestResult } from "../types";
import { withLoading } from "./loading";

interface ServerListState {
  servers: Server[];
  loading: boolean;
  error: string | null;
  testingIds: ReadonlySet<string>;
  testingAll: boolean;
  fetchServers(): Promise<void>;
  deleteServer(id: string): Promise<void>;
  pingServer(id: string): Promise<void>;
  // Resolves with the per-server outcomes; an empty list on failure.
  testAllServers(): Promise<ServerTestResult[]>;
  // Resolves with the chosen server; rejects with the native text on failure.
  autoSelectServer(): Promise<Server>;
  toggleFavorite(id: string): Promise<void>;
  reorderFavorites(ids: string[]): Promise<void>;
}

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
    await withLoading(set, async () => set({ servers: await invokeCommand("list_servers", {}, []) }));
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
