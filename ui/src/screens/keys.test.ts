// Every translation key that the screens name exists in the English
// catalogue, which every other language falls back to.
import { describe, expect, it } from "vitest";
import en from "../i18n/locales/en.json";

const sources = import.meta.glob<string>(["./**/*.{ts,tsx}", "!./**/*.test.{ts,tsx}"], {
  eager: true,
  query: "?raw",
  import: "default",
});

const groups = Object.keys(en);

function lookup(key: string): unknown {
  return key.split(".").reduce<unknown>((node, part) => (node as Record<string, unknown> | undefined)?.[part], en);
}

function keysIn(source: string): string[] {
  const found = [...source.matchAll(/["`]([a-z][A-Za-z]*(?:\.[A-Za-z]+)+)["`]/g)].map((m) => m[1]);
  return found.filter((k) => groups.includes(k.split(".")[0]));
}

describe("translation keys of the screens", () => {
  it("finds the screens' sources and the keys in them", () => {
    expect(Object.keys(sources).length).toBeGreaterThan(10);
    expect(keysIn(sources["./ServersScreen/ServersScreen.tsx"])).toContain("servers.pingComplete");
    expect(keysIn('t("servers.nope")')).toEqual(["servers.nope"]);
  });

  it.each(Object.entries(sources))("%s names only keys of the catalogue", (_, source) => {
    for (const key of keysIn(source)) {
      // Plural entries live under their suffixed forms.
      expect(typeof lookup(key) === "string" || typeof lookup(`${key}_other`) === "string", key).toBe(true);
    }
  });

  it("has the keys formed from values at the call", () => {
    for (const key of ["servers.name", "servers.ping", "servers.status", "logs.info", "logs.warning", "logs.error"]) {
      expect(typeof lookup(key), key).toBe("string");
    }
  });
});
