// The screens behind the routes of AppLayout, by path.
export { MainScreen } from "./MainScreen";
export { ServersScreen } from "./ServersScreen";
export { SubscriptionsScreen } from "./SubscriptionsScreen";
export { RulesScreen } from "./RulesScreen";
export { LogsScreen } from "./LogsScreen";
export { SettingsScreen } from "./SettingsScreen";
export { AboutScreen } from "./AboutScreen";
export { OnboardingWizard } from "./OnboardingWizard";
export { UpdateDialog } from "./UpdateDialog";
