#!/usr/bin/env python3
"""The history chart in the real window with a full week of history (10080 points,
one a minute, written to history.json before the start): time from the "7 d" answer
reaching the page to the chart drawn, and how the chart follows the pointer. Timed
in the page with performance.now(); the page driven through WebKitWebDriver on a
private Xvfb desktop. Prints the figures; sets no pass mark.

Usage: chart_window_bench.py <velmora> [runs]"""

import json
import math
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from shell_bench import Desktop  # noqa: E402
from app_bench import label, program_page  # noqa: E402

POINTS = 10080
APP_ID = "com.velmoralabs.velmora"


def seed_history(desktop):
    now = int(time.time() * 1000)
    points = [{"timestamp": now - (POINTS - i) * 60_000, "percent": round(50 + 40 * math.sin(i / 90), 2),
               "state": "discharging", "powerWatts": -8.0} for i in range(POINTS)]
    folder = os.path.join(desktop.env["XDG_DATA_HOME"], APP_ID)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "history.json"), "w") as f:
        json.dump(points, f, separators=(",", ":"))


# The answer's arrival is the moment the view's own handler receives the points: the
# command channel is sealed, so the first fulfilment callback handed a long array
# (only the week's answer is that long) is timed on its way in.
MEASURE = """
const [runs] = arguments;
const frame = () => new Promise(r => requestAnimationFrame(() => r(performance.now())));
const sleep = ms => new Promise(r => setTimeout(r, ms));
const button = text => [...document.querySelectorAll('button')].find(b => b.textContent.trim() === text);
const chart = () => document.querySelector('[data-testid="history-chart"]');
(async () => {
  let answerAt = null;
  const then = Promise.prototype.then;
  Promise.prototype.then = function (ok, bad) {
    const wrapped = typeof ok === 'function' ? function (v) {
      if (Array.isArray(v) && v.length >= 5000 && answerAt === null) answerAt = performance.now();
      return ok.apply(this, arguments);
    } : ok;
    return then.call(this, wrapped, bad);
  };
  try {
    button('Historial').click();
    for (let i = 0; i < 200 && !button('7 d'); i++) await sleep(10);
    const results = [];
    for (let run = 0; run < runs; run++) {
      button('24 h').click();
      for (let i = 0; i < 500 && !(chart() && chart().querySelector('canvas')); i++) await sleep(10);
      await sleep(300);
      const before = chart() && chart().querySelector('canvas');
      answerAt = null;
      // Frames that come between the answer and the chart: each is a screen without it.
      const ticks = [];
      let counting = true;
      const tick = t => { ticks.push(performance.now()); if (counting) requestAnimationFrame(tick); };
      requestAnimationFrame(tick);
      const clickAt = performance.now();
      button('7 d').click();
      let canvasAt = null;
      for (let i = 0; i < 5000; i++) {
        const c = chart() && chart().querySelector('canvas');
        if (answerAt !== null && c && c !== before) { canvasAt = performance.now(); break; }
        await new Promise(r => setTimeout(r, 0));
      }
      counting = false;
      if (canvasAt === null) { done(['no chart', run]); return; }
      const between = ticks.filter(t => t > answerAt && t < canvasAt).length;
      const frameAt = await frame();
      const shownAt = await frame();
      results.push({ call: answerAt - clickAt, canvas: canvasAt - answerAt, frame: frameAt - answerAt,
                     shown: shownAt - answerAt, between });
      await sleep(200);
    }
    // The pointer: one move a frame across the whole chart, as a hand would.
    const over = chart().querySelector('.u-over');
    const box = over.getBoundingClientRect();
    // The same number of frames with no pointer first: the pace of this machine's frames.
    const idle = [];
    let last = await frame();
    for (let i = 0; i < 240; i++) { const now = await frame(); idle.push(now - last); last = now; }
    const moves = [], frames = [];
    last = await frame();
    const steps = 240;
    for (let i = 0; i < steps; i++) {
      const x = box.left + (i + 0.5) / steps * box.width, y = box.top + box.height / 2;
      const t = performance.now();
      over.dispatchEvent(new MouseEvent('mousemove', { clientX: x, clientY: y, bubbles: true }));
      moves.push(performance.now() - t);
      const now = await frame();
      frames.push(now - last);
      last = now;
    }
    done({ results, moves, frames, idle });
  } finally {
    Promise.prototype.then = then;
  }
})().catch(e => done(['error', String(e)]));
"""


def median(xs):
    return statistics.median(xs)


def run(velmora, compositing, runs):
    with Desktop() as desktop:
        seed_history(desktop)
        with program_page(desktop, velmora, compositing) as wd:
            wd.wait_for("return [...document.querySelectorAll('button')].some(b => b.textContent.trim() === 'Historial')",
                        timeout=30)
            time.sleep(1)
            out = wd.s("POST", "/execute/async", {"script": "const done = arguments[arguments.length - 1];\n" + MEASURE,
                                                  "args": [runs]}, timeout=300)
    if not isinstance(out, dict):
        print(f"chart ({label(compositing)}): failed: {out}")
        return
    results = out["results"]
    pick = lambda key: [r[key] for r in results]  # noqa: E731
    print(f"7 d chart, {POINTS} points, real window ({label(compositing)}), median of {len(results)} runs:")
    print(f"  click -> answer in page {median(pick('call')):.1f} ms")
    print(f"  answer -> chart in the page {median(pick('canvas')):.1f} ms, -> next frame {median(pick('frame')):.1f} ms, "
          f"-> frame after (drawn chart on screen) {median(pick('shown')):.1f} ms, worst {max(pick('shown')):.1f} ms")
    print(f"  frames shown between the answer and the chart: median {median(pick('between'))}, max {max(pick('between'))}")
    moves, frames = out["moves"], out["frames"]
    print(f"  pointer over the chart, {len(moves)} moves one a frame: handling median {median(moves):.2f} ms, "
          f"max {max(moves):.2f} ms; frame interval median {median(frames):.1f} ms, max {max(frames):.1f} ms, "
          f"{sum(1 for f in frames if f > 34)} frames over 34 ms")
    idle = out["idle"]
    print(f"  the same frames with no pointer: interval median {median(idle):.1f} ms, max {max(idle):.1f} ms, "
          f"{sum(1 for f in idle if f > 34)} over 34 ms", flush=True)


def main():
    velmora = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    for compositing in (False, True):
        run(velmora, compositing, runs)


if __name__ == "__main__":
    main()
