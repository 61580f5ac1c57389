import { act, fireEvent, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { ReportView } from "../src/components/report/ReportView";
import type { BatteryReport } from "../src/lib/types";
import { deferred, installFakeShell, type FakeShell } from "./fake-shell";
import { renderWithMotion } from "./render";

const REPORT: BatteryReport = {
  generatedAt: "2026-12-15T10:30:00+00:00",
  htmlPath: "/home/u/.local/share/velmora/battery-report-20261215-103000.html",
  cycleCount: 132,
  designCapacityMwh: 57000,
  fullChargeCapacityMwh: 51870.4,
  recentUsage: [],
};

let shell: FakeShell;

beforeEach(() => {
  shell = installFakeShell();
  shell.answer("generate_report", REPORT);
  shell.answer("open_report_html", null);
});

const primary = () => screen.getAllByRole("button")[0] as HTMLButtonElement;

function tileValue(label: string) {
  return screen.getByText(label).parentElement!.lastElementChild!.textContent;
}

describe("ReportView", () => {
  it("starts empty with the hint", () => {
    renderWithMotion(<ReportView />);
    expect(primary().textContent).toBe("Generar informe");
    expect(screen.getByText("powercfg /batteryreport").className).toContain("font-mono");
    expect(screen.getByText("powercfg /batteryreport").parentElement!.textContent).toBe(
      "Usa powercfg /batteryreport para generar un informe HTML completo con historial de uso, capacidad y ciclos.",
    );
    expect(screen.queryByText("Informe generado")).toBeNull();
  });

  it("is busy and disabled while the report is made, so a second click does nothing", async () => {
    const pending = deferred<unknown>();
    shell.on("generate_report", () => pending.promise);
    renderWithMotion(<ReportView />);
    fireEvent.click(primary());
    fireEvent.click(primary());
    expect(primary().textContent).toBe("Generando");
    expect(primary().disabled).toBe(true);
    expect(shell.callsOf("generate_report")).toHaveLength(1);
    await act(async () => pending.resolve(REPORT));
    expect(primary().disabled).toBe(false);
    expect(primary().textContent).toBe("Generar informe");
  });

  it("shows the three tiles and the generation time", async () => {
    renderWithMotion(<ReportView />);
    fireEvent.click(primary());
    expect(await screen.findByText("Informe generado")).toBeTruthy();
    // 10:30 UTC in the tests' zone, Madrid.
    expect(screen.getByText("15/12/2026, 11:30:00")).toBeTruthy();
    expect(tileValue("Capacidad diseño")).toBe("57.00 Wh");
    expect(tileValue("Capacidad actual")).toBe("51.87 Wh");
    expect(tileValue("Ciclos")).toBe("132");
  });

  it.each<[number | null, string]>([
    [0, "0"],
    [null, "--"],
  ])("writes the cycle count %s as %s", async (cycleCount, text) => {
    shell.answer("generate_report", { ...REPORT, cycleCount });
    renderWithMotion(<ReportView />);
    fireEvent.click(primary());
    await screen.findByText("Informe generado");
    expect(tileValue("Ciclos")).toBe(text);
  });

  it("opens the report's own file", async () => {
    renderWithMotion(<ReportView />);
    fireEvent.click(primary());
    fireEvent.click(await screen.findByRole("button", { name: "Abrir HTML" }));
    expect(shell.callsOf("open_report_html").map((c) => c.args)).toEqual([{ path: REPORT.htmlPath }]);
  });

  it("keeps a shown report under a later failure, and the error until the next generate", async () => {
    renderWithMotion(<ReportView />);
    fireEvent.click(primary());
    await screen.findByText("Informe generado");

    shell.fail("open_report_html", "Comando del sistema fallido: no hay programa para abrirlo");
    fireEvent.click(screen.getByRole("button", { name: "Abrir HTML" }));
    expect((await screen.findByRole("alert")).textContent).toBe(
      "Comando del sistema fallido: no hay programa para abrirlo",
    );
    expect(screen.getByText("Informe generado")).toBeTruthy();

    shell.answer("open_report_html", null);
    fireEvent.click(screen.getByRole("button", { name: "Abrir HTML" }));
    await act(async () => {});
    expect(screen.getByRole("alert")).toBeTruthy();

    const pending = deferred<unknown>();
    shell.on("generate_report", () => pending.promise);
    fireEvent.click(primary());
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getByText("Informe generado")).toBeTruthy();
    await act(async () => pending.reject("IO: permiso denegado"));
    expect(screen.getByRole("alert").textContent).toBe("IO: permiso denegado");
    expect(screen.getByText("Informe generado")).toBeTruthy();
  });
});
