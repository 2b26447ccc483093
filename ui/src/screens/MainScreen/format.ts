// Text and drawing helpers of the main screen, kept apart from the components
// so that their arithmetic can be checked on its own.

// A speed in bytes per second, in decimal units with one decimal above bytes.
export function formatSpeed(bytesPerSecond: number): string {
  if (bytesPerSecond >= 1_000_000) return `${(bytesPerSecond / 1_000_000).toFixed(1)} MB/s`;
  if (bytesPerSecond >= 1_000) return `${(bytesPerSecond / 1_000).toFixed(1)} KB/s`;
  return `${bytesPerSecond} B/s`;
}

// Whole seconds as hours, minutes and seconds, each at least two digits.
export function formatDuration(totalSeconds: number): string {
  const s = Math.max(0, Math.floor(totalSeconds));
  const two = (n: number) => String(n).padStart(2, "0");
  return `${two(Math.floor(s / 3600))}:${two(Math.floor((s % 3600) / 60))}:${two(s % 60)}`;
}

// The chart's points, scaled so that the largest sample (at least 1) touches
// 2 px below the top and a zero lies 2 px above the bottom. Fewer than two
// samples draw nothing.
export function sparklinePoints(samples: readonly number[], width: number, height: number): Array<[string, string]> {
  if (samples.length < 2) return [];
  const max = Math.max(1, ...samples);
  const step = width / (samples.length - 1);
  return samples.map((v, i) => [(i * step).toFixed(1), (height - (v / max) * (height - 4) - 2).toFixed(1)]);
}

// The index at which a dragged row lands: the first row whose vertical middle
// lies below the pointer, else the last row. `middles` are the rows' middles
// in the order drawn.
export function dropIndex(middles: readonly number[], pointerY: number): number {
  const i = middles.findIndex((m) => m > pointerY);
  return i === -1 ? middles.length - 1 : i;
}

// The list with the item at `from` moved to `to`.
export function moveItem<T>(items: readonly T[], from: number, to: number): T[] {
  const next = [...items];
  const [moved] = next.splice(from, 1);
  next.splice(to, 0, moved);
  return next;
}
