import { useTranslation } from "react-i18next";
import { Button } from "../../components/Button";
import { FormDialog } from "../FormDialog";
import { SelectMenu } from "../../components/SelectMenu";
import type { ConditionType, RoutingRule, RuleAction, RuleCondition } from "../../types";
import { ACTIONS, actionTag, CONDITION_TYPES, emptyCondition, typeLabel } from "./rules";

export interface RuleEditorProps {
  rule: RoutingRule;
  isNew: boolean;
  onChange(rule: RoutingRule): void;
  onSave(): void;
  onCancel(): void;
}

// The modal that edits a working copy of a rule; the owner holds the copy.
export function RuleEditor({ rule, isNew, onChange, onSave, onCancel }: RuleEditorProps) {
  const { t } = useTranslation();
  const setCondition = (i: number, change: Partial<RuleCondition>) =>
    onChange({ ...rule, conditions: rule.conditions.map((c, j) => (j === i ? { ...c, ...change } : c)) });
  const title = isNew ? t("rules.addRule") : t("rules.editRule");

  return (
    <FormDialog title={title} className="rule-editor" onClose={onCancel} onSubmit={onSave}>

      <label className="field-label" htmlFor="rule-name">
        {t("rules.ruleName")}
      </label>
      <input id="rule-name" className="field-input" value={rule.name} onChange={(e) => onChange({ ...rule, name: e.target.value })} />

      <div className="field-label">{t("rules.action")}</div>
      <SelectMenu<RuleAction>
        label={t("rules.action")}
        value={rule.action}
        onChange={(action) => onChange({ ...rule, action })}
        options={ACTIONS.map((a) => ({ value: a, label: actionTag(a, t).label }))}
      />

      <div className="field-label">{t("rules.conditions")}</div>
      {rule.conditions.map((c, i) => (
        <div className="condition-row" key={i} data-testid={`condition-${i}`}>
          <SelectMenu<ConditionType>
            value={c.type}
            onChange={(type) => setCondition(i, { type })}
            options={CONDITION_TYPES.map((type) => ({ value: type, label: typeLabel(type, t) }))}
          />
          <input
            className="field-input mono"
            value={c.value}
            placeholder=".example.com"
            aria-label={`${t("rules.conditions")} ${i + 1}`}
            onChange={(e) => setCondition(i, { value: e.target.value })}
          />
          <Button
            size="small"
            label={t("rules.removeCondition")}
            disabled={rule.conditions.length <= 1}
            onClick={() => onChange({ ...rule, conditions: rule.conditions.filter((_, j) => j !== i) })}
          />
        </div>
      ))}
      <div>
        <Button
          size="small"
          label={`+ ${t("rules.addCondition")}`}
          onClick={() => onChange({ ...rule, conditions: [...rule.conditions, emptyCondition()] })}
        />
      </div>

      <div className="modal-actions">
        <Button variant="secondary" label={t("rules.cancel")} onClick={onCancel} />
        <Button type="submit" variant="primary" label={t("rules.save")} />
      </div>
    </FormDialog>
  );
}
