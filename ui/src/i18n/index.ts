// The translation library. English, the language the page starts in and the
// fallback for every key a language lacks, is part of the page's first
// script; every other catalogue in ./locales (one file per language code, each
// the "translation" namespace) is a script of its own, loaded the first time
// its language is asked for. Plural forms follow each language's own rules.
import i18next, { type BackendModule, type InitOptions, type ReadCallback } from "i18next";
import { initReactI18next } from "react-i18next";
import english from "./locales/en.json";

const loaders: Record<string, () => Promise<Record<string, unknown>>> = Object.fromEntries(
  Object.entries(
    import.meta.glob<Record<string, unknown>>(["./locales/*.json", "!./locales/en.json"], { import: "default" }),
  ).map(([path, load]) => [path.replace(/^.*\//, "").replace(/\.json$/, ""), load]),
);

// Reads a catalogue on demand; a language without one reads as empty, so
// English shows.
const onDemand: BackendModule = {
  type: "backend",
  init() {},
  read(language: string, _namespace: string, callback: ReadCallback) {
    const load = loaders[language];
    if (!load) return callback(null, {});
    load().then(
      (catalogue) => callback(null, catalogue),
      (err: unknown) => callback(err instanceof Error ? err : new Error(String(err)), false),
    );
  },
};

// Shared by the page's instance and the tests of the lookup rules.
export const I18N_OPTIONS: InitOptions = {
  lng: "en",
  fallbackLng: "en",
  ns: ["translation"],
  defaultNS: "translation",
  keySeparator: ".",
  interpolation: { escapeValue: false },
  returnNull: false,
  initAsync: false,
};

export const i18n = i18next.createInstance();

void i18n
  .use(onDemand)
  .use(initReactI18next)
  .init({ ...I18N_OPTIONS, resources: { en: { translation: english } }, partialBundledLanguages: true });

// Switches to the language when it is set and differs from the current one,
// once its catalogue is loaded.
export function applyLanguage(language: string | undefined | null): void {
  if (language && language !== i18n.language) void i18n.changeLanguage(language);
}

export const t = i18n.t.bind(i18n);

export default i18n;
