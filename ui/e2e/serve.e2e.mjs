// The front end in headless Chromium against the real native side:
//   node e2e/serve.e2e.mjs path/to/zentor-headless
// Starts `zentor-headless --serve 0` in a sandbox HOME, checks that nothing
// opens without the session token, loads the page from the session address,
// and checks that the page reaches the native side through the bridge: the
// first-run gate decides on the stored lists, a theme change is saved in the
// settings file, events arrive in order, errors come back as native texts, a
// reload at a route shows that route, and the page breaks no rule of its
// content security policy. Prints "N passed, N failed".
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { assert, headlessFromArgs, runSession } from "./harness.mjs";

const headless = headlessFromArgs("serve.e2e.mjs");

await runSession(headless, async ({ page, url, dataDir, check, problems }) => {
  assert(/^http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{32}$/.test(url), `unexpected address ${url}`);

  await check("without the session token the page and the commands are refused", async () => {
    const refused = await fetch(new URL("/", url));
    assert(refused.status === 403, `page status ${refused.status}`);
    const invoke = await fetch(new URL("/__zentor/invoke", url), {
      method: "POST",
      headers: { "Content-Type": "application/json", Origin: new URL(url).origin },
      body: JSON.stringify({ cmd: "list_servers", args: {} }),
    });
    assert(invoke.status === 403, `invoke status ${invoke.status}`);
  });

  await check("without servers or the first-run flag the wizard shows", async () => {
    await page.goto(url);
    await page.locator(".onboarding").waitFor({ timeout: 30_000 });
    assert((await page.locator(".browser-banner").count()) === 0, "the browser banner shows inside the bridge");
  });

  await check("with the flag the application shows and a theme change reaches config.json", async () => {
    await page.evaluate(() => localStorage.setItem("zentor_onboarding_done", "true"));
    await page.reload();
    await page.locator(".sidebar").waitFor();
    const button = page.locator(".theme-btn");
    await page.waitForFunction(() => document.querySelector(".theme-btn")?.getAttribute("title") === "Theme: system");
    await button.click();
    await page.waitForFunction(() => document.documentElement.classList.contains("light"));
    const file = join(dataDir, "config.json");
    const deadline = Date.now() + 10_000;
    while (Date.now() < deadline && !(existsSync(file) && readFileSync(file, "utf8").includes('"light"'))) {
      await new Promise((r) => setTimeout(r, 50));
    }
    const saved = JSON.parse(readFileSync(file, "utf8"));
    assert(saved.theme === "light", `saved theme ${saved.theme}`);
  });

  await check("commands answer with values and native error texts; events arrive in order", async () => {
    const result = await page.evaluate(async () => {
      const bridge = window.__ZENTOR_BRIDGE__;
      const events = [];
      const unlisten = bridge.listen("connection-state-changed", (p) => events.push(p));
      const version = await bridge.invoke("shell:app_version", {});
      const ports = await bridge.invoke("get_active_ports", {});
      let error = null;
      try {
        await bridge.invoke("Connect", {});
      } catch (e) {
        error = e;
      }
      await bridge.invoke("disconnect", {});
      const deadline = Date.now() + 10_000;
      while (events.length < 2 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
      unlisten();
      return { version, ports, error, events };
    });
    assert(result.version === "0.2.0", `version ${result.version}`);
    assert(result.ports.socks === 1080 && result.ports.http === 1081, JSON.stringify(result.ports));
    assert(result.error === "Command Connect not found", `error ${JSON.stringify(result.error)}`);
    assert(JSON.stringify(result.events) === '["Disconnecting","Disconnected"]', JSON.stringify(result.events));
    await page.waitForFunction(() => document.querySelector(".status-pill")?.getAttribute("data-state") === "Disconnected");
  });

  await check("a reload at a route shows that route", async () => {
    await page.goto(new URL("/servers", url).href);
    await page.locator(".nav-item.active").waitFor();
    const active = await page.locator(".nav-item.active").getAttribute("href");
    assert(active === "/servers", `active item ${active}`);
    const fonts = await page.evaluate(async () => {
      await document.fonts.ready;
      return document.fonts.check('13px "Inter Tight"');
    });
    assert(fonts, "the text face did not load");
  });

  await check("no page errors and no content security policy violations", async () => {
    assert(problems.length === 0, problems.join("\n"));
  });
});
