// The servers screen's view of the list: filter, sort and group. Pure, so
// that the orderings can be checked apart from the components.
import type { Server } from "../../types";

export type SortKey = "name" | "ping" | "status";
export const SORT_KEYS: readonly SortKey[] = ["name", "ping", "status"];

// "all", "manual" or a subscription id.
export type GroupFilter = string;
export const ALL_GROUPS = "all";
export const MANUAL_GROUP = "manual";

export interface ViewOptions {
  search: string;
  group: GroupFilter;
  sortKey: SortKey;
  ascending: boolean;
}

const collator = new Intl.Collator();

function compare(a: Server, b: Server, key: SortKey): number {
  if (key === "name") return collator.compare(a.name, b.name);
  if (key === "status") return collator.compare(a.status, b.status);
  // A server without a latency counts as infinitely slow; two such are equal.
  const pa = a.ping ?? Infinity;
  const pb = b.ping ?? Infinity;
  return pa === pb ? 0 : pa < pb ? -1 : 1;
}

// No search text (blanks only) and every group: the list is shown grouped.
export const isUnfiltered = (o: Pick<ViewOptions, "search" | "group">) =>
  o.search.trim() === "" && o.group === ALL_GROUPS;

// Per list (the store replaces the array on every change) and computed once:
// each order the list was sorted in, so that neither a keystroke nor opening
// the screen again sorts, and for an order searched in, the lowercase name and
// address of each of its servers in one text, so that a keystroke only
// compares, in one pass through the sorted list.
interface Order {
  servers: readonly Server[];
  texts?: string[];
}
interface Derived {
  orders: Map<string, Order>;
  groupIds?: string[];
}
const derived = new WeakMap<readonly Server[], Derived>();

function derivedOf(servers: readonly Server[]): Derived {
  let d = derived.get(servers);
  if (!d) derived.set(servers, (d = { orders: new Map() }));
  return d;
}

// The list in one order. The sort is stable, so equal servers keep their
// stored order.
function sortedOrder(servers: readonly Server[], sortKey: SortKey, ascending: boolean): Order {
  const d = derivedOf(servers);
  const key = `${sortKey}:${ascending}`;
  let order = d.orders.get(key);
  if (!order) {
    const sign = ascending ? 1 : -1;
    order = { servers: [...servers].sort((a, b) => sign * compare(a, b, sortKey)) };
    d.orders.set(key, order);
  }
  return order;
}

// What a search looks through: name and address apart by a line break, which
// a search text never holds (a text that does is matched against each alone).
const SEPARATOR = "\n";
const searchText = (s: Server) => `${s.name.toLowerCase()}${SEPARATOR}${s.address.toLowerCase()}`;
const matches = (s: Server, needle: string) =>
  s.name.toLowerCase().includes(needle) || s.address.toLowerCase().includes(needle);

// The servers to show, in the order to show them. The search text is matched
// as typed (blanks included) once it holds more than blanks. Without a search
// text and with every group the result is the sorted list itself, the same
// array for the same list and order: callers must not change it.
export function visibleServers(servers: readonly Server[], o: ViewOptions): readonly Server[] {
  const order = sortedOrder(servers, o.sortKey, o.ascending);
  const sorted = order.servers;
  const bySearch = o.search.trim() !== "";
  if (!bySearch && o.group === ALL_GROUPS) return sorted;
  const needle = o.search.toLowerCase();
  const plain = bySearch && !needle.includes(SEPARATOR);
  const texts = plain ? (order.texts ??= sorted.map(searchText)) : [];
  const list: Server[] = [];
  for (let i = 0; i < sorted.length; i++) {
    const s = sorted[i];
    if (bySearch && !(plain ? texts[i].includes(needle) : matches(s, needle))) continue;
    if (o.group === MANUAL_GROUP ? s.subscription_id : o.group !== ALL_GROUPS && s.subscription_id !== o.group) continue;
    list.push(s);
  }
  return list;
}

// The distinct subscription ids of the servers, in order of first appearance.
export function groupIds(servers: readonly Server[]): string[] {
  const d = derivedOf(servers);
  if (!d.groupIds) {
    const ids = new Set<string>();
    for (const s of servers) if (s.subscription_id) ids.add(s.subscription_id);
    d.groupIds = [...ids];
  }
  return d.groupIds;
}

// A subscription's label: its name, or the first 8 characters of its id when
// it is no longer in the subscription list.
export const groupLabel = (id: string, names: ReadonlyMap<string, string>) => names.get(id) ?? id.slice(0, 8);

export interface ServerGroup {
  // The subscription id, or null for the servers added by hand.
  id: string | null;
  servers: Server[];
}

// The grouped view of a sorted list: one group per subscription in the order
// of its first server, then the servers without a subscription. Kept per list,
// like the orders above.
const grouped = new WeakMap<readonly Server[], ServerGroup[]>();
export function groupServers(sorted: readonly Server[]): ServerGroup[] {
  let result = grouped.get(sorted);
  if (!result) grouped.set(sorted, (result = groupOf(sorted)));
  return result;
}

function groupOf(sorted: readonly Server[]): ServerGroup[] {
  const groups = new Map<string, Server[]>();
  const manual: Server[] = [];
  for (const s of sorted) {
    if (!s.subscription_id) manual.push(s);
    else {
      const members = groups.get(s.subscription_id);
      if (members) members.push(s);
      else groups.set(s.subscription_id, [s]);
    }
  }
  const result: ServerGroup[] = [...groups].map(([id, servers]) => ({ id, servers }));
  return manual.length > 0 ? [...result, { id: null, servers: manual }] : result;
}

// The share-link schemes the add dialog accepts: every one the native import
// reads, with its rule of exact case.
export const ACCEPTED_LINK_PREFIXES = ["vless://", "vmess://", "trojan://", "ss://", "hysteria2://", "hy2://", "tuic://"];
export const isAcceptedLink = (link: string) => ACCEPTED_LINK_PREFIXES.some((p) => link.startsWith(p));
