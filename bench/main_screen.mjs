// The main screen's first paint at a start, in Debian's Chromium against
// `zentor-headless --serve` with many stored servers: each run starts the
// program anew (so its first list of the servers is the one measured) and
// opens the page. Prints the median over the runs, in milliseconds from the
// page's navigation, of
//   - the main screen painted (its power button), and
//   - the main screen painted with what it shows from the server list (the
//     favourite rows), the wait a user sees after starting the program.
// A time "painted" includes the wait for the next frame.
//
// Usage: node bench/main_screen.mjs ZENTOR_HEADLESS [SERVERS] [RUNS]
// (SERVERS defaults to 10000, RUNS to 5).
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { formatRuns, launchBrowser, servedAddress, servedEnv, writeServers } from "./screen_fixture.mjs";

const [headless, countArg, runsArg] = process.argv.slice(2);
if (!headless) {
  console.error("usage: node bench/main_screen.mjs ZENTOR_HEADLESS [SERVERS] [RUNS]");
  process.exit(2);
}
const COUNT = Number(countArg ?? 10000);
const RUNS = Number(runsArg ?? 5);

// In the page, from before its own scripts run: the times (from navigation)
// at which the frame after each condition first held was painted.
const PAGE_PROBE = () => {
  localStorage.setItem("zentor_onboarding_done", "true");
  const painted = (done) =>
    new Promise((resolve) => {
      const poll = () => {
        if (!done()) return requestAnimationFrame(poll);
        requestAnimationFrame(() => setTimeout(() => resolve(performance.now()), 0));
      };
      poll();
    });
  window.__firstPaint = Promise.all([
    painted(() => document.querySelector(".main-screen .power-block") !== null),
    painted(() => document.querySelector(".main-screen .fav-list [data-testid^='fav-']") !== null),
  ]);
};

async function oneRun(context, home) {
  const child = spawn(headless, ["--serve", "0"], { env: servedEnv(home), stdio: ["ignore", "pipe", "pipe"] });
  const page = await context.newPage();
  try {
    await page.addInitScript(PAGE_PROBE);
    const url = await servedAddress(child);
    await page.goto(url);
    return await page.evaluate(() => window.__firstPaint);
  } finally {
    await page.close().catch(() => {});
    child.kill("SIGTERM");
    await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.once("exit", resolve)));
  }
}

async function main() {
  const home = mkdtempSync(join(tmpdir(), "zentor-bench-home-"));
  const profile = mkdtempSync(join(tmpdir(), "zentor-bench-profile-"));
  writeServers(home, COUNT);
  let context;
  try {
    context = await launchBrowser(profile);
    await oneRun(context, home); // not counted: the browser's first page
    const screen = [];
    const favorites = [];
    for (let run = 0; run < RUNS; run++) {
      const [s, f] = await oneRun(context, home);
      screen.push(s);
      favorites.push(f);
    }
    console.log(`servers: ${COUNT}`);
    console.log(`main screen painted: ${formatRuns(screen)}`);
    console.log(`main screen painted with its favourites: ${formatRuns(favorites)}`);
  } finally {
    await context?.close().catch(() => {});
    rmSync(home, { recursive: true, force: true });
    rmSync(profile, { recursive: true, force: true });
  }
}

main().catch((err) => {
  console.error(err?.stack ?? err);
  process.exit(1);
});
