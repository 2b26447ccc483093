// The screens behind the routes of AppLayout, by path.
export { MainScreen } from "./MainScreen/MainScreen";
export { ServersScreen } from "./ServersScreen/ServersScreen";
export { SubscriptionsScreen } from "./SubscriptionsScreen/SubscriptionsScreen";
export { RulesScreen } from "./RulesScreen/RulesScreen";
export { LogsScreen } from "./LogsScreen/LogsScreen";
export { SettingsScreen } from "./SettingsScreen/SettingsScreen";
export { AboutScreen } from "./AboutScreen/AboutScreen";
export { OnboardingWizard } from "./OnboardingWizard";
export { openDownloadPage, UpdateDialog } from "./AboutScreen/UpdateDialog";
