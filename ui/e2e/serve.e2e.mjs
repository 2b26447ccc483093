// The front end in headless Chromium against the real native side:
//   node e2e/serve.e2e.mjs path/to/zentor-headless
// Starts `zentor-headless --serve 0` in a sandbox HOME, checks that no command
// runs without the session token, loads the page from the session address,
// and checks that the page reaches the native side through the bridge: the
// token leaves the address bar and survives a reload, the first-run gate
// decides on the stored lists, a theme change is saved in the settings file,
// events arrive in order, errors come back as native texts, a reload at a route
// shows that route, and the page breaks no rule of its content security policy.
// Then: a page of another server on another loopback port, in the same
// browser, never receives the token and can neither invoke nor follow events;
// a new tab on the bare address is sent to the page naming the address to
// open; a page holding a token the program no longer takes says its session
// has ended. Prints "N passed, N failed".
import { existsSync, readFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { assert, headlessFromArgs, runSession } from "./harness.mjs";

const headless = headlessFromArgs("serve.e2e.mjs");

await runSession(headless, async ({ page, context, url, dataDir, check, problems }) => {
  assert(/^http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{32}$/.test(url), `unexpected address ${url}`);
  const origin = new URL(url).origin;
  const token = new URL(url).searchParams.get("token");

  await check("without the session token no command runs and no event stream opens", async () => {
    const invoke = await fetch(new URL("/__zentor/invoke", url), {
      method: "POST",
      headers: { "Content-Type": "application/json", Origin: origin, Cookie: `zentor_session=${token}` },
      body: JSON.stringify({ cmd: "list_servers", args: {} }),
    });
    assert(invoke.status === 403, `invoke status ${invoke.status}`);
    const events = await fetch(new URL("/__zentor/events", url));
    assert(events.status === 403, `event stream status ${events.status}`);
  });

  await check("without servers or the first-run flag the wizard shows; the token leaves the address bar", async () => {
    await page.goto(url);
    await page.locator(".onboarding").waitFor({ timeout: 30_000 });
    assert((await page.locator(".browser-banner").count()) === 0, "the browser banner shows inside the bridge");
    assert(page.url() === `${origin}/`, `address ${page.url()}`);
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

  await check("the page keeps working through a reload", async () => {
    await page.reload();
    await page.locator(".sidebar").waitFor();
    const ports = await page.evaluate(() => window.__ZENTOR_BRIDGE__.invoke("get_active_ports", {}));
    assert(ports.socks === 1080, JSON.stringify(ports));
    assert(!page.url().includes("token"), `address ${page.url()}`);
  });

  await check("no page errors and no content security policy violations", async () => {
    assert(problems.length === 0, problems.join("\n"));
  });

  await check("a page on another loopback port gets no token and can neither invoke nor follow events", async () => {
    const seen = [];
    const other = createServer((req, res) => {
      seen.push(`${req.method} ${req.url} ${JSON.stringify(req.headers)}`);
      res.writeHead(200, { "Content-Type": "text/html" });
      res.end("<!doctype html><title>other</title><p>another server</p>");
    });
    await new Promise((resolve) => other.listen(0, "127.0.0.1", resolve));
    const foreign = await context.newPage();
    try {
      await foreign.goto(`http://127.0.0.1:${other.address().port}/`);
      const tried = await foreign.evaluate(async (target) => {
        const attempt = async (path, init) => {
          try {
            const response = await fetch(target + path, init);
            return `read ${response.status}: ${(await response.text()).slice(0, 40)}`;
          } catch (err) {
            return `refused (${err.name})`;
          }
        };
        return {
          events: await attempt("/__zentor/events", {}),
          invoke: await attempt("/__zentor/invoke", {
            method: "POST",
            headers: { "Content-Type": "application/json" },
            body: JSON.stringify({ cmd: "list_servers", args: {} }),
          }),
          storage: JSON.stringify([document.cookie, { ...sessionStorage }, { ...localStorage }]),
        };
      }, origin);
      assert(tried.events.startsWith("refused"), `event stream: ${tried.events}`);
      assert(tried.invoke.startsWith("refused"), `invoke: ${tried.invoke}`);
      assert(!tried.storage.includes(token), `the other page holds the token: ${tried.storage}`);
      assert(seen.length > 0 && seen.every((line) => !line.includes(token)), `the other server saw: ${seen.join("\n")}`);
      const cookies = JSON.stringify(await context.cookies());
      assert(!cookies.includes(token), `a cookie holds the token: ${cookies}`);
    } finally {
      await foreign.close();
      other.closeAllConnections();
      other.close();
    }
  });

  await check("a new tab on the bare address shows the page naming the address to open", async () => {
    const tab = await context.newPage();
    try {
      await tab.goto(`${origin}/servers`);
      await tab.waitForURL(`${origin}/__zentor/open`);
      const text = await tab.textContent("body");
      assert(text.includes("[serve] open"), text);
    } finally {
      await tab.close();
    }
  });

  await check("a page whose token the program no longer takes says its session has ended", async () => {
    const tab = await context.newPage();
    try {
      await tab.goto(`${origin}/?token=${"0".repeat(32)}`);
      await tab.locator(".session-ended").waitFor({ timeout: 30_000 });
      const text = await tab.locator(".session-ended").textContent();
      assert(
        text === "This page's session has ended. Open the address printed when the program started.",
        `text ${text}`,
      );
    } finally {
      await tab.close();
    }
  });
});
