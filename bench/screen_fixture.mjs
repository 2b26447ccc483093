// What the screen benchmarks share: the stored servers they start from, the
// served page's address, the browser, and the median of their figures.
import { mkdirSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";
import { createInterface } from "node:readline";

const require = createRequire(new URL("../ui/package.json", import.meta.url));
export const { chromium } = require("playwright-core");

const CITIES = ["Amsterdam", "Frankfurt", "Helsinki", "Warsaw", "Tokyo", "Toronto", "Madrid", "Oslo"];
const PROTOCOLS = ["vless", "vmess", "trojan", "ss"];

// Server i of the fixture: in 20 subscriptions and by hand; the first three
// are favourites.
export function server(i) {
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

// Writes `count` servers straight into "servers.json" of the data folder under `home`.
export function writeServers(home, count) {
  const data = join(home, ".local/share/com.zentor.app");
  mkdirSync(data, { recursive: true });
  writeFileSync(join(data, "servers.json"), JSON.stringify({ servers: Array.from({ length: count }, (_, i) => server(i)) }));
}

// The environment of a served program in `home`: no way out to the network.
export function servedEnv(home) {
  const deadProxy = "http://127.0.0.1:9";
  const env = { ...process.env, HOME: home, http_proxy: deadProxy, https_proxy: deadProxy, all_proxy: deadProxy };
  delete env.XDG_DATA_HOME;
  return env;
}

export function launchBrowser(profile) {
  return chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
    viewport: { width: 1280, height: 800 },
  });
}

export const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];


export const formatRuns = (xs) => `${median(xs).toFixed(1)} ms (runs: ${xs.map((x) => x.toFixed(0)).join(", ")})`;

export // The address the program serves the page at: the "[serve] open URL" line of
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

