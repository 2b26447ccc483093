import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { DEFAULT_CONFIG, useConfigStore } from "../../stores/config";
import { useConnectionStore } from "../../stores/connection";
import { useNotificationStore } from "../../stores/notifications";
import { FakeBridge, flush } from "../../test/fixtures";
import type { PresetRuleset, RoutingMode, RoutingRule } from "../../types";
import { expectClass, expectDisabled } from "../testing";
import { RulesScreen } from "./RulesScreen";

const PRESETS: PresetRuleset[] = [
  {
    id: "block-ads",
    name: "Block ads",
    description: "Blocks ad networks",
    rules: [
      { id: "ads-1", name: "", action: "block", conditions: [{ type: "domain_keyword", value: "ads" }, { type: "domain_suffix", value: ".doubleclick.net" }] },
    ],
  },
  { id: "bypass-lan", name: "Bypass LAN", description: "Local networks direct", rules: [] },
];

const rule = (id: string, extra: Partial<RoutingRule> = {}): RoutingRule => ({
  id,
  name: `Rule ${id}`,
  enabled: true,
  action: "direct",
  conditions: [{ type: "domain_suffix", value: ".ru" }],
  ...extra,
});

function native(rules: RoutingRule[], extra: ConstructorParameters<typeof FakeBridge>[0] = {}) {
  const state = { rules: [...rules] };
  const bridge = new FakeBridge({
    list_routing_rules: () => [...state.rules],
    get_preset_rulesets: () => PRESETS,
    get_config: () => ({ ...DEFAULT_CONFIG, routing_mode: "rules" }),
    reload_config: () => null,
    add_routing_rule: ({ rule }) => {
      state.rules.push(rule as RoutingRule);
      return null;
    },
    update_routing_rule: ({ rule }) => {
      const r = rule as RoutingRule;
      state.rules = state.rules.map((x) => (x.id === r.id ? r : x));
      return null;
    },
    delete_routing_rule: ({ id }) => {
      state.rules = state.rules.filter((x) => x.id !== id);
      return null;
    },
    activate_preset: ({ presetId }) => {
      state.rules.push(rule(`${presetId}-x`, { preset_id: String(presetId) }));
      return null;
    },
    deactivate_preset: ({ presetId }) => {
      state.rules = state.rules.filter((x) => x.preset_id !== presetId);
      return null;
    },
    ...extra,
  }).install();
  return { bridge, state };
}

async function open(mode: RoutingMode = "rules", connected = false) {
  useConfigStore.setState({ config: { ...DEFAULT_CONFIG, routing_mode: mode } });
  if (connected) useConnectionStore.setState({ connectionState: "Connected" });
  render(<RulesScreen />);
  await act(flush);
}

const press = async (el: HTMLElement) => {
  fireEvent.click(el);
  await act(flush);
};
const card = (id: string) => within(screen.getByTestId(`rule-${id}`));
const preset = (id: string) => within(screen.getByTestId(`preset-${id}`));
const notes = () => useNotificationStore.getState().notifications.map((n) => [n.severity, n.message]);
const sent = (bridge: FakeBridge) => bridge.calls.filter((c) => !["list_routing_rules", "get_preset_rulesets"].includes(c.name));

