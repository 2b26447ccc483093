import { Fragment, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";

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

interface View {
  // The view's top measured from the list's top; negative while the list starts lower.
  top: number;
  height: number;
}

// A list that renders only the items in view of its scrolling ancestor (the
// page, not a box of its own), with spacers standing for the rest, so a list
// of thousands costs what a screenful costs.
//
// The view is measured when the list mounts (before its first paint), on
// scroll and resize, and again in the frame after the items change, for
// anything that moved the list along with them. New items alone do not move
// the list, so the rows drawn until then are the right ones, and the update
// itself forces no layout: the browser lays the new rows out once, as it
// paints them.
export function VirtualList<T>({ items, heightOf, keyOf, render, className, overscan = 160 }: VirtualListProps<T>) {
  const ref = useRef<HTMLDivElement>(null);
  const offsets = useMemo(() => {
    const tops = new Array<number>(items.length + 1);
    tops[0] = 0;
    for (let i = 0; i < items.length; i++) tops[i + 1] = tops[i] + heightOf(items[i]);
    return tops;
  }, [items, heightOf]);
  const [view, setView] = useState<View | null>(null);
  const measure = useRef<() => void>(() => {});

  useLayoutEffect(() => {
    const node = ref.current;
    if (!node) return;
    const scroller = scrollParent(node);
    const update = () => {
      const viewTop = scroller ? scroller.getBoundingClientRect().top : 0;
      const height = scroller ? scroller.clientHeight : window.innerHeight;
      const top = viewTop - node.getBoundingClientRect().top;
      setView((v) => (v && v.top === top && v.height === height ? v : { top, height }));
    };
    measure.current = update;
    update();
    const target: HTMLElement | Window = scroller ?? window;
    target.addEventListener("scroll", update, { passive: true });
    window.addEventListener("resize", update);
    const resize = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(update);
    if (resize && scroller) resize.observe(scroller);
    return () => {
      measure.current = () => {};
      target.removeEventListener("scroll", update);
      window.removeEventListener("resize", update);
      resize?.disconnect();
    };
  }, []);

  const mounted = useRef(false);
  useEffect(() => {
    if (!mounted.current) {
      mounted.current = true;
      return;
    }
    const frame = requestAnimationFrame(() => measure.current());
    return () => cancelAnimationFrame(frame);
  }, [items]);

  const n = items.length;
  let first = 0;
  let last = 0;
  if (view && n > 0) {
    first = indexAt(offsets, Math.max(0, view.top - overscan));
    last = Math.min(n, indexAt(offsets, Math.max(0, view.top + view.height + overscan)) + 1);
  }
  return (
    <div ref={ref} className={className}>
      <div style={{ height: offsets[first] }} />
      {items.slice(first, last).map((item) => (
        <Fragment key={keyOf(item)}>{render(item)}</Fragment>
      ))}
      <div style={{ height: offsets[n] - offsets[last] }} />
    </div>
  );
}
