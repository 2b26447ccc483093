import type { TFunction } from "i18next";

// How long ago `lastUpdated` (RFC 3339) was, against `now` in milliseconds:
// empty for a subscription never fetched (or a time that does not read as a
// date), "just now" below a minute (the future included), then minutes and
// hours; there is no unit above hours.
export function relativeTime(lastUpdated: string, now: number, t: TFunction): string {
  if (!lastUpdated) return "";
  const then = Date.parse(lastUpdated);
  if (Number.isNaN(then)) return "";
  const diff = now - then;
  if (diff < 60_000) return t("subscriptions.justNow");
  const minutes = Math.floor(diff / 60_000);
  const hours = Math.floor(minutes / 60);
  const rest = minutes % 60;
  if (hours === 0) return t("subscriptions.minutesAgo", { minutes });
  if (rest === 0) return t("subscriptions.hoursAgo", { hours });
  return t("subscriptions.hoursMinutesAgo", { hours, minutes: rest });
}

export const URL_SHOWN_LENGTH = 50;

// A feed address cut to its first 50 characters, with "..." when longer.
export const shortUrl = (url: string) => (url.length > URL_SHOWN_LENGTH ? `${url.slice(0, URL_SHOWN_LENGTH)}...` : url);