describe("rules screen", () => {
  it("without rules says so and still lists the presets", async () => {
    native([]);
    await open();
    screen.getByText("No rules configured. Add a rule or apply a preset.");
    screen.getByText("Presets");
    preset("block-ads").getByText("Blocks ad networks");
  });

  it("a preset is active when any rule carries its id, even a disabled one; its tooltip lists its rules", async () => {
    native([rule("p", { name: "", enabled: false, preset_id: "block-ads" })]);
    await open();
    expect(preset("block-ads").getByRole("switch").getAttribute("aria-checked")).toBe("true");
    expectClass(screen.getByTestId("preset-block-ads"), "active");
    expect(preset("bypass-lan").getByRole("switch").getAttribute("aria-checked")).toBe("false");
    expect(preset("block-ads").getByRole("tooltip").textContent).toBe(
      "Preset rules:ads-1 Block domain_keyword: ads, domain_suffix: .doubleclick.net",
    );
    card("p").getByText("p");
    card("p").getByText("Preset — Block ads");
    expect(card("p").queryByRole("button", { name: "Edit Rule" })).toBeNull();
    expect(card("p").queryByRole("button", { name: "Delete Rule" })).toBeNull();
  });

  it("names the preset by its id in the badge when no preset has it", async () => {
    native([rule("p", { preset_id: "gone" })]);
    await open();
    card("p").getByText("Preset — gone");
  });

  it("shows action tags, condition chips, and disabled rules dimmed", async () => {
    native([
      rule("a", { action: "proxy", conditions: [{ type: "ip_cidr", value: "10.0.0.0/8" }, { type: "domain_exact", value: "x.com" }] }),
      rule("b", { action: "weird" as RoutingRule["action"], enabled: false }),
    ]);
    await open();
    expectClass(card("a").getByText("Proxy"), "action-proxy");
    card("a").getByText("ip_cidr: 10.0.0.0/8");
    card("a").getByText("domain_exact: x.com");
    expect(card("b").getByText("weird").className).toBe("action-tag");
    expectClass(screen.getByTestId("rule-b"), "off");
  });

  it("outside rules mode every switch is disabled, but adding, editing and deleting work", async () => {
    native([rule("a")]);
    await open("global");
    for (const s of screen.getAllByRole("switch")) expectDisabled(s);
    expectDisabled(screen.getByRole("button", { name: "Add Rule" }), false);
    expectDisabled(card("a").getByRole("button", { name: "Edit Rule" }), false);
    expectDisabled(card("a").getByRole("button", { name: "Delete Rule" }), false);
  });

  it("a new rule is checked, saved disabled with its values as typed, and reloads nothing", async () => {
    const { bridge } = native([]);
    await open("rules", true);
    await press(screen.getByRole("button", { name: "Add Rule" }));
    const editor = within(screen.getByRole("dialog", { name: "Add Rule" }));
    fireEvent.change(editor.getByLabelText("Rule Name"), { target: { value: "Work" } });
    await press(editor.getByRole("button", { name: "Save" }));
    expect(notes()).toEqual([["warning", "Rule must have at least one condition"]]);
    fireEvent.change(editor.getByLabelText("Conditions 1"), { target: { value: "   " } });
    await press(editor.getByRole("button", { name: "Save" }));
    expect(sent(bridge)).toEqual([]);
    screen.getByRole("dialog");

    fireEvent.click(editor.getByRole("button", { name: "Action" }));
    fireEvent.click(editor.getByRole("option", { name: "Block" }));
    fireEvent.change(editor.getByLabelText("Conditions 1"), { target: { value: " .corp.example " } });
    await press(editor.getByRole("button", { name: "Save" }));

    const [call] = sent(bridge);
    expect(call.name).toBe("add_routing_rule");
    const saved = call.args.rule as RoutingRule;
    expect(saved.id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(saved).toEqual({
      id: saved.id,
      name: "Work",
      enabled: false,
      action: "block",
      conditions: [{ type: "domain_suffix", value: " .corp.example " }],
    });
    expect(sent(bridge)).toHaveLength(1);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(notes()).toContainEqual(["info", "Rule saved"]);
    screen.getByText("Work");
  });

  it("editing keeps a value across a type change, guards the last condition and reloads when connected", async () => {
    const { bridge } = native([rule("a")]);
    await open("rules", true);
    await press(card("a").getByRole("button", { name: "Edit Rule" }));
    const editor = within(screen.getByRole("dialog", { name: "Edit Rule" }));
    expectDisabled(editor.getByRole("button", { name: "Remove" }));
    fireEvent.click(editor.getByRole("button", { name: /^Domain Suffix/ }));
    fireEvent.click(editor.getByRole("option", { name: "Domain Keyword" }));
    expect((editor.getByLabelText("Conditions 1") as HTMLInputElement).value).toBe(".ru");
    fireEvent.click(editor.getByRole("button", { name: "+ Add Condition" }));
    fireEvent.change(editor.getByLabelText("Conditions 2"), { target: { value: "1.2.3.0/24" } });
    fireEvent.click(within(screen.getByTestId("condition-0")).getByRole("button", { name: "Remove" }));
    expectDisabled(editor.getByRole("button", { name: "Remove" }));
    await press(editor.getByRole("button", { name: "Save" }));
    expect(sent(bridge)).toEqual([
      {
        name: "update_routing_rule",
        args: { rule: { ...rule("a"), conditions: [{ type: "domain_suffix", value: "1.2.3.0/24" }] } },
      },
      { name: "reload_config", args: {} },
    ]);
  });

  it("cancel, ✕ and Escape discard the working copy", async () => {
    const { bridge } = native([rule("a")]);
    await open();
    for (const close of ["Cancel", "Close", "Escape"]) {
      await press(card("a").getByRole("button", { name: "Edit Rule" }));
      fireEvent.change(screen.getByLabelText("Rule Name"), { target: { value: "Changed" } });
      if (close === "Escape") fireEvent.keyDown(screen.getByLabelText("Rule Name"), { key: "Escape" });
      else await press(within(screen.getByRole("dialog")).getByRole("button", { name: close }));
      expect(screen.queryByRole("dialog")).toBeNull();
    }
    card("a").getByText("Rule a");
    expect(sent(bridge)).toEqual([]);
  });

  it("a failed save keeps the editor open and says nothing", async () => {
    const { bridge } = native([rule("a")], {
      update_routing_rule: () => {
        throw "Rule 'a' not found";
      },
    });
    await open("rules", true);
    await press(card("a").getByRole("button", { name: "Edit Rule" }));
    await press(screen.getByRole("button", { name: "Save" }));
    screen.getByRole("dialog", { name: "Edit Rule" });
    expect(notes()).toEqual([]);
    expect(sent(bridge).map((c) => c.name)).toEqual(["update_routing_rule"]);
  });

  it.each([
    ["an enabled rule reloads the engine", true, ["delete_routing_rule", "reload_config"]],
    ["a disabled rule does not", false, ["delete_routing_rule"]],
  ])("deleting %s while connected", async (_, enabled, calls) => {
    const { bridge } = native([rule("r-9", { name: "", enabled })]);
    await open("rules", true);
    await press(card("r-9").getByRole("button", { name: "Delete Rule" }));
    const dialog = within(screen.getByRole("dialog"));
    dialog.getByText("Delete this rule?");
    dialog.getByRole("button", { name: "Cancel" });
    await press(dialog.getByRole("button", { name: "Delete Rule" }));
    expect(sent(bridge).map((c) => c.name)).toEqual(calls);
    expect(notes()[0]).toEqual(["info", 'Rule "r-9" deleted']);
    screen.getByText("No rules configured. Add a rule or apply a preset.");
  });

  it("a rule switch inverts it, says so and reloads when connected", async () => {
    const { bridge } = native([rule("a", { enabled: false })]);
    await open("rules", true);
    await press(card("a").getByRole("switch"));
    expect(sent(bridge)).toEqual([
      { name: "update_routing_rule", args: { rule: rule("a", { enabled: true }) } },
      { name: "reload_config", args: {} },
    ]);
    expect(notes()[0]).toEqual(["info", "Rule Rule a Enabled"]);
    expect(card("a").getByRole("switch").getAttribute("aria-checked")).toBe("true");
  });

  it("switching a preset on activates it and reloads the settings; off deactivates it", async () => {
    const { bridge } = native([]);
    await open("rules", true);
    await press(preset("block-ads").getByRole("switch"));
    expect(sent(bridge).map((c) => c.name)).toEqual(["activate_preset", "get_config", "reload_config"]);
    expect(sent(bridge)[0].args).toEqual({ presetId: "block-ads" });
    expect(notes()).toContainEqual(["info", 'Preset "Block ads" enabled']);
    expect(preset("block-ads").getByRole("switch").getAttribute("aria-checked")).toBe("true");

    bridge.calls.length = 0;
    await press(preset("block-ads").getByRole("switch"));
    expect(sent(bridge).map((c) => c.name)).toEqual(["deactivate_preset", "reload_config"]);
    expect(notes()).toContainEqual(["info", 'Preset "Block ads" disabled']);
    expect(preset("block-ads").getByRole("switch").getAttribute("aria-checked")).toBe("false");
  });
});
