// The rules, settings, logs and about pages in headless Chromium against the
// real native side:
//   node e2e/screens.e2e.mjs path/to/zentor-headless
// Starts `zentor-headless --serve 0` in a sandbox HOME and works each page the
// way a user does, checking what reaches the store files and what the page
// shows back: settings saved at once (port, routing mode, language), a preset
// switched on and off, a rule added disabled and deleted, a diagnostics report
// written and named, the activity log cleared, the version and build date;
// then, connected, the connection's log entries, a preset that reloads the
// engine with its rules, and a port change that runs the engine again on the
// new port.
// Prints "N passed, N failed".
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { assert, headlessFromArgs, runSession } from "./harness.mjs";

const headless = headlessFromArgs("screens.e2e.mjs");
// A generous deadline for each wait: a loaded machine may take seconds to load a page.
const WAIT_MS = 60_000;

await runSession(headless, async ({ page, url, dataDir, check, problems }) => {
  page.setDefaultTimeout(WAIT_MS);

  function readStore(name) {
    const file = join(dataDir, name);
    return existsSync(file) ? JSON.parse(readFileSync(file, "utf8")) : null;
  }

  // Waits until the store file satisfies the predicate; fails with its last content.
  async function storeHolds(name, predicate, what) {
    const deadline = Date.now() + WAIT_MS;
    let doc = null;
    while (Date.now() < deadline) {
      try {
        doc = readStore(name);
        if (doc !== null && predicate(doc)) return doc;
      } catch {
        // A file caught between writes is read again.
      }
      await new Promise((r) => setTimeout(r, 50));
    }
    throw new Error(`${name} never held ${what}: ${JSON.stringify(doc)}`);
  }

  const toast = (text) => page.locator(".toast-message", { hasText: text });
  const go = async (label) => {
    await page.locator(".nav-item", { hasText: label }).click();
  };
  // The drop-down of a settings row, by the row's label.
  const choose = async (rowLabel, option) => {
    await page.locator(".settings-row", { hasText: rowLabel }).locator(".select-button").click();
    await page.getByRole("option", { name: option, exact: true }).click();
  };

  await page.goto(url);
  await page.evaluate(() => localStorage.setItem("zentor_onboarding_done", "true"));
  await page.goto(new URL("/settings", url).href);
  await page.getByRole("heading", { name: "Settings", exact: true }).waitFor();
  // The settings the page loaded at start must be in before the first edit.
  await page.waitForLoadState("networkidle");

  await check("settings: a port is saved as typed; an edit out of range shows the stored one again", async () => {
    const port = page.locator("#proxy-port");
    await port.fill("2080");
    await storeHolds("config.json", (c) => c.proxy_port === 2080, "proxy_port 2080");
    await port.fill("80");
    await page.waitForFunction(() => document.querySelector("#proxy-port")?.value === "2080");
    assert(readStore("config.json").proxy_port === 2080, "an out-of-range port was saved");
  });

  await check("settings: the routing mode is saved and announced", async () => {
    await choose("Routing Mode", "Rules (route by conditions)");
    await storeHolds("config.json", (c) => c.routing_mode === "rules", 'routing_mode "rules"');
    await toast("Routing mode set to Rules (route by conditions)").waitFor();
    assert(readStore("config.json").proxy_port === 2080, "a later save put back an older port");
  });

  await check("settings: another language relabels the page at once and is saved", async () => {
    await choose("Language", "Deutsch");
    await storeHolds("config.json", (c) => c.language === "de", 'language "de"');
    await page.waitForFunction(() => document.querySelector(".page-title")?.textContent !== "Settings");
    await page.locator(".select-button", { hasText: "Deutsch" }).click();
    await page.getByRole("option", { name: "English", exact: true }).click();
    await page.getByRole("heading", { name: "Settings", exact: true }).waitFor();
    await storeHolds("config.json", (c) => c.language === "en", 'language "en"');
  });

  await check("rules: a preset switched on stores its rules with the badge; off removes them", async () => {
    await go("Rules");
    const card = page.locator(".preset-card").first();
    const name = (await card.locator(".preset-name").textContent()).trim();
    const presetSwitch = card.getByRole("switch");
    assert(!(await presetSwitch.isDisabled()), "the preset switch is disabled in rules mode");
    await presetSwitch.click();
    await toast(`Preset "${name}" enabled`).waitFor();
    const routing = await storeHolds("routing.json", (r) => JSON.stringify(r).includes('"preset_id"'), "preset rules");
    await page.locator(".rule-card", { hasText: `Preset — ${name}` }).first().waitFor();
    assert(
      (await page.locator(".rule-card", { hasText: `Preset — ${name}` }).getByRole("button", { name: "Edit Rule" }).count()) === 0,
      "a preset rule offers Edit",
    );
    assert(routing !== null, "no routing.json");
    await presetSwitch.click();
    await toast(`Preset "${name}" disabled`).waitFor();
    await storeHolds("routing.json", (r) => !JSON.stringify(r).includes('"preset_id"'), "no preset rules");
    await page.getByText("No rules configured. Add a rule or apply a preset.").waitFor();
  });

  await check("rules: a new rule is saved disabled with its values as typed, then deleted", async () => {
    await page.getByRole("button", { name: "Add Rule" }).click();
    const editor = page.getByRole("dialog", { name: "Add Rule" });
    await editor.locator("#rule-name").fill("Work");
    await editor.getByRole("button", { name: "Save" }).click();
    await toast("Rule must have at least one condition").waitFor();
    await editor.locator('input[placeholder^="."]').fill(" .corp.example ");
    await editor.getByRole("button", { name: "Save" }).click();
    await editor.waitFor({ state: "detached" });
    const routing = await storeHolds("routing.json", (r) => JSON.stringify(r).includes('"Work"'), "the rule Work");
    const saved = JSON.stringify(routing);
    assert(saved.includes('" .corp.example "'), `the value was not kept as typed: ${saved}`);
    assert(/"name":"Work","enabled":false/.test(saved), `the new rule is not disabled: ${saved}`);

    const card = page.locator(".rule-card", { hasText: "Work" });
    await card.getByRole("button", { name: "Delete Rule" }).click();
    await page.getByRole("dialog").getByRole("button", { name: "Delete Rule" }).click();
    await toast('Rule "Work" deleted').waitFor();
    await storeHolds("routing.json", (r) => !JSON.stringify(r).includes('"Work"'), "no rule Work");
  });

  await check("logs: diagnostics name the report they wrote; clear empties the log", async () => {
    await go("Logs");
    await page.getByRole("heading", { name: "Traffic Statistics" }).waitFor();
    await page.getByText("↑ 0 B").waitFor();
    await page.getByRole("button", { name: "Run Diagnostics" }).click();
    const done = toast("Diagnostics saved to:");
    await done.waitFor();
    const path = (await done.textContent()).replace("Diagnostics saved to:", "").trim();
    assert(path.startsWith(join(dataDir, "diagnostics")) && existsSync(path), `no report at ${path}`);
    await page.getByRole("button", { name: "Clear", exact: true }).click();
    await page.getByRole("dialog").getByText("Clear all logs?").waitFor();
    await page.getByRole("dialog").getByRole("button", { name: "Clear", exact: true }).click();
    await page.getByText("No logs yet").waitFor();
    const logs = readStore("logs.json");
    assert(logs === null || JSON.stringify(logs).includes("[]"), `logs.json after clear: ${JSON.stringify(logs)}`);
  });

  await check("about: the version and the build date", async () => {
    await go("About");
    await page.getByRole("heading", { name: "About Zentor" }).waitFor();
    await page.waitForFunction(() => /Version:\s*\d+\.\d+\.\d+\s*\(\d{4}-\d{2}-\d{2}\)$/.test(
      document.querySelector(".about-version")?.textContent?.trim() ?? "",
    ));
  });

  // The checks below run with a connection up, to a server on a closed loopback port.
  const invoke = (name, args = {}) => page.evaluate(([n, a]) => window.__ZENTOR_BRIDGE__.invoke(n, a), [name, args]);
  const state = () => page.locator(".status-pill").getAttribute("data-state");
  const reachState = (wanted) =>
    page.waitForFunction((w) => document.querySelector(".status-pill")?.getAttribute("data-state") === w, wanted, {
      timeout: 30_000,
    });
  try {
    await check("connected: the log shows the connection's entries", async () => {
      // A new user's settings have TUN mode on, and a TUN connect adds a network
      // device in the browser's namespace, which makes Chromium fail whatever
      // request is in flight at that moment (ERR_NETWORK_CHANGED). These checks
      // are about the system-proxy connection, so TUN mode goes off first.
      await go("Settings");
      await page.getByRole("switch", { name: "TUN Mode (capture all traffic)" }).click();
      await storeHolds("config.json", (c) => c.tun_mode === false, "tun_mode false");
      const server = await invoke("add_server_manual", {
        vlessLink: "vless://0b5f4a3e-1a2b-4c3d-8e9f-0123456789ab@127.0.0.1:1?security=none#Loopback",
      });
      await go("Servers");
      await page.getByTestId(`row-${server.id}`).getByRole("button", { name: "Connect", exact: true }).click();
      await reachState("Connected");
      await go("Logs");
      await page.locator(".log-row").first().waitFor();
    });

    await check("connected: a preset switched on reloads the engine with its rules", async () => {
      const [preset] = await invoke("get_preset_rulesets");
      const value = preset.rules[0].conditions[0].value.replace(/^\./, "");
      await go("Rules");
      await page.locator(".preset-card", { hasText: preset.name }).getByRole("switch").click();
      await toast(`Preset "${preset.name}" enabled`).waitFor();
      await toast("Configuration reloaded successfully.").waitFor();
      const engine = readFileSync(join(dataDir, "sing-box-config.json"), "utf8");
      assert(engine.includes(value), `the engine's configuration lacks ${value}`);
      await page.locator(".preset-card", { hasText: preset.name }).getByRole("switch").click();
      await toast(`Preset "${preset.name}" disabled`).waitFor();
    });

    await check("settings: a port change while connected runs the engine again on the new port", async () => {
      await go("Settings");
      await page.locator("#proxy-port").fill("2090");
      await storeHolds("config.json", (c) => c.proxy_port === 2090, "proxy_port 2090");
      const deadline = Date.now() + 30_000;
      let ports = null;
      while (Date.now() < deadline) {
        ports = await invoke("get_active_ports");
        if (ports.socks === 2090 && (await state()) === "Connected") break;
        await new Promise((r) => setTimeout(r, 100));
      }
      assert(ports?.socks === 2090, `the engine did not move to the new port: ${JSON.stringify(ports)}`);
      assert((await state()) === "Connected", `state after the reconnect: ${await state()}`);
    });
  } finally {
    await invoke("disconnect").catch(() => {});
  }
  await reachState("Disconnected");

  await check("no page errors and no content security policy violations", async () => {
    assert(problems.length === 0, problems.join("\n"));
  });
});
