// The commands the page may invoke, each with its argument object and its
// reply, so that a call names a real command and cannot send the wrong keys or
// read the reply as the wrong record.
//
// ROUTER_COMMANDS holds every command of the native router, one entry a name,
// whether the page calls it today or not; a test checks its names against the
// router's own table, so a command added there must be added here.
// SHELL_COMMAND_TYPES holds the host's own "shell:" commands (bridge.ts).
//
// An entry is a value only so that its name exists at run time; what it holds
// is its two types.
import type {
  ActivePorts,
  AppConfig,
  BuildInfo,
  ConnectionStateReply,
  LogEntry,
  MemoryStats,
  PresetRuleset,
  RoutingRule,
  Server,
  ServerTestResult,
  SidecarStatusReply,
  Subscription,
  TrafficStats,
  TrafficStatsData,
  TrayMenuData,
  UpdateInfo,
} from "./types";

// The argument object of a command that takes none.
type NoArgs = Record<string, never>;

interface Command<Args, Reply> {
  readonly args?: Args;
  readonly reply?: Reply;
}

const command = <Args extends object = NoArgs, Reply = null>(): Command<Args, Reply> => ({});

export const ROUTER_COMMANDS = {
  connect: command<{ serverId: string }>(),
  disconnect: command(),
  switch_server: command<{ serverId: string }>(),
  reload_config: command(),
  get_connection_state: command<NoArgs, ConnectionStateReply>(),
  get_traffic_stats: command<NoArgs, TrafficStats>(),
  get_active_ports: command<NoArgs, ActivePorts>(),
  check_port_available: command<{ port: number }, boolean>(),
  start_sidecar: command<{ configPath: string | null; tunMode: boolean }, string>(),
  stop_sidecar: command<NoArgs, string>(),
  restart_sidecar: command<{ configPath: string | null }, string>(),
  sidecar_status: command<NoArgs, SidecarStatusReply>(),
  verify_sidecar_integrity: command<NoArgs, string>(),
  check_tun_capability: command<NoArgs, boolean>(),
  ensure_tun_capability: command(),
  set_system_proxy: command<{ proxyPort: number }>(),
  clear_system_proxy: command(),
  check_proxy_conflict: command<NoArgs, boolean>(),
  list_servers: command<NoArgs, Server[]>(),
  add_server: command<{ server: Server }>(),
  update_server: command<{ server: Server }>(),
  delete_server: command<{ id: string }>(),
  add_server_manual: command<{ vlessLink: string }, Server>(),
  // Latency in milliseconds.
  ping_server: command<{ id: string }, number>(),
  url_test_server: command<{ id: string; proxyPort: number }, number>(),
  test_all_servers: command<NoArgs, ServerTestResult[]>(),
  auto_select_server: command<NoArgs, Server>(),
  toggle_favorite: command<{ id: string }>(),
  reorder_favorites: command<{ ids: string[] }>(),
  list_subscriptions: command<NoArgs, Subscription[]>(),
  add_subscription: command<{ subscription: Subscription }>(),
  update_subscription: command<{ subscription: Subscription }>(),
  delete_subscription: command<{ id: string }>(),
  fetch_subscription: command<{ id: string }, Server[]>(),
  add_subscription_with_fetch: command<{ url: string; name: string }, Subscription>(),
  get_config: command<NoArgs, AppConfig>(),
  update_config: command<{ config: AppConfig }>(),
  list_routing_rules: command<NoArgs, RoutingRule[]>(),
  add_routing_rule: command<{ rule: RoutingRule }>(),
  update_routing_rule: command<{ rule: RoutingRule }>(),
  delete_routing_rule: command<{ id: string }>(),
  reorder_routing_rules: command<{ ids: string[] }>(),
  get_preset_rulesets: command<NoArgs, PresetRuleset[]>(),
  activate_preset: command<{ presetId: string }>(),
  deactivate_preset: command<{ presetId: string }>(),
  apply_preset_ruleset: command<{ presetId: string }>(),
  deactivate_all_presets_and_rules: command(),
  // Newest first.
  get_logs: command<NoArgs, LogEntry[]>(),
  clear_logs: command(),
  export_logs: command<NoArgs, string>(),
  get_cumulative_stats: command<NoArgs, TrafficStatsData>(),
  reset_stats: command(),
  get_build_info: command<NoArgs, BuildInfo>(),
  get_memory_stats: command<NoArgs, MemoryStats>(),
  refresh_tray_menu: command<{ data: TrayMenuData }>(),
  // Null when there is no newer version.
  check_for_updates: command<NoArgs, UpdateInfo | null>(),
  // The path of the saved report.
  run_diagnostics: command<NoArgs, string>(),
};

export const SHELL_COMMAND_TYPES = {
  "shell:app_version": command<NoArgs, string>(),
  "shell:open_url": command<{ path: string }>(),
  "shell:autostart_enable": command(),
  "shell:autostart_disable": command(),
  "shell:autostart_enabled": command<NoArgs, boolean>(),
};

type Commands = typeof ROUTER_COMMANDS & typeof SHELL_COMMAND_TYPES;

export type CommandName = keyof Commands;
export type CommandArgs<N extends CommandName> = Commands[N] extends Command<infer Args, unknown> ? Args : never;
export type CommandReply<N extends CommandName> = Commands[N] extends Command<object, infer Reply> ? Reply : never;
