// Work that should not fall on the user's typing, pointing or scrolling.

const INPUT_EVENTS = ["keydown", "pointerdown", "wheel", "scroll"] as const;

// Runs `work` once the page has gone `quietMs` without a key, a press, the
// wheel or a scroll anywhere in it. Returns the function that cancels it
// (harmless once the work has run).
export function whenQuiet(work: () => void, quietMs: number): () => void {
  let timer: ReturnType<typeof setTimeout>;
  const restart = () => {
    clearTimeout(timer);
    timer = setTimeout(run, quietMs);
  };
  const cancel = () => {
    clearTimeout(timer);
    for (const type of INPUT_EVENTS) window.removeEventListener(type, restart, true);
  };
  function run() {
    cancel();
    work();
  }
  for (const type of INPUT_EVENTS) window.addEventListener(type, restart, { capture: true, passive: true });
  timer = setTimeout(run, quietMs);
  return cancel;
}
