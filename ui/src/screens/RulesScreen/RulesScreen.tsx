import { ListFilter } from "lucide-react";
import { useCallback, useEffect, useMemo, useState } from "react";
import { useTranslation } from "react-i18next";
import { invokeCommand } from "../../bridge";
import type { CommandArgs, CommandName } from "../../commands";
import { Button } from "../../components/Button";
import { ConfirmDialog } from "../../components/ConfirmDialog";
import { ToggleSwitch } from "../../components/ToggleSwitch";
import { useConfigStore } from "../../stores/config";
import { useConnectionStore } from "../../stores/connection";
import { addNotification } from "../../stores/notifications";
import type { PresetRuleset, RoutingRule } from "../../types";
import "../common.css";
import { RuleEditor } from "./RuleEditor";
import { actionTag, canSave, conditionText, copyRule, newRule, ruleLabel } from "./rules";
import "./RulesScreen.css";

interface Working {
  rule: RoutingRule;
  isNew: boolean;
}

// After a change that affects a running connection the engine rereads its
// configuration; the store reports the outcome.
async function reloadIfConnected() {
  const connection = useConnectionStore.getState();
  if (connection.connectionState === "Connected") await connection.reloadConfig();
}

const info = (message: string) => addNotification({ severity: "info", message });

function ActionTag({ action }: { action: string }) {
  const { t } = useTranslation();
  const tag = actionTag(action, t);
  // The style sheet colours the tags by the bare action name.
  return <span className={tag.className ? `action-tag ${tag.className} ${action}` : "action-tag"}>{tag.label}</span>;
}

