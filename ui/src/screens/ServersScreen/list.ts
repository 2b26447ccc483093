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

// The lowercase name and address of every server of a list, computed once
// per list (the store replaces the array on every change) so that each
// keystroke only compares.
const lowered = new WeakMap<readonly Server[], { names: string[]; addresses: string[] }>();
function lowercaseTexts(servers: readonly Server[]) {
  let texts = lowered.get(servers);
  if (!texts) {
    texts = { names: servers.map((s) => s.name.toLowerCase()), addresses: servers.map((s) => s.address.toLowerCase()) };
    lowered.set(servers, texts);
  }
  return texts;
}

// The servers to show, in the order to show them. The search text is matched
// as typed (blanks included) once it holds more than blanks. The sort is
// stable, so equal servers keep their stored order.
export function visibleServers(servers: readonly Server[], o: ViewOptions): Server[] {
  let list: Server[];
  if (o.search.trim() !== "") {
    const needle = o.search.toLowerCase();
    const { names, addresses } = lowercaseTexts(servers);
    list = servers.filter((_, i) => names[i].includes(needle) || addresses[i].includes(needle));
  } else list = [...servers];
  if (o.group === MANUAL_GROUP) list = list.filter((s) => !s.subscription_id);
  else if (o.group !== ALL_GROUPS) list = list.filter((s) => s.subscription_id === o.group);
  const sign = o.ascending ? 1 : -1;
  return list.sort((a, b) => sign * compare(a, b, o.sortKey));
}

// The distinct subscription ids of the servers, in order of first appearance.
export function groupIds(servers: readonly Server[]): string[] {
  const ids = new Set<string>();
  for (const s of servers) if (s.subscription_id) ids.add(s.subscription_id);
  return [...ids];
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
// of its first server, then the servers without a subscription.
export function groupServers(sorted: readonly Server[]): ServerGroup[] {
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

// The share-link schemes the add dialog accepts, exact case.
export const ACCEPTED_LINK_PREFIXES = ["vless://", "vmess://", "trojan://", "ss://"];
export const isAcceptedLink = (link: string) => ACCEPTED_LINK_PREFIXES.some((p) => link.startsWith(p));
