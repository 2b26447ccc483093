// The frame the browser tests share: `zentor-headless --serve 0` in a sandbox
// HOME, Debian's Chromium in headless mode on a fresh profile, numbered checks,
// and the clean-up. A test file calls runSession once with its scenario; the
// process prints one "ok" or "not ok" line per check, then "N passed, N failed",
// and exits 0 only when every check passed.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { chromium } from "playwright-core";

const CHROMIUM = "/usr/bin/chromium";
const FLAGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];
const START_MS = 60_000;

export function assert(cond, message) {
  if (!cond) throw new Error(message);
}

// The program's path from the command line, or the usage text and exit 2.
export function headlessFromArgs(script) {
  const headless = process.argv[2];
  if (!headless) {
    console.error(`usage: node e2e/${script} ZENTOR_HEADLESS`);
    process.exit(2);
  }
  return headless;
}

// Runs the scenario with { page, context, url, dataDir, check, problems }:
// - url: the session address the program prints on stderr
//   ("[serve] open http://127.0.0.1:PORT/?token=TOKEN"); the page keeps the
//   token for its tab, so a reload or a route of that origin opens in it;
// - context: the browser's context, for more tabs;
// - dataDir: the program's data folder in the sandbox HOME;
// - check(name, fn): runs one check and counts it, never throws;
// - problems: page errors and console errors collected so far.
// A failure outside a check counts as the failed "set-up".
export async function runSession(headless, scenario) {
  const home = mkdtempSync(join(tmpdir(), "zentor-e2e-home-"));
  const profile = mkdtempSync(join(tmpdir(), "zentor-e2e-profile-"));
  // The page asks the native side for updates at start; the request is sent to
  // a closed loopback port as its proxy, so the test never leaves this machine.
  const deadProxy = "http://127.0.0.1:9";
  const env = {
    ...process.env,
    HOME: home,
    http_proxy: deadProxy,
    https_proxy: deadProxy,
    HTTPS_PROXY: deadProxy,
    all_proxy: deadProxy,
    ALL_PROXY: deadProxy,
    no_proxy: "",
    NO_PROXY: "",
  };
  delete env.XDG_DATA_HOME;
  const dataDir = join(home, ".local/share/com.zentor.app");

  let passed = 0;
  let failed = 0;
  const check = async (name, fn) => {
    try {
      await fn();
      passed++;
      console.log(`ok - ${name}`);
    } catch (err) {
      failed++;
      console.log(`not ok - ${name}\n  ${String(err?.stack ?? err).replaceAll("\n", "\n  ")}`);
    }
  };

  const server = spawn(headless, ["--serve", "0"], { env, stdio: ["ignore", "ignore", "pipe"] });
  let context;
  try {
    const url = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error("zentor-headless printed no address")), START_MS);
      server.once("exit", (code) => reject(new Error(`zentor-headless ended with ${code}`)));
      // The session line is taken; every other line goes on to our stderr.
      createInterface({ input: server.stderr }).on("line", (line) => {
        const open = /^\[serve\] open (\S+)$/.exec(line);
        if (!open) {
          process.stderr.write(`${line}\n`);
          return;
        }
        clearTimeout(timer);
        resolve(open[1]);
      });
    });
    context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      headless: true,
      args: FLAGS,
      timeout: START_MS,
    });
    const page = context.pages()[0] ?? (await context.newPage());
    const problems = [];
    page.on("pageerror", (err) => problems.push(`page error: ${err.message}`));
    page.on("console", (msg) => {
      if (msg.type() === "error") problems.push(`console error: ${msg.text()}`);
    });
    await scenario({ page, context, url, dataDir, check, problems });
  } catch (err) {
    failed++;
    console.log(`not ok - set-up\n  ${err?.stack ?? err}`);
  } finally {
    await context?.close().catch(() => {});
    server.kill("SIGTERM");
    rmSync(home, { recursive: true, force: true });
    rmSync(profile, { recursive: true, force: true });
  }
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed === 0 ? 0 : 1);
}