// The page at "/rules": the built-in presets and the user's routing rules.
// Switches act only in the routing mode "rules"; editing works in every mode.
export function RulesScreen() {
  const { t } = useTranslation();
  const rulesMode = useConfigStore((s) => s.config.routing_mode) === "rules";
  const [rules, setRules] = useState<RoutingRule[]>([]);
  const [presets, setPresets] = useState<PresetRuleset[]>([]);
  const [working, setWorking] = useState<Working | null>(null);
  const [pendingDelete, setPendingDelete] = useState<RoutingRule | null>(null);

  const loadRules = useCallback(async () => {
    try {
      setRules(await invokeCommand("list_routing_rules", {}, []));
    } catch {
      // A failed load keeps what is shown.
    }
  }, []);

  useEffect(() => {
    void loadRules();
    invokeCommand("get_preset_rulesets", {}, []).then(setPresets, () => {});
  }, [loadRules]);

  const presetNames = useMemo(() => new Map(presets.map((p) => [p.id, p.name])), [presets]);
  const presetActive = (id: string) => rules.some((r) => r.preset_id === id);

  // Runs a command; a failure ends the action silently.
  const attempt = async <N extends CommandName>(command: N, args: CommandArgs<N>) => {
    try {
      await invokeCommand(command, args);
      return true;
    } catch {
      return false;
    }
  };

  const save = async () => {
    if (!working) return;
    const { rule, isNew } = working;
    if (!canSave(rule)) {
      addNotification({ severity: "warning", message: t("rules.emptyConditions") });
      return;
    }
    if (!(await attempt(isNew ? "add_routing_rule" : "update_routing_rule", { rule }))) return;
    setWorking(null);
    await loadRules();
    info(t("rules.ruleSaved"));
    if (!isNew) await reloadIfConnected();
  };

  const confirmDelete = async () => {
    const rule = pendingDelete;
    setPendingDelete(null);
    if (!rule || !(await attempt("delete_routing_rule", { id: rule.id }))) return;
    await loadRules();
    info(t("rules.ruleDeletedName", { name: ruleLabel(rule) }));
    if (rule.enabled) await reloadIfConnected();
  };

  const toggleRule = async (rule: RoutingRule) => {
    const enabled = !rule.enabled;
    if (!(await attempt("update_routing_rule", { rule: { ...rule, enabled } }))) return;
    await loadRules();
    info(t("rules.ruleToggled", { name: rule.name, state: enabled ? t("rules.enabled") : t("rules.disabled") }));
    await reloadIfConnected();
  };

  const togglePreset = async (preset: PresetRuleset) => {
    const active = presetActive(preset.id);
    if (!(await attempt(active ? "deactivate_preset" : "activate_preset", { presetId: preset.id }))) return;
    await loadRules();
    if (!active) await useConfigStore.getState().loadConfig();
    info(t(active ? "rules.presetDisabled" : "rules.presetEnabled", { name: preset.name }));
    await reloadIfConnected();
  };

  return (
    <div className="rules-screen">
      <div className="screen-header">
        <h1 className="page-title">{t("rules.title")}</h1>
        <Button variant="primary" label={t("rules.addRule")} onClick={() => setWorking({ rule: newRule(), isNew: true })} />
      </div>

      {presets.length > 0 && (
        <section>
          <div className="section-label">{t("rules.presets")}</div>
          <div className="preset-grid">
            {presets.map((p) => {
              const active = presetActive(p.id);
              return (
                <div key={p.id} className={active ? "preset-card active" : "preset-card"} data-testid={`preset-${p.id}`}>
                  <div className="preset-head">
                    <span className="preset-name">{p.name}</span>
                    <span className="preset-help" tabIndex={0}>
                      ?
                      <span className="preset-tip" role="tooltip">
                        <span className="preset-tip-title">{t("rules.presetTooltip")}:</span>
                        {p.rules.map((r) => (
                          <span className="preset-tip-rule" key={r.id}>
                            {ruleLabel(r)} <ActionTag action={r.action} /> {r.conditions.map(conditionText).join(", ")}
                          </span>
                        ))}
                      </span>
                    </span>
                    <ToggleSwitch
                      on={active}
                      disabled={!rulesMode}
                      label={p.name}
                      onChange={() => void togglePreset(p)}
                    />
                  </div>
                  <div className="preset-desc">{p.description}</div>
                </div>
              );
            })}
          </div>
        </section>
      )}

      {rules.length === 0 ? (
        <div className="empty-state">
          <ListFilter size={40} strokeWidth={1.25} aria-hidden="true" />
          <div>{t("rules.noRules")}</div>
        </div>
      ) : (
        <div className="rule-list">
          {rules.map((r) => (
            <div key={r.id} className={r.enabled ? "rule-card" : "rule-card off"} data-testid={`rule-${r.id}`}>
              <div className="rule-head">
                <ToggleSwitch on={r.enabled} disabled={!rulesMode} label={ruleLabel(r)} onChange={() => void toggleRule(r)} />
                <span className="rule-name">{ruleLabel(r)}</span>
                <ActionTag action={r.action} />
                <span className="rule-side">
                  {r.preset_id ? (
                    <span className="preset-badge">
                      {t("rules.presetBadge", { name: presetNames.get(r.preset_id) ?? r.preset_id })}
                    </span>
                  ) : (
                    <>
                      <Button size="small" label={t("rules.editRule")} onClick={() => setWorking({ rule: copyRule(r), isNew: false })} />
                      <Button size="small" variant="danger" label={t("rules.deleteRule")} onClick={() => setPendingDelete(r)} />
                    </>
                  )}
                </span>
              </div>
              <div className="chips">
                {r.conditions.map((c, i) => (
                  <span className="chip cond-chip" key={i}>
                    {conditionText(c)}
                  </span>
                ))}
              </div>
            </div>
          ))}
        </div>
      )}

      {working && (
        <RuleEditor
          rule={working.rule}
          isNew={working.isNew}
          onChange={(rule) => setWorking({ ...working, rule })}
          onSave={() => void save()}
          onCancel={() => setWorking(null)}
        />
      )}
      <ConfirmDialog
        open={pendingDelete !== null}
        message={t("rules.confirmDelete")}
        confirmLabel={t("rules.deleteRule")}
        cancelLabel={t("rules.cancel")}
        onConfirm={() => void confirmDelete()}
        onCancel={() => setPendingDelete(null)}
      />
    </div>
  );
}
