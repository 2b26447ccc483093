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
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { formatRuns, launchBrowser, servedAddress, servedEnv, writeServers } from "./screen_fixture.mjs";

const [headless, countArg, runsArg] = process.argv.slice(2);
if (!headless) {
  console.error("usage: node bench/servers_screen.mjs ZENTOR_HEADLESS [SERVERS] [RUNS]");
  process.exit(2);
}
const COUNT = Number(countArg ?? 10000);
const RUNS = Number(runsArg ?? 5);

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
  writeServers(home, COUNT);
  const child = spawn(headless, ["--serve", "0"], { env: servedEnv(home), stdio: ["ignore", "pipe", "pipe"] });
  let context;
  try {
    const url = await servedAddress(child);
    context = await launchBrowser(profile);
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
    const fmt = formatRuns;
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
