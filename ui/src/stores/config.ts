// ConfigStore: the settings (AppConfig), the built-in default until the first
// load answers. Every change saves the whole record.
import { create } from "zustand";
import { invokeCommand } from "../bridge";
import type { AppConfig } from "../types";
import { withLoading } from "./loading";

// The front end's own default, used until "get_config" answers and as the
// fallback in a plain browser. Its dns_direct differs from the native default
// on purpose: the native read rewrites this old value when it meets it.
export const DEFAULT_CONFIG: AppConfig = {
  proxy_port: 1080,
  theme: "system",
  language: "en",
  autostart: false,
  minimize_to_tray: true,
  routing_mode: "global",
  last_server_id: null,
  tun_mode: true,
  dns_remote: "1.1.1.1",
  dns_direct: "223.5.5.5",
  dns_hijack: false,
  subscription_refresh_hours: 0,
};

interface ConfigState {
  config: AppConfig;
  loading: boolean;
  error: string | null;
  loadConfig(): Promise<void>;
  // Saves the whole record; never rejects, so a caller's next step always runs.
  updateConfig(config: AppConfig): Promise<void>;
}

export const useConfigStore = create<ConfigState>()((set) => ({
  config: DEFAULT_CONFIG,
  loading: false,
  error: null,
  async loadConfig() {
    await withLoading(set, async () => set({ config: await invokeCommand("get_config", {}, DEFAULT_CONFIG) }));
  },
  async updateConfig(config) {
    await withLoading(set, async () => {
      await invokeCommand("update_config", { config });
      set({ config });
    });
  },
}));
