import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { invokeCommand } from "../../bridge";
import { Button } from "../../components/Button";
import { AddServerDialog } from "../ServersScreen/AddServerDialog";
import { AddSubscriptionDialog } from "../SubscriptionsScreen/AddSubscriptionDialog";
import "./OnboardingWizard.css";

// The local-storage flag that ends the first-run wizard for good; any
// non-empty value counts as set.
export const ONBOARDING_DONE_KEY = "zentor_onboarding_done";

export const STEP_COUNT = 4;

// The port the health check tries: the default proxy port, whatever the
// settings say.
export const CHECKED_PORT = 1080;

type PortCheck = "checking" | "available" | "in-use" | null;

// The whole-page reload that hands over to the application; replaceable in tests.
export const page = { reload: () => window.location.reload() };

// The first-run wizard: welcome, add a feed or a server, a check that the
// default proxy port is free, and the end, which sets the flag and reloads.
export function OnboardingWizard() {
  const { t } = useTranslation();
  const [step, setStep] = useState(1);
  const [dialog, setDialog] = useState<"subscription" | "server" | null>(null);
  const [port, setPort] = useState<PortCheck>(null);
  const checkRun = useRef(0);

  const next = () => setStep((s) => Math.min(STEP_COUNT, s + 1));
  const back = () => setStep((s) => Math.max(1, s - 1));
  const skip = () => setStep(STEP_COUNT);

  // Each entry into step 3 runs a new check; a reply from an earlier entry is dropped.
  useEffect(() => {
    if (step !== 3) return;
    const run = ++checkRun.current;
    setPort("checking");
    invokeCommand("check_port_available", { port: CHECKED_PORT }, true)
      .then((free) => free !== false)
      .catch(() => true) // a failed check counts as a free port
      .then((free) => {
        if (run === checkRun.current) setPort(free ? "available" : "in-use");
      });
  }, [step]);

  const finish = () => {
    localStorage.setItem(ONBOARDING_DONE_KEY, "true");
    page.reload();
  };

  return (
    <div className="onboarding wizard">
      <div className="wizard-card">
        <div className="wizard-dots" aria-hidden="true">
          {Array.from({ length: STEP_COUNT }, (_, i) => (
            <span key={i} className={`wizard-dot ${i + 1 === step ? "current" : i + 1 < step ? "passed" : "later"}`} />
          ))}
        </div>
        <div className="wizard-step">{t("onboarding.step", { current: step, total: STEP_COUNT })}</div>

        {step === 1 && (
          <>
            <h1 className="wizard-title">{t("onboarding.title")}</h1>
            <p className="wizard-text">{t("onboarding.description")}</p>
            <div className="wizard-actions">
              <Button variant="primary" size="large" label={t("onboarding.getStarted")} onClick={next} />
            </div>
          </>
        )}

        {step === 2 && (
          <>
            <h2 className="wizard-heading">
              {t("onboarding.addSubscription")} / {t("onboarding.addServer")}
            </h2>
            <div className="wizard-choices">
              <Button label={t("onboarding.addSubscription")} onClick={() => setDialog("subscription")} />
              <Button label={t("onboarding.addServer")} onClick={() => setDialog("server")} />
            </div>
            <div className="wizard-actions">
              <Button label={t("onboarding.back")} onClick={back} />
              <Button label={t("onboarding.skip")} onClick={skip} />
              <Button variant="primary" label={t("onboarding.next")} onClick={next} />
            </div>
          </>
        )}

        {step === 3 && (
          <>
            <h2 className="wizard-heading">{t("onboarding.healthCheck")}</h2>
            <div className={`port-check ${port ?? ""}`} role="status">
              {port === "checking" && t("onboarding.checkingPort", { port: CHECKED_PORT })}
              {port === "available" && t("onboarding.portAvailable", { port: CHECKED_PORT })}
              {port === "in-use" && t("onboarding.portInUse", { port: CHECKED_PORT })}
            </div>
            <div className="wizard-actions">
              <Button label={t("onboarding.back")} onClick={back} />
              <Button variant="primary" label={t("onboarding.next")} onClick={next} />
            </div>
          </>
        )}

        {step === 4 && (
          <>
            <h1 className="wizard-title">{t("onboarding.done")}</h1>
            <p className="wizard-text">{t("onboarding.doneDesc")}</p>
            <div className="wizard-actions">
              <Button variant="primary" size="large" label={t("onboarding.startUsing")} onClick={finish} />
            </div>
          </>
        )}
      </div>

      <AddSubscriptionDialog open={dialog === "subscription"} onClose={() => setDialog(null)} onAdded={() => setDialog(null)} />
      <AddServerDialog open={dialog === "server"} onClose={() => setDialog(null)} onAdded={() => setDialog(null)} />
    </div>
  );
}
