import { useTranslation } from "react-i18next";
import { isInShell } from "../bridge";

// In a plain browser, explains why nothing native works. The text is the
// built-in catalogue's own markup (it holds a code element).
export function BrowserBanner() {
  const { t } = useTranslation();
  if (isInShell()) return null;
  return <div className="browser-banner" dangerouslySetInnerHTML={{ __html: t("browser.banner") }} />;
}
