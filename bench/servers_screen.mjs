// The servers screen with many servers, in Debian's Chromium against
// `zentor-headless --serve`: the time from the click on "Servers" to the first
// rows painted, from one keystroke in the search field to its next paint and
// to the filtered list, and from clearing the field to the full list again.
// Prints the median of each over the runs, in milliseconds. A time "to its
// paint" includes the wait for the next frame (up to 16.7 ms at 60 Hz); the
// keystroke's own work is printed apart ("handled").
//
// Usage: node bench/servers_screen.mjs ZENTOR_HEADLESS [SERVERS] [RUNS]
// (SERVERS defaults to 10000, RUNS to 5). The servers are written straight
// into "servers.json" of a sandbox HOME, in 20 subscriptions and by hand.
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";

const require = createRequire(new URL("../ui/package.json", import.meta.url));
const { chromium } = require("playwright-core");

const [headless, countArg, runsArg] = process.argv.slice(2);
if (!headless) {
  console.error("usage: node bench/servers_screen.mjs ZENTOR_HEADLESS [SERVERS] [RUNS]");
  process.exit(2);
}
const COUNT = Number(countArg ?? 10000);
const RUNS = Number(runsArg ?? 5);
const CITIES = ["Amsterdam", "Frankfurt", "Helsinki", "Warsaw", "Tokyo", "Toronto", "Madrid", "Oslo"];
const PROTOCOLS = ["vless", "vmess", "trojan", "ss"];

function server(i) {
  const sub = i % 5 === 0 ? null : `sub-${String(i % 20).padStart(4, "0")}-0000-4000-8000-000000000000`;
  const ping = i % 3 === 0 ? null : 20 + ((i * 37) % 400);
  return {
    id: `00000000-0000-4000-8000-${String(i).padStart(12, "0")}`,
    name: `${CITIES[i % CITIES.length]} ${i}`,
    address: `n${i}.example.net`,
    port: 443,
    protocol: PROTOCOLS[i % PROTOCOLS.length],
    subscription_id: sub,
    uuid: "3b2a1c4d-0000-4000-8000-000000000001",
    tls: true,
    transport_type: "tcp",
    sni: `n${i}.example.net`,
    fingerprint: "chrome",
    flow: null,
    ws_path: null,
    ws_host: null,
    grpc_service_name: null,
    reality_public_key: null,
    reality_short_id: null,
    ping,
    url_test_latency: null,
    status: ping === null ? "unknown" : "available",
    added_at: "2026-12-14T09:00:00Z",
    favorite: i < 3,
    password: null,
    method: null,
    alter_id: null,
    vmess_security: null,
    obfs_type: null,
    obfs_password: null,
    congestion_control: null,
  };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// The address the program serves the page at: the "[serve] open URL" line of
// standard error when it prints one (with its session token), else the plain
// address from the first line of standard output.
function servedAddress(child) {
  return new Promise((resolve, reject) => {
    let plain = null;
    const timer = setTimeout(() => (plain ? resolve(plain) : reject(new Error("no address printed"))), 60_000);
    child.once("exit", (code) => reject(new Error(`zentor-headless ended with ${code}`)));
    createInterface({ input: child.stderr }).on("line", (line) => {
      const m = /\[serve\] open (\S+)/.exec(line);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    createInterface({ input: child.stdout }).once("line", (line) => {
      plain = line.trim();
      // Give a token line on standard error a moment to arrive first.
      setTimeout(() => {
        clearTimeout(timer);
        resolve(plain);
      }, 1000);
    });
  });
}

// In the page: waits until `done()` holds, then for the frame after it to be
// painted; returns the time from `start` in milliseconds.
const PAGE_HELPERS = () => {
  window.__bench = {
    untilPainted(start, done) {
      return new Promise((resolve) => {
        const poll = () => {
          if (!done()) return requestAnimationFrame(poll);
          requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - start), 0));
        };
        poll();
      });
    },
    // Measures the next key pressed in the search field: `measure(start,
    // input)` is called from its keydown; its promise becomes `pending`.
    onNextKey(measure) {
      const input = document.querySelector("input.search");
      window.__bench.pending = new Promise((resolve) => {
        input.addEventListener("keydown", () => resolve(measure(performance.now(), input)), { once: true, capture: true });
      });
    },
  };
};

