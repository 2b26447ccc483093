// The translation library, loaded with every catalogue in ./locales at build
// time (one file per language code, each the "translation" namespace). The
// page starts in English, which is also the fallback for every key a language
// lacks; plural forms follow each language's own plural rules.
import i18next, { type InitOptions, type Resource } from "i18next";
import { initReactI18next } from "react-i18next";

const catalogues = import.meta.glob<Record<string, unknown>>("./locales/*.json", {
  eager: true,
  import: "default",
});

export const resources: Resource = Object.fromEntries(
  Object.entries(catalogues).map(([path, translation]) => {
    const code = path.replace(/^.*\//, "").replace(/\.json$/, "");
    return [code, { translation }];
  }),
);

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

void i18n.use(initReactI18next).init({ ...I18N_OPTIONS, resources });

// Switches to the language when it is set and differs from the current one.
export function applyLanguage(language: string | undefined | null): void {
  if (language && language !== i18n.language) void i18n.changeLanguage(language);
}

export const t = i18n.t.bind(i18n);

export default i18n;
