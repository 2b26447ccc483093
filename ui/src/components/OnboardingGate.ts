import { useEffect, useState } from "react";
import { ONBOARDING_DONE_KEY } from "../screens/OnboardingWizard";
import { useServerListStore } from "../stores/servers";
import { useSubscriptionListStore } from "../stores/subscriptions";

export type GateDecision = "undecided" | "wizard" | "application";

export function onboardingDone(): boolean {
  try {
    return !!window.localStorage.getItem(ONBOARDING_DONE_KEY);
  } catch {
    return false;
  }
}

// Wizard or application. With the first-run flag set the application shows at
// once and nothing is loaded. Without it both lists are loaded and the gate
// stays undecided until both loads have finished (so the wizard never flashes
// up for a user who has servers); then it follows the lists as they change.
export function useOnboardingGate(): GateDecision {
  const [done] = useState(onboardingDone);
  const [loaded, setLoaded] = useState(false);
  const noServers = useServerListStore((s) => s.servers.length === 0);
  const noSubscriptions = useSubscriptionListStore((s) => s.subscriptions.length === 0);

  useEffect(() => {
    if (done) return;
    let live = true;
    void Promise.all([
      useServerListStore.getState().fetchServers(),
      useSubscriptionListStore.getState().fetchSubscriptions(),
    ]).then(() => live && setLoaded(true));
    return () => {
      live = false;
    };
  }, [done]);

  if (done) return "application";
  if (!loaded) return "undecided";
  return noServers && noSubscriptions ? "wizard" : "application";
}
