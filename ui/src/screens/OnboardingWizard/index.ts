export { CHECKED_PORT, ONBOARDING_DONE_KEY, OnboardingWizard } from "./OnboardingWizard";
