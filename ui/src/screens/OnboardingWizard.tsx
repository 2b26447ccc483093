import { useTranslation } from "react-i18next";
import { Button } from "../components/Button";

export const ONBOARDING_DONE_KEY = "zentor_onboarding_done";

// Placeholder of the first-run wizard: finishing writes the flag and reloads
// the page, after which the gate shows the application at once.
export function OnboardingWizard() {
  const { t } = useTranslation();
  const finish = () => {
    localStorage.setItem(ONBOARDING_DONE_KEY, "true");
    window.location.reload();
  };
  return (
    <div className="onboarding">
      <h1 className="page-title">{t("onboarding.title")}</h1>
      <p>{t("onboarding.description")}</p>
      <Button variant="primary" label={t("onboarding.startUsing")} onClick={finish} />
    </div>
  );
}
