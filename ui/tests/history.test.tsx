import { act, fireEvent, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { HistoryView } from "../src/components/history/HistoryView";
import { timeOfDay, toChartRows, type ChartRow } from "../src/components/history/chart-rows";
import { chartData, xLabels, yLabels } from "../src/components/history/chart-options";
import { tooltipContent } from "../src/components/history/tooltip-plugin";
import type { HistoryPoint } from "../src/lib/types";
import { deferred, installFakeShell, type Deferred, type FakeShell } from "./fake-shell";
import { renderWithMotion } from "./render";

// Every row list the chart was ever drawn with, across all views of a test.
const drawn = vi.hoisted(() => [] as string[][]);

// The canvas chart cannot draw in jsdom; this stand-in lists the rows it was given.
vi.mock("../src/components/history/HistoryChart", () => ({
  HistoryChart: ({ rows }: { rows: ChartRow[] }) => {
    const texts = rows.map((r) => `${r.time} ${r.percent}`);
    drawn.push(texts);
    return (
      <ol data-testid="chart">
        {texts.map((t, i) => (
          <li key={i}>{t}</li>
        ))}
      </ol>
    );
  },
}));

const EMPTY_TEXT = "Aún no hay datos. El histórico se va construyendo mientras la app está en ejecución.";

function at(hour: number, minute: number, day = 14): number {
  return new Date(2026, 11, day, hour, minute).getTime();
}

function point(timestamp: number, percent: number): HistoryPoint {
  return { timestamp, percent, state: "discharging", powerWatts: -8 };
}

let shell: FakeShell;
let answers: Map<number, Deferred<unknown>>;

beforeEach(() => {
  shell = installFakeShell();
  answers = new Map();
  drawn.length = 0;
  shell.on("history", (args) => {
    const d = deferred<unknown>();
    answers.set(args.rangeHours as number, d);
    return d.promise;
  });
});

const chartTexts = () => [...screen.getByTestId("chart").querySelectorAll("li")].map((li) => li.textContent);

describe("HistoryView", () => {
  it("asks for 24 hours first and shows the loading text until the answer", async () => {
    renderWithMotion(<HistoryView />);
    expect(screen.getByText("Cargando histórico...")).toBeTruthy();
    expect(shell.callsOf("history").map((c) => c.args)).toEqual([{ rangeHours: 24 }]);
    expect(screen.getByRole("button", { name: "24 h" }).getAttribute("aria-pressed")).toBe("true");
    await act(async () => answers.get(24)!.resolve([point(at(9, 5), 80), point(at(9, 35), 78.5)]));
    expect(chartTexts()).toEqual(["09:05 80", "09:35 78.5"]);
  });

  it.each<[string, number]>([
    ["1 h", 1],
    ["6 h", 6],
    ["7 d", 168],
  ])("the button %s asks for %s hours", (label, hours) => {
    renderWithMotion(<HistoryView />);
    fireEvent.click(screen.getByRole("button", { name: label }));
    expect(shell.callsOf("history").at(-1)!.args).toEqual({ rangeHours: hours });
  });

  it("shows only the answer for the range chosen last", async () => {
    renderWithMotion(<HistoryView />);
    fireEvent.click(screen.getByRole("button", { name: "1 h" }));
    fireEvent.click(screen.getByRole("button", { name: "7 d" }));
    await act(async () => answers.get(168)!.resolve([point(at(8, 0), 50)]));
    expect(chartTexts()).toEqual(["08:00 50"]);
    await act(async () => {
      answers.get(1)!.resolve([point(at(10, 0), 99)]);
      answers.get(24)!.resolve([]);
    });
    expect(chartTexts()).toEqual(["08:00 50"]);
  });

  it("keeps loading while the last range has not answered, whatever earlier ones do", async () => {
    renderWithMotion(<HistoryView />);
    fireEvent.click(screen.getByRole("button", { name: "6 h" }));
    await act(async () => answers.get(24)!.resolve([point(at(8, 0), 50)]));
    expect(screen.getByText("Cargando histórico...")).toBeTruthy();
  });

  it("shows the empty text for an empty answer", async () => {
    renderWithMotion(<HistoryView />);
    await act(async () => answers.get(24)!.resolve([]));
    expect(screen.getByText(EMPTY_TEXT)).toBeTruthy();
  });

  it("keeps the previous points when a range fails, without a message", async () => {
    renderWithMotion(<HistoryView />);
    await act(async () => answers.get(24)!.resolve([point(at(8, 0), 50)]));
    fireEvent.click(screen.getByRole("button", { name: "1 h" }));
    expect(screen.getByText("Cargando histórico...")).toBeTruthy();
    await act(async () => answers.get(1)!.reject("Estado no registrado"));
    expect(chartTexts()).toEqual(["08:00 50"]);
    expect(screen.queryByText(/Estado/)).toBeNull();
  });

  it("drops an answer that arrives after the view was left, also once the tab is entered again", async () => {
    const { unmount } = renderWithMotion(<HistoryView />);
    const late = answers.get(24)!;
    unmount();
    renderWithMotion(<HistoryView />);
    expect(shell.callsOf("history").map((c) => c.args)).toEqual([{ rangeHours: 24 }, { rangeHours: 24 }]);

    await act(async () => late.resolve([point(at(8, 0), 50)]));
    expect(screen.getByText("Cargando histórico...")).toBeTruthy();
    expect(screen.queryByTestId("chart")).toBeNull();

    await act(async () => answers.get(24)!.resolve([point(at(9, 0), 60)]));
    expect(chartTexts()).toEqual(["09:00 60"]);
    expect(drawn.flat()).not.toContain("08:00 50");
  });
});

describe("chart helpers", () => {
  it("labels rows with the time of day only, so days can repeat a label", () => {
    const rows = toChartRows([point(at(23, 59, 13), 40), point(at(7, 3, 14), 60), point(at(23, 59, 14), 55)]);
    expect(rows.map((r) => r.time)).toEqual(["23:59", "07:03", "23:59"]);
    expect(rows[1]).toMatchObject({ percent: 60, state: "discharging", powerWatts: -8 });
  });

  it("writes the time of day as es-ES does with two-digit hour and minute", () => {
    const es = new Intl.DateTimeFormat("es-ES", { hour: "2-digit", minute: "2-digit" });
    const start = at(0, 0);
    for (let m = 0; m < 24 * 60; m += 7) {
      const t = start + m * 60_000 + 59_999;
      expect(timeOfDay(t)).toBe(es.format(t));
    }
  });

  it("uses the row index as x and labels only whole indices", () => {
    const rows = toChartRows([point(at(1, 0), 10), point(at(2, 0), 20), point(at(3, 0), 30)]);
    expect(chartData(rows)).toEqual([
      [0, 1, 2],
      [10, 20, 30],
    ]);
    expect(xLabels(rows, [0, 0.5, 2, 5])).toEqual(["01:00", "", "03:00", ""]);
  });

  it("writes the percentage ticks and the tooltip", () => {
    expect(yLabels([0, 25, 100])).toEqual(["0%", "25%", "100%"]);
    expect(tooltipContent("09:05", 78.5)).toEqual({ title: "09:05", line: "percent : 78.5" });
  });
});
