import { readdirSync, readFileSync } from "node:fs";
import { dirname, join, relative } from "node:path";
import { fileURLToPath } from "node:url";
import { beforeAll, describe, expect, it } from "vitest";
import { i18n } from "./index";
import { LANGUAGES } from "./languages";

type Tree = { [entry: string]: string | Tree };

const here = dirname(fileURLToPath(import.meta.url));
const localeDir = join(here, "locales");

const catalogues: Record<string, Tree> = Object.fromEntries(
  readdirSync(localeDir)
    .filter((file) => file.endsWith(".json"))
    .map((file) => [file.slice(0, -".json".length), JSON.parse(readFileSync(join(localeDir, file), "utf8"))]),
);

function flatten(tree: Tree, prefix = "", out: Record<string, unknown> = {}): Record<string, unknown> {
  for (const [entry, value] of Object.entries(tree)) {
    const key = prefix ? `${prefix}.${entry}` : entry;
    if (value !== null && typeof value === "object") flatten(value, key, out);
    else out[key] = value;
  }
  return out;
}

const texts: Record<string, Record<string, unknown>> = Object.fromEntries(
  Object.entries(catalogues).map(([code, tree]) => [code, flatten(tree)]),
);
const english = texts.en as Record<string, string>;
const codes = LANGUAGES.map((language) => language.code);

// Keys only English and Russian carry; the other languages show them in English.
const ENGLISH_AND_RUSSIAN_ONLY = [
  "nav.about",
  "main.upstreamDown.message",
  "main.upstreamDown.cta",
  "logs.cancel",
  "notifications.configReloaded",
  "notifications.serverSwitched",
];
const onlyInEnglishAndRussian = (key: string) => ENGLISH_AND_RUSSIAN_ONLY.includes(key) || key.startsWith("about.");

const PLURAL_SUFFIX = /_(zero|one|two|few|many|other)$/;

function expectedKeys(code: string): string[] {
  const keys = Object.keys(english).filter((key) => code === "en" || code === "ru" || !onlyInEnglishAndRussian(key));
  if (code === "ru") keys.push("subscriptions.serverCount_few", "subscriptions.serverCount_many");
  return keys.sort();
}

// The English text a translation answers to; every plural form answers to the English "_other".
const englishFor = (key: string) => english[key] ?? english[key.replace(PLURAL_SUFFIX, "_other")];

const placeholders = (text: string) => [...text.matchAll(/\{\{([^}]*)\}\}/g)].map((match) => match[1]).sort();
const lineFeeds = (text: string) => text.split("\n").length - 1;

describe("catalogue shape", () => {
  it("has one catalogue per language of the settings list, English first and Russian second", () => {
    expect(Object.keys(catalogues).sort()).toEqual([...codes].sort());
    expect(new Set(codes).size).toBe(24);
    expect(codes.slice(0, 2)).toEqual(["en", "ru"]);
  });

  it("gives English the 20 groups and 219 keys, 22 of which only English and Russian carry", () => {
    expect(Object.keys(catalogues.en)).toHaveLength(20);
    expect(Object.keys(english)).toHaveLength(219);
    expect(Object.keys(english).filter(onlyInEnglishAndRussian)).toHaveLength(22);
    expect(Object.keys((catalogues.en.main as Tree).upstreamDown)).toEqual(["message", "cta"]);
  });

  it.each(codes)("%s carries exactly its keys, each a non-empty text", (code) => {
    expect(Object.keys(texts[code]).sort()).toEqual(expectedKeys(code));
    for (const [key, value] of Object.entries(texts[code])) {
      expect(typeof value === "string" && value.trim() !== "", `${code} ${key}`).toBe(true);
    }
  });

  it("keeps English's placeholders and line feeds in every translation", () => {
    const problems: string[] = [];
    for (const code of codes) {
      for (const [key, value] of Object.entries(texts[code]) as [string, string][]) {
        const source = englishFor(key);
        if (source === undefined) continue; // reported by the key check
        if (placeholders(value).join() !== placeholders(source).join()) problems.push(`${code} ${key}: placeholders`);
        if (lineFeeds(value) !== lineFeeds(source)) problems.push(`${code} ${key}: line feeds`);
      }
    }
    expect(problems).toEqual([]);
  });

  it("keeps the product name and the banner's code element in every language", () => {
    const problems: string[] = [];
    for (const code of codes) {
      const own = texts[code] as Record<string, string>;
      if (own["app.name"] !== "Zentor") problems.push(`${code} app.name`);
      for (const [key, value] of Object.entries(own)) {
        if (englishFor(key)?.includes("Zentor") && !value.includes("Zentor")) problems.push(`${code} ${key}: product name`);
      }
      if ((own["browser.banner"].match(/<code>[^<]+<\/code>/g) ?? []).length !== 1) problems.push(`${code} browser.banner`);
    }
    expect(problems).toEqual([]);
  });

  it("carries for each language only plural forms its plural rules know, besides the shared one and other", () => {
    for (const code of codes) {
      const categories = new Intl.PluralRules(code).resolvedOptions().pluralCategories as string[];
      const forms = Object.keys(texts[code])
        .filter((key) => key.startsWith("subscriptions.serverCount_"))
        .map((key) => key.replace("subscriptions.serverCount_", ""))
        .sort();
      const expected = code === "ru" ? ["few", "many", "one", "other"] : ["one", "other"];
      expect(forms, code).toEqual(expected);
      for (const form of forms.filter((f) => f !== "one" && f !== "other")) expect(categories, code).toContain(form);
    }
  });
});

