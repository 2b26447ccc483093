import { useTranslation } from "react-i18next";

// Placeholder until the screen is built; the route and the title are final.
export function ServersScreen() {
  const { t } = useTranslation();
  return <h1 className="page-title">{t("nav.servers")}</h1>;
}
