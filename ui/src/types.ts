// The records the native commands exchange, in their JSON form (snake_case
// fields, except the tray menu records, which are camelCase).

export type Theme = "system" | "light" | "dark";
export type RoutingMode = "global" | "rules" | "direct";

export interface AppConfig {
  proxy_port: number;
  theme: Theme;
  language: string;
  autostart: boolean;
  minimize_to_tray: boolean;
  routing_mode: RoutingMode;
  last_server_id: string | null;
  tun_mode: boolean;
  dns_remote: string;
  dns_direct: string;
  dns_hijack: boolean;
  subscription_refresh_hours: number;
}

export interface Server {
  id: string;
  name: string;
  address: string;
  port: number;
  protocol: string;
  subscription_id?: string | null;
  uuid?: string | null;
  tls?: boolean | null;
  transport_type?: string | null;
  sni?: string | null;
  fingerprint?: string | null;
  flow?: string | null;
  ws_path?: string | null;
  ws_host?: string | null;
  grpc_service_name?: string | null;
  reality_public_key?: string | null;
  reality_short_id?: string | null;
  ping?: number | null;
  url_test_latency?: number | null;
  status: string;
  added_at: string;
  favorite?: boolean;
  password?: string | null;
  method?: string | null;
  alter_id?: number | null;
  vmess_security?: string | null;
  obfs_type?: string | null;
  obfs_password?: string | null;
  congestion_control?: string | null;
}

export interface Subscription {
  id: string;
  name: string;
  url: string;
  format: string;
  last_updated: string;
  auto_update_interval: number;
  group_tag: string;
}

export type RuleAction = "proxy" | "direct" | "block";
export type ConditionType = "domain_suffix" | "domain_keyword" | "domain_exact" | "ip_cidr";

export interface RuleCondition {
  type: ConditionType;
  value: string;
}

export interface RoutingRule {
  id: string;
  name: string;
  enabled: boolean;
  action: RuleAction;
  conditions: RuleCondition[];
  preset_id?: string;
}

export interface PresetRule {
  id: string;
  name: string;
  action: RuleAction;
  conditions: RuleCondition[];
}

export interface PresetRuleset {
  id: string;
  name: string;
  description: string;
  rules: PresetRule[];
}

export interface LogEntry {
  timestamp: string;
  level: string;
  message: string;
}

export interface SessionStats {
  started_at: string;
  ended_at: string;
  upload: number;
  download: number;
  server_name: string;
}

export interface TrafficStatsData {
  total_upload: number;
  total_download: number;
  sessions: SessionStats[];
}

export interface TrafficStats {
  upload: number;
  download: number;
}

export interface ServerTestResult {
  id: string;
  latency: number | null;
  error: string | null;
}

export interface UpdateInfo {
  current_version: string;
  latest_version: string;
  download_url: string;
}

export interface MemoryStats {
  rss_kb: number;
  vm_kb: number;
  rss_human: string;
  vm_human: string;
}

export interface BuildInfo {
  version: string;
  branch: string;
  commit: string;
  dirty: string;
  built: string;
  os: string;
  arch: string;
}

export interface ActivePorts {
  socks: number;
  http: number;
  clash_api: number;
}

// The reply of sidecar_status: the engine supervisor's state in lower case,
// with its message when that state is "error".
export interface SidecarStatusReply {
  status: "starting" | "running" | "stopping" | "stopped" | "error";
  error: string | null;
}

// The reply of get_connection_state: a bare word, or {"Error": message}.
export type ConnectionStateReply = string | { Error: string };

// The connection states the front end keeps ("Error" never stays: it turns
// into Disconnected with an error text). Any other word is held as it comes.
export type ConnectionState = "Disconnected" | "Connecting" | "Connected" | "Disconnecting" | (string & {});

export interface FavServer {
  id: string;
  name: string;
  status: string;
}

export interface PresetState {
  id: string;
  name: string;
  active: boolean;
}

export interface RuleState {
  id: string;
  name: string;
  enabled: boolean;
}

export interface TrayI18n {
  showWindow: string;
  connect: string;
  disconnect: string;
  server: string;
  servers: string;
  mode: string;
  routingMode: string;
  presets: string;
  rules: string;
  quit: string;
  tun: string;
  proxy: string;
  global: string;
  rulesLabel: string;
  direct: string;
  noServer: string;
}

export interface TrayMenuData {
  connected: boolean;
  serverName: string | null;
  selectedServerId: string | null;
  favorites: FavServer[];
  tunMode: boolean;
  routingMode: string;
  presets: PresetState[];
  rules: RuleState[];
  i18n: TrayI18n;
}
