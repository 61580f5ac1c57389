import { afterEach } from "vitest";
import { cleanup, configure } from "@testing-library/react";

// waitFor and findBy* only bound a hang: they return as soon as their state is
// there. Their default of one second is reached on a busy machine, so the limit
// is far above any real wait and still below the test's own limit, which then
// reports the hang with the text of the wait that did not end.
configure({ asyncUtilTimeout: 30_000 });

afterEach(() => {
  cleanup();
});

// jsdom has no matchMedia; the chart library asks it for the pixel ratio.
if (!window.matchMedia) {
  window.matchMedia = ((query: string) => ({
    matches: false,
    media: query,
    onchange: null,
    addListener: () => {},
    removeListener: () => {},
    addEventListener: () => {},
    removeEventListener: () => {},
    dispatchEvent: () => false,
  })) as typeof window.matchMedia;
}