async function main() {
  const home = mkdtempSync(join(tmpdir(), "zentor-bench-home-"));
  const profile = mkdtempSync(join(tmpdir(), "zentor-bench-profile-"));
  const data = join(home, ".local/share/com.zentor.app");
  mkdirSync(data, { recursive: true });
  writeFileSync(join(data, "servers.json"), JSON.stringify({ servers: Array.from({ length: COUNT }, (_, i) => server(i)) }));
  const deadProxy = "http://127.0.0.1:9";
  const env = { ...process.env, HOME: home, http_proxy: deadProxy, https_proxy: deadProxy, all_proxy: deadProxy };
  delete env.XDG_DATA_HOME;
  const child = spawn(headless, ["--serve", "0"], { env, stdio: ["ignore", "pipe", "pipe"] });
  let context;
  try {
    const url = await servedAddress(child);
    context = await chromium.launchPersistentContext(profile, {
      executablePath: "/usr/bin/chromium",
      headless: true,
      args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
      viewport: { width: 1280, height: 800 },
    });
    const page = context.pages()[0] ?? (await context.newPage());
    await page.addInitScript(() => localStorage.setItem("zentor_onboarding_done", "true"));
    await page.addInitScript(PAGE_HELPERS);
    await page.goto(url);
    await page.locator(".nav-item").first().waitFor({ timeout: 60_000 });

    const total = `${COUNT} of ${COUNT} servers`;
    // A first visit, not counted: the list is loaded once before the runs.
    await page.locator('.nav-item[href="/servers"]').click();
    await page.waitForFunction((t) => document.querySelector(".list-footer")?.textContent === t, total, { timeout: 300_000 });

    const firstRows = [];
    const handled = [];
    const keystroke = [];
    const filtered = [];
    const cleared = [];
    const footer = () => document.querySelector(".list-footer")?.textContent ?? "";
    for (let run = 0; run < RUNS; run++) {
      await page.locator('.nav-item[href="/"]').click();
      await page.waitForFunction(() => !document.querySelector(".servers-screen"));
      firstRows.push(
        await page.evaluate(() => {
          const start = performance.now();
          document.querySelector('.nav-item[href="/servers"]').click();
          return window.__bench.untilPainted(start, () => document.querySelector(".server-row") !== null);
        }),
      );
      await page.waitForFunction((t) => document.querySelector(".list-footer")?.textContent === t, total, { timeout: 120_000 });
      const search = page.locator("input.search");
      await search.focus();

      // One keystroke: its own work, then to the field's next paint and to
      // the filtered list.
      await page.evaluate((footerText) => {
        window.__bench.onNextKey((start, input) => {
          // A task queued now runs once the key's events and their
          // synchronous rendering are over.
          const work = new Promise((done) => {
            const channel = new MessageChannel();
            channel.port1.onmessage = () => done(performance.now() - start);
            channel.port2.postMessage(null);
          });
          const typed = window.__bench.untilPainted(start, () => input.value !== "");
          const listed = window.__bench.untilPainted(
            start,
            () => (document.querySelector(".list-footer")?.textContent ?? "") !== footerText,
          );
          return Promise.all([work, typed, listed]);
        });
      }, await page.evaluate(footer));
      await page.keyboard.press("7");
      const [work, typed, listed] = await page.evaluate(() => window.__bench.pending);
      handled.push(work);
      keystroke.push(typed);
      filtered.push(listed);

      // Clearing the field: to the whole list again, painted.
      await page.evaluate((t) => {
        window.__bench.onNextKey((start) =>
          window.__bench.untilPainted(
            start,
            () => document.querySelector(".list-footer")?.textContent === t && document.querySelector(".group-header") !== null,
          ),
        );
      }, total);
      await page.keyboard.press("Backspace");
      cleared.push(await page.evaluate(() => window.__bench.pending));
    }
    const fmt = (xs) => `${median(xs).toFixed(1)} ms (runs: ${xs.map((x) => x.toFixed(0)).join(", ")})`;
    console.log(`servers: ${COUNT}`);
    console.log(`click to first rows: ${fmt(firstRows)}`);
    console.log(`filter keystroke handled: ${fmt(handled)}`);
    console.log(`filter keystroke to its paint: ${fmt(keystroke)}`);
    console.log(`filter keystroke to the filtered list: ${fmt(filtered)}`);
    console.log(`clearing the filter to the full list: ${fmt(cleared)}`);
  } finally {
    await context?.close().catch(() => {});
    child.kill("SIGTERM");
    rmSync(home, { recursive: true, force: true });
    rmSync(profile, { recursive: true, force: true });
  }
}

main().catch((err) => {
  console.error(err?.stack ?? err);
  process.exit(1);
});
