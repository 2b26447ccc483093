import i18next from "i18next";
import { describe, expect, it } from "vitest";
import { I18N_OPTIONS } from ".";

// A small catalogue shaped like the real one: English complete, Russian with
// four plural forms, the others partial.
const resources = {
  en: {
    translation: {
      nav: { about: "About", main: "Main" },
      main: { upstreamDown: { cta: "Switch server" } },
      subscriptions: { serverCount_one: "{{count}} server", serverCount_other: "{{count}} servers" },
      banner: "<b>{{name}}</b>",
    },
  },
  ru: {
    translation: {
      subscriptions: {
        serverCount_one: "{{count}} сервер",
        serverCount_few: "{{count}} сервера",
        serverCount_many: "{{count}} серверов",
        serverCount_other: "{{count}} серверов",
      },
    },
  },
  pl: { translation: { subscriptions: { serverCount_one: "{{count}} serwer" } } },
  ja: { translation: { subscriptions: { serverCount_other: "{{count}} サーバー" } } },
  de: { translation: { nav: { main: "Start" } } },
};

async function instance(lng: string) {
  const i = i18next.createInstance();
  await i.init({ ...I18N_OPTIONS, resources, lng });
  return i;
}

describe("translation lookup", () => {
  it.each([
    ["ru", 1, "1 сервер"],
    ["ru", 3, "3 сервера"],
    ["ru", 5, "5 серверов"],
    ["ru", 21, "21 сервер"],
    ["pl", 1, "1 serwer"],
    ["pl", 2, "2 servers"],
    ["pl", 5, "5 servers"],
    ["ja", 1, "1 サーバー"],
    ["en", 1, "1 server"],
  ])("%s with %i", async (lng, count, text) => {
    expect((await instance(lng)).t("subscriptions.serverCount", { count })).toBe(text);
  });

  it("falls back to English, then to the key; nested keys and unescaped values work", async () => {
    const de = await instance("de");
    expect(de.t("nav.main")).toBe("Start");
    expect(de.t("nav.about")).toBe("About");
    expect(de.t("main.upstreamDown.cta")).toBe("Switch server");
    expect(de.t("nav.missing")).toBe("nav.missing");
    expect(de.t("banner", { name: "a&b" })).toBe("<b>a&b</b>");
    expect((await instance("xx")).t("nav.main")).toBe("Main");
  });
});
