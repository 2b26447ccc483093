// Texts of the logs screen.

const UNITS = ["B", "KB", "MB", "GB", "TB"];

// A byte count in units of 1,024 with one decimal; TB is the largest unit.
export function formatSize(bytes: number): string {
  if (bytes === 0) return "0 B";
  const index = Math.max(0, Math.min(UNITS.length - 1, Math.floor(Math.log(bytes) / Math.log(1024))));
  return `${(bytes / 1024 ** index).toFixed(1)} ${UNITS[index]}`;
}

// The local time of an RFC 3339 timestamp as HH:MM:SS (00 to 23 hours); the
// text itself when it does not read as a time.
export function clockTime(timestamp: string): string {
  const d = new Date(timestamp);
  if (Number.isNaN(d.getTime())) return timestamp;
  const two = (n: number) => String(n).padStart(2, "0");
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

// The classes of a level's tag: its level style and the shared sheet's tag
// colour; anything unknown is drawn as info.
export function levelClasses(level: string): string {
  if (level === "error") return "level-tag error level-error";
  if (level === "warning") return "level-tag warning level-warn";
  return "level-tag info level-info";
}

// The list follows its end while the visible bottom is this close to it.
export const FOLLOW_DISTANCE_PX = 40;

export const isNearEnd = (el: { scrollHeight: number; scrollTop: number; clientHeight: number }) =>
  el.scrollHeight - el.scrollTop - el.clientHeight < FOLLOW_DISTANCE_PX;
