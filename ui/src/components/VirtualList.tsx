import { Fragment, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";

export interface VirtualListProps<T> {
  items: readonly T[];
  // Each item's height in pixels, fixed by the style sheet: the list lays out
  // from these without measuring what it renders.
  heightOf(item: T): number;
  keyOf(item: T): string;
  render(item: T): ReactNode;
  className?: string;
  // Pixels rendered beyond each edge of the view, so a quick scroll shows no gap.
  overscan?: number;
}

// The first index whose item ends below `y` (offsets[i] is item i's top,
// offsets[n] the total height).
function indexAt(offsets: readonly number[], y: number): number {
  let lo = 0;
  let hi = offsets.length - 1;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (offsets[mid + 1] <= y) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// The nearest ancestor that scrolls vertically; the window when there is none.
function scrollParent(node: HTMLElement): HTMLElement | null {
  for (let p = node.parentElement; p; p = p.parentElement) {
    const overflow = getComputedStyle(p).overflowY;
    if (overflow === "auto" || overflow === "scroll") return p;
  }
  return null;
}

// A list that renders only the items in view of its scrolling ancestor (the
// page, not a box of its own), with spacers standing for the rest, so a list
// of thousands costs what a screenful costs.
export function VirtualList<T>({ items, heightOf, keyOf, render, className, overscan = 400 }: VirtualListProps<T>) {
  const ref = useRef<HTMLDivElement>(null);
  const offsets = useMemo(() => {
    const tops = new Array<number>(items.length + 1);
    tops[0] = 0;
    for (let i = 0; i < items.length; i++) tops[i + 1] = tops[i] + heightOf(items[i]);
    return tops;
  }, [items, heightOf]);
  const [range, setRange] = useState<[number, number]>([0, 0]);

  useLayoutEffect(() => {
    const node = ref.current;
    if (!node) return;
    const scroller = scrollParent(node);
    const update = () => {
      const viewTop = scroller ? scroller.getBoundingClientRect().top : 0;
      const viewHeight = scroller ? scroller.clientHeight : window.innerHeight;
      // The view's top measured from the list's top; negative while the list starts lower.
      const top = viewTop - node.getBoundingClientRect().top;
      const n = items.length;
      const first = n === 0 ? 0 : indexAt(offsets, Math.max(0, top - overscan));
      const last = n === 0 ? 0 : Math.min(n, indexAt(offsets, Math.max(0, top + viewHeight + overscan)) + 1);
      setRange((r) => (r[0] === first && r[1] === last ? r : [first, last]));
    };
    update();
    const target: HTMLElement | Window = scroller ?? window;
    target.addEventListener("scroll", update, { passive: true });
    window.addEventListener("resize", update);
    const resize = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(update);
    if (resize && scroller) resize.observe(scroller);
    return () => {
      target.removeEventListener("scroll", update);
      window.removeEventListener("resize", update);
      resize?.disconnect();
    };
  }, [items, offsets, overscan]);

  const [first, last] = [Math.min(range[0], items.length), Math.min(range[1], items.length)];
  return (
    <div ref={ref} className={className}>
      <div style={{ height: offsets[first] }} />
      {items.slice(first, last).map((item) => (
        <Fragment key={keyOf(item)}>{render(item)}</Fragment>
      ))}
      <div style={{ height: offsets[items.length] - offsets[last] }} />
    </div>
  );
}
