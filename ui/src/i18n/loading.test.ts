import { describe, expect, it } from "vitest";
import { applyLanguage, i18n, t } from "./index";

describe("catalogues on demand", () => {
  it("starts with English only and loads a language when it is applied", async () => {
    expect(i18n.hasResourceBundle("en", "translation")).toBe(true);
    expect(i18n.hasResourceBundle("de", "translation")).toBe(false);
    const changed = new Promise<void>((resolve) => i18n.on("languageChanged", () => resolve()));
    applyLanguage("de");
    await changed;
    expect(i18n.language).toBe("de");
    expect(t("nav.servers")).toBe("Server");
  });

  it("a language without a catalogue reads in English", async () => {
    await i18n.changeLanguage("xx");
    expect(t("nav.main")).toBe("Main");
  });
});
