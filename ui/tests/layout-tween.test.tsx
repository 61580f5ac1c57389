import { render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useLayoutTween } from "../src/hooks/use-layout-tween";

// jsdom lays nothing out: the box is whatever `width` says, and each read of it
// is counted, since a read is what forces a layout in a browser.
let width = 100;
let reads = 0;
let visibility: DocumentVisibilityState = "visible";
const animate = vi.fn<(keyframes: Keyframe[]) => Animation>(
  () => ({ cancel() {}, playState: "running" }) as unknown as Animation,
);

function Box({ label }: { label: string }) {
  const ref = useLayoutTween<HTMLDivElement>();
  return <div ref={ref}>{label}</div>;
}

beforeEach(() => {
  width = 100;
  reads = 0;
  visibility = "visible";
  animate.mockClear();
  vi.spyOn(HTMLElement.prototype, "offsetWidth", "get").mockImplementation(() => {
    reads++;
    return width;
  });
  vi.spyOn(document, "visibilityState", "get").mockImplementation(() => visibility);
  HTMLElement.prototype.animate = animate as unknown as HTMLElement["animate"];
});

afterEach(() => {
  delete (HTMLElement.prototype as Partial<HTMLElement>).animate;
});

describe("useLayoutTween", () => {
  it("animates a render that resizes the element, and not one that leaves it be", () => {
    const view = render(<Box label="a" />);
    view.rerender(<Box label="b" />);
    expect(animate).not.toHaveBeenCalled();
    width = 140;
    view.rerender(<Box label="c" />);
    expect(animate).toHaveBeenCalledTimes(1);
    expect(animate.mock.calls[0][0]).toEqual([
      expect.objectContaining({ width: "100px" }),
      expect.objectContaining({ width: "140px" }),
    ]);
  });

  it("measures nothing while the page is hidden and starts afresh once it is shown", () => {
    const view = render(<Box label="a" />);
    visibility = "hidden";
    reads = 0;
    width = 300;
    view.rerender(<Box label="b" />);
    view.rerender(<Box label="c" />);
    expect(reads).toBe(0);

    // The first visible render only records the box: the hidden renders are not
    // played back as a jump from the old size.
    visibility = "visible";
    view.rerender(<Box label="d" />);
    expect(animate).not.toHaveBeenCalled();
    width = 320;
    view.rerender(<Box label="e" />);
    expect(animate).toHaveBeenCalledTimes(1);
  });
});
