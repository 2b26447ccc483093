// The front end as a user meets it, in headless Chromium against the real
// native side:
//   node e2e/access.e2e.mjs path/to/zentor-headless
// A server whose latency test failed is still connected from its row; a double
// click on Connect connects once (no Disconnected between, no error in the
// activity log); every dialog opens with focus inside, keeps Tab inside, closes
// on Escape and gives focus back to the control that opened it; the Add Server
// dialog takes a hysteria2:// link on Ctrl+Enter and refuses port 0; the
// layout keeps the rule editor's Remove inside the dialog, a toast off the
// header's buttons and the servers toolbar in view; and an accessibility audit
// (axe-core) of every screen in both themes finds nothing serious or critical
// (colour contrast aside: the palette is fixed by design).
// Prints "N passed, N failed".
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { assert, headlessFromArgs, runSession } from "./harness.mjs";

const headless = headlessFromArgs("access.e2e.mjs");
const WAIT_MS = 60_000;
const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
const LOOPBACK_LINK = "vless://0b5f4a3e-1a2b-4c3d-8e9f-0123456789ab@127.0.0.1:1?security=none#Loopback";
const SCREENS = ["/", "/servers", "/subscriptions", "/rules", "/logs", "/settings", "/about"];

await runSession(headless, async ({ page, url, check, problems }) => {
  page.setDefaultTimeout(WAIT_MS);
  const invoke = (name, args = {}) => page.evaluate(([n, a]) => window.__ZENTOR_BRIDGE__.invoke(n, a), [name, args]);
  const go = (label) => page.locator(".nav-item", { hasText: label }).click();
  const reachState = (wanted) =>
    page.waitForFunction((w) => document.querySelector(".status-pill")?.getAttribute("data-state") === w, wanted, {
      timeout: WAIT_MS,
    });
  // The accessible name of the focused element, or its text.
  const focused = () =>
    page.evaluate(() => {
      const el = document.activeElement;
      return el ? el.getAttribute("aria-label") ?? el.textContent?.trim() ?? el.tagName : null;
    });
  const focusInDialog = () => page.evaluate(() => Boolean(document.activeElement?.closest('[role="dialog"]')));

  await page.goto(url);
  await page.evaluate(() => localStorage.setItem("zentor_onboarding_done", "true"));
  // TUN mode off: a TUN connect adds a network device in the browser's
  // namespace, which fails Chromium's requests in flight (see screens.e2e.mjs).
  const config = await invoke("get_config");
  await invoke("update_config", { config: { ...config, tun_mode: false } });
  const server = await invoke("add_server_manual", { vlessLink: LOOPBACK_LINK });
  await page.goto(new URL("/servers", url).href);
  const row = page.getByTestId(`row-${server.id}`);
  await row.waitFor();
  await page.waitForLoadState("networkidle");

  await check("a server whose latency test failed is still connected from its row", async () => {
    await row.getByRole("button", { name: "Test", exact: true }).click();
    await row.getByRole("button", { name: "Test", exact: true }).waitFor();
    // A failed test reloads nothing: the screen shows the stored status when it opens.
    await go("Main");
    await go("Servers");
    await row.locator(".status-dot.unavailable").waitFor();
    await row.getByRole("button", { name: "Connect", exact: true }).click();
    await reachState("Connected");
    await invoke("disconnect");
    await reachState("Disconnected");
  });

  await check("a double click on Connect connects once: no Disconnected between, no error record", async () => {
    await invoke("clear_logs");
    await page.evaluate(() => {
      window.__states = [];
      window.__ZENTOR_BRIDGE__.listen("connection-state-changed", (p) => window.__states.push(p));
    });
    // The server connected above is the shown one: the power button acts on it.
    await go("Main");
    await page.locator("button.power").dblclick();
    await reachState("Connected");
    const states = await page.evaluate(() => window.__states);
    assert(JSON.stringify(states) === '["Connecting","Connected"]', `states ${JSON.stringify(states)}`);
    const errors = (await invoke("get_logs")).filter((e) => e.level === "error");
    assert(errors.length === 0, `error records: ${JSON.stringify(errors)}`);
    await invoke("disconnect");
    await reachState("Disconnected");
  });

  // Opens a dialog from the keyboard, walks Tab and Shift+Tab round it, and
  // closes it with Escape; focus must come back to the opener.
  async function keyboardRound(opener, name) {
    await opener.focus();
    const openerName = await focused();
    await page.keyboard.press("Enter");
    const dialog = page.getByRole("dialog");
    await dialog.waitFor();
    assert(await focusInDialog(), `${name}: focus stayed behind the dialog on ${await focused()}`);
    for (let i = 0; i < 12; i++) {
      await page.keyboard.press(i % 3 === 2 ? "Shift+Tab" : "Tab");
      assert(await focusInDialog(), `${name}: Tab left the dialog for ${await focused()}`);
    }
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    const back = await focused();
    assert(back === openerName, `${name}: focus went to ${back}, not back to ${openerName}`);
  }

  await check("dialogs: focus inside, Tab kept inside, Escape closes, focus back on the opener", async () => {
    await go("Servers");
    await keyboardRound(page.getByRole("button", { name: "+ Add Server" }), "Add Server");
    await keyboardRound(row.getByRole("button", { name: "Delete", exact: true }), "delete confirmation");
    await go("Subscriptions");
    await keyboardRound(page.getByRole("button", { name: "+ Add", exact: true }), "Add Subscription");
    await go("Rules");
    await keyboardRound(page.getByRole("button", { name: "Add Rule", exact: true }), "Add Rule");
  });

  await check("Add Rule: Enter in the name field submits; Remove stays inside the dialog", async () => {
    await page.getByRole("button", { name: "Add Rule", exact: true }).click();
    const editor = page.getByRole("dialog", { name: "Add Rule" });
    await editor.locator("#rule-name").fill("A rule with a long enough name");
    await editor.getByRole("button", { name: "+ Add Condition" }).click();
    await editor.locator("#rule-name").press("Enter");
    await page.locator(".toast-message", { hasText: "Rule must have at least one condition" }).waitFor();
    const box = await editor.boundingBox();
    for (const remove of await editor.getByRole("button", { name: "Remove" }).all()) {
      const b = await remove.boundingBox();
      assert(b.x + b.width <= box.x + box.width, `Remove ends at ${b.x + b.width}, the dialog at ${box.x + box.width}`);
    }
    await page.keyboard.press("Escape");
    await editor.waitFor({ state: "detached" });
  });

  await check("Add Server: a hysteria2:// link is taken on Ctrl+Enter; port 0 is refused", async () => {
    await go("Servers");
    await page.getByRole("button", { name: "+ Add Server" }).click();
    const dialog = page.getByRole("dialog", { name: "Add Server" });
    const field = dialog.getByLabel("Server Link");
    await field.fill("vless://0b5f4a3e-1a2b-4c3d-8e9f-0123456789ab@127.0.0.1:0#Zero");
    await field.press("Control+Enter");
    await dialog.getByText("invalid port number").waitFor();
    await field.fill("hysteria2://secret@127.0.0.1:8443#Hy2");
    await field.press("Control+Enter");
    await dialog.waitFor({ state: "detached" });
    await page.locator(".server-row", { hasText: "Hy2" }).waitFor();
    const stored = (await invoke("list_servers")).map((s) => `${s.name}:${s.port}`);
    assert(stored.includes("Hy2:8443") && !stored.some((s) => s.endsWith(":0")), `servers ${stored}`);
  });

  await check("a toast wraps its text and leaves the header's buttons free", async () => {
    await go("Logs");
    await page.getByRole("button", { name: "Run Diagnostics" }).click();
    const toast = page.locator(".toast", { hasText: "Diagnostics saved to:" });
    await toast.waitFor();
    await page.waitForFunction(() => [...document.querySelectorAll(".toast")].every((t) => t.getAnimations().length === 0));
    const t = await toast.boundingBox();
    const viewport = page.viewportSize();
    assert(t.x + t.width <= viewport.width, `the toast ends at ${t.x + t.width} of ${viewport.width}`);
    const message = toast.locator(".toast-message");
    assert(await message.evaluate((m) => m.scrollWidth <= m.clientWidth), "the toast's text runs past its edge");
    for (const button of await page.locator(".screen-header button").all()) {
      const b = await button.boundingBox();
      const apart = b.x + b.width <= t.x || t.x + t.width <= b.x || b.y + b.height <= t.y || t.y + t.height <= b.y;
      assert(apart, `the toast covers ${await button.textContent()}`);
    }
  });

  await check("the servers toolbar stays in view while the list scrolls", async () => {
    for (let i = 2; i < 42; i++) {
      await invoke("add_server_manual", { vlessLink: `trojan://pw@127.0.0.${i}:443#Filler-${i}` });
    }
    const total = (await invoke("list_servers")).length;
    await go("Servers");
    await page.locator(".list-footer", { hasText: `of ${total} servers` }).waitFor();
    await page.locator(".page").evaluate((p) => p.scrollTo(0, p.scrollHeight));
    await page.waitForFunction(() => document.querySelector(".page").scrollTop > 500);
    const view = await page.locator(".page").boundingBox();
    const bar = await page.locator(".toolbar").boundingBox();
    assert(bar.y >= view.y - 1 && bar.y + bar.height <= view.y + view.height, `toolbar at ${bar.y}, view at ${view.y}`);
    const search = await page.getByPlaceholder("Search servers...").boundingBox();
    const hit = await page.evaluate(([x, y]) => document.elementFromPoint(x, y)?.className, [search.x + 5, search.y + 5]);
    assert(String(hit).includes("search"), `the search field is covered by ${hit}`);
  });

  await check("accessibility: every screen in both themes, nothing serious or critical", async () => {
    const found = [];
    for (const theme of ["dark", "light"]) {
      const current = await invoke("get_config");
      await invoke("update_config", { config: { ...current, theme } });
      for (const path of SCREENS) {
        await page.goto(new URL(path, url).href);
        await page.locator(".sidebar").waitFor();
        await page.waitForLoadState("networkidle");
        const light = await page.evaluate(() => document.documentElement.classList.contains("light"));
        assert(light === (theme === "light"), `${path}: the ${theme} theme did not apply`);
        await page.evaluate(`${axeSource}\n;0`);
        const violations = await page.evaluate(async () => {
          const result = await window.axe.run(document, { rules: { "color-contrast": { enabled: false } } });
          return result.violations
            .filter((v) => v.impact === "serious" || v.impact === "critical")
            .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
        });
        for (const v of violations) found.push(`${theme} ${path}: ${v}`);
      }
    }
    assert(found.length === 0, found.join("\n"));
  });

  await check("no page errors and no content security policy violations", async () => {
    assert(problems.length === 0, problems.join("\n"));
  });
});