describe("lookup through the translation library", () => {
  beforeAll(() => i18n.loadLanguages(codes));

  it.each([
    // Russian's four forms, chosen by the count's plural category.
    ["ru", 1, "1 сервер"],
    ["ru", 3, "3 сервера"],
    ["ru", 5, "5 серверов"],
    ["ru", 11, "11 серверов"],
    ["ru", 21, "21 сервер"],
    // Polish carries no few or many form: those counts fall back to English.
    ["pl", 1, "1 serwer"],
    ["pl", 2, "2 servers"],
    ["pl", 5, "5 servers"],
    // Japanese has only the other category, so even 1 takes it.
    ["ja", 1, "1 サーバー"],
    ["en", 1, "1 server"],
    ["en", 0, "0 servers"],
  ] as const)("%s with %d servers reads %s", (code, count, text) => {
    expect(i18n.getFixedT(code)("subscriptions.serverCount", { count })).toBe(text);
  });

  it.each([
    ["de", "nav.about", {}, "About"],
    ["de", "about.title", {}, "About Zentor"],
    ["de", "main.upstreamDown.cta", {}, "Switch server"],
    ["de", "nav.servers", {}, "Server"],
    ["ru", "nav.about", {}, "О программе"],
    ["xx", "nav.main", {}, "Main"],
    ["en", "servers.deleteConfirm", { name: "<b>A & B</b>" }, 'Delete server "<b>A & B</b>"?'],
    ["en", "logs.diagnosticsDone", { path: "/tmp/report.txt" }, "Diagnostics saved to:\n/tmp/report.txt"],
  ] as const)("%s %s reads the expected text", (code, key, values, text) => {
    expect(i18n.getFixedT(code)(key, values)).toBe(text);
  });
});

describe("keys used by the front end", () => {
  const srcDir = dirname(here);

  function sources(dir: string): string[] {
    return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
      const path = join(dir, entry.name);
      if (entry.isDirectory()) return sources(path);
      return /\.tsx?$/.test(entry.name) && !/\.test\.tsx?$/.test(entry.name) ? [path] : [];
    });
  }

  // Keys are named in calls of t and also held as data (menu tables, notification texts), so
  // every quoted text shaped like a key of one of the catalogue's groups counts as well.
  it("exist in English", () => {
    const groups = Object.keys(catalogues.en).join("|");
    const patterns = [
      /\bt\(\s*(["'`])([A-Za-z]+(?:\.[A-Za-z0-9_]+)+)\1/g,
      /i18nKey=(["'])([A-Za-z]+(?:\.[A-Za-z0-9_]+)+)\1/g,
      new RegExp(`(["'\`])((?:${groups})(?:\\.[A-Za-z0-9_]+)+)\\1`, "g"),
    ];
    const missing = new Set<string>();
    let seen = 0;
    for (const file of sources(srcDir)) {
      const text = readFileSync(file, "utf8");
      for (const pattern of patterns) {
        for (const match of text.matchAll(pattern)) {
          const key = match[2];
          seen++;
          const known = key in english || `${key}_one` in english || `${key}_other` in english;
          if (!known) missing.add(`${relative(srcDir, file)}: ${key}`);
        }
      }
    }
    expect(seen).toBeGreaterThan(0);
    expect([...missing]).toEqual([]);
  });
});
