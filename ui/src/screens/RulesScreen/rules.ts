// Helpers of the rules screen: texts of actions and conditions, the new
// rule's working copy and the save check.
import type { TFunction } from "i18next";
import type { ConditionType, RoutingRule, RuleAction, RuleCondition } from "../../types";

export const ACTIONS: readonly RuleAction[] = ["proxy", "direct", "block"];
export const CONDITION_TYPES: readonly ConditionType[] = ["domain_suffix", "domain_keyword", "domain_exact", "ip_cidr"];

const ACTION_KEYS: Record<string, string> = {
  proxy: "rules.actionProxy",
  direct: "rules.actionDirect",
  block: "rules.actionBlock",
};

const TYPE_KEYS: Record<ConditionType, string> = {
  domain_suffix: "rules.typeDomainSuffix",
  domain_keyword: "rules.typeDomainKeyword",
  domain_exact: "rules.typeDomainExact",
  ip_cidr: "rules.typeIpCidr",
};

// An action's label and tag class; an unknown action shows as it is, unstyled.
export function actionTag(action: string, t: TFunction): { label: string; className: string | null } {
  const key = ACTION_KEYS[action];
  return key ? { label: t(key), className: `action-${action}` } : { label: action, className: null };
}

export const typeLabel = (type: ConditionType, t: TFunction) => t(TYPE_KEYS[type]);

export const conditionText = (c: RuleCondition) => `${c.type}: ${c.value}`;

// A rule (or a preset's rule) is named by its name, or by its id when unnamed.
export const ruleLabel = (r: { id: string; name: string }) => r.name || r.id;

// A version-4 UUID, lower case and hyphenated.
export function newId(): string {
  if (typeof crypto.randomUUID === "function") return crypto.randomUUID();
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const hex = Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

export const emptyCondition = (): RuleCondition => ({ type: "domain_suffix", value: "" });

// A new rule starts disabled, so saving it changes nothing in a running connection.
export const newRule = (): RoutingRule => ({
  id: newId(),
  name: "",
  enabled: false,
  action: "proxy",
  conditions: [emptyCondition()],
});

// A working copy whose conditions can be edited without touching the original.
export const copyRule = (r: RoutingRule): RoutingRule => ({ ...r, conditions: r.conditions.map((c) => ({ ...c })) });

// A rule can be saved when it has a condition and none is blank; values are
// otherwise kept as typed.
export const canSave = (r: RoutingRule) => r.conditions.length > 0 && r.conditions.every((c) => c.value.trim() !== "");
