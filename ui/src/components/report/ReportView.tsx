import { useState } from "react";
import { ExternalLink, FileText, LoaderCircle } from "lucide-react";
import { m } from "motion/react";
import { api } from "../../lib/api";
import { DASH, formatEnergy } from "../../lib/format";
import { errorText } from "../../lib/ipc";
import type { BatteryReport } from "../../lib/types";
import { StatTile } from "../dashboard/StatTile";

export function formatInstant(text: string): string {
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? text : d.toLocaleString("es-ES");
}

export function ReportView() {
  const [report, setReport] = useState<BatteryReport | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const generate = async () => {
    setBusy(true);
    setError(null);
    try {
      setReport(await api.generateReport());
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const open = (path: string) => {
    api.openReportHtml(path).catch((e: unknown) => setError(errorText(e)));
  };

  return (
    <div className="flex flex-col gap-4">
      <div className="card">
        <div className="flex items-center justify-between gap-3">
          <div className="flex items-center gap-2 text-sm font-semibold">
            <FileText className="size-4 text-accent" aria-hidden />
            Informe de batería
          </div>
          <button type="button" className="btn-primary" disabled={busy} onClick={() => void generate()}>
            {busy ? (
              <>
                <LoaderCircle className="size-4 animate-spin" aria-hidden />
                Generando
              </>
            ) : (
              "Generar informe"
            )}
          </button>
        </div>
        <p className="mt-2 text-xs text-text-muted">
          {"Usa "}
          <span className="font-mono text-accent">powercfg /batteryreport</span>
          {" "}
          {"para generar un informe HTML completo con historial de uso, capacidad y ciclos."}
        </p>
      </div>

      {error !== null && (
        <div role="alert" className="card border-danger/40 bg-danger/10 text-sm text-danger">
          {error}
        </div>
      )}

      {report && (
        <m.div
          className="card flex flex-col gap-4"
          initial={{ opacity: 0, y: 8 }}
          animate={{ opacity: 1, y: 0 }}
        >
          <div className="flex items-center justify-between gap-3">
            <div>
              <div className="text-sm font-semibold">Informe generado</div>
              <div className="text-xs text-text-muted">{formatInstant(report.generatedAt)}</div>
            </div>
            <button type="button" className="btn-ghost" onClick={() => open(report.htmlPath)}>
              <ExternalLink className="size-4" aria-hidden />
              Abrir HTML
            </button>
          </div>
          <div className="grid grid-cols-3 gap-3">
            <StatTile label="Capacidad diseño" value={formatEnergy(report.designCapacityMwh)} />
            <StatTile label="Capacidad actual" value={formatEnergy(report.fullChargeCapacityMwh)} />
            <StatTile
              label="Ciclos"
              value={typeof report.cycleCount === "number" ? report.cycleCount.toFixed(0) : DASH}
            />
          </div>
        </m.div>
      )}
    </div>
  );
}
