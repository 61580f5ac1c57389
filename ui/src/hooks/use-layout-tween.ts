import { useLayoutEffect, useRef } from "react";

interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

function measure(el: HTMLElement): Box {
  return { left: el.offsetLeft, top: el.offsetTop, width: el.offsetWidth, height: el.offsetHeight };
}

function same(a: Box, b: Box): boolean {
  return a.left === b.left && a.top === b.top && a.width === b.width && a.height === b.height;
}

// Animates an element from its previous box to its new one whenever a render
// moves or resizes it. Offsets are taken against the offset parent, so
// scrolling is not a move; resizes that come from the window without a render
// are only recorded, as they are already continuous. Nothing is measured
// while the page is hidden.
export function useLayoutTween<T extends HTMLElement>(duration = 300) {
  const ref = useRef<T>(null);
  const last = useRef<Box | null>(null);
  const running = useRef<Animation | null>(null);

  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    running.current?.cancel();
    // A hidden page lays nothing out until it is shown again: measuring now
    // would force a layout for nothing. The next visible render starts afresh.
    if (document.visibilityState === "hidden") {
      last.current = null;
      return;
    }
    const now = measure(el);
    const prev = last.current;
    last.current = now;
    if (!prev || same(prev, now) || typeof el.animate !== "function") return;
    running.current = el.animate(
      [
        {
          transform: `translate(${prev.left - now.left}px, ${prev.top - now.top}px)`,
          width: `${prev.width}px`,
          height: `${prev.height}px`,
        },
        { transform: "none", width: `${now.width}px`, height: `${now.height}px` },
      ],
      { duration, easing: "cubic-bezier(0.4, 0, 0.2, 1)" },
    );
  });

  useLayoutEffect(() => {
    const el = ref.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => {
      if (!running.current || running.current.playState !== "running") last.current = measure(el);
    });
    observer.observe(el.parentElement ?? el);
    return () => {
      observer.disconnect();
      running.current?.cancel();
    };
  }, []);

  return ref;
}
