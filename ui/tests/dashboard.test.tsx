import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { DashboardView } from "../src/components/dashboard/DashboardView";
import { healthLabel } from "../src/components/dashboard/health-label";
import { limitPreset } from "../src/components/dashboard/limit-preset";
import { ADMIN_ERROR_PATTERN } from "../src/components/dashboard/admin";
import type { BatteryHealth, BatteryInfo, VendorInfo } from "../src/lib/types";
import { HEALTH, INFO, VENDOR, deferred, installFakeShell, type FakeShell } from "./fake-shell";
import { renderWithMotion } from "./render";

let shell: FakeShell;

beforeEach(() => {
  shell = installFakeShell();
  shell.answer("is_elevated", true);
});

function panel(
  info: BatteryInfo | null = INFO,
  health: BatteryHealth | null = HEALTH,
  vendor: VendorInfo | null = VENDOR,
  onLimitChange = vi.fn(),
) {
  return renderWithMotion(
    <DashboardView info={info} health={health} vendor={vendor} onLimitChange={onLimitChange} />,
  );
}

function tile(label: string) {
  return screen.getByText(label).parentElement!.lastElementChild!.textContent;
}

function techValue(label: string) {
  return screen.getByText(label).nextElementSibling!.textContent;
}

describe("healthLabel and limitPreset", () => {
  it.each<[number, string]>([
    [104, "Excelente"],
    [90, "Excelente"],
    [89.9, "Buena"],
    [80, "Buena"],
    [65, "Aceptable"],
    [50, "Degradada"],
    [49.9, "Crítica"],
  ])("health %s → %s", (p, word) => expect(healthLabel(p)).toBe(word));

  it.each<[number, string, string, string]>([
    [40, "Máx. vida", "Portátil siempre enchufado", "text-success"],
    [65, "Máx. vida", "Portátil siempre enchufado", "text-success"],
    [66, "Balance", "Uso diario recomendado", "text-accent"],
    [85, "Balance", "Uso diario recomendado", "text-accent"],
    [86, "Máx. capacidad", "Viajes y autonomía", "text-warning"],
  ])("preset %s → %s", (n, title, description, color) => {
    expect(limitPreset(n)).toMatchObject({ title, description, color });
  });

  it.each<[string, boolean]>([
    ["Access is DENIED", true],
    ["HRESULT 0x80070005", true],
    ["Acceso denegado", true],
    ["Requires elevation", true],
    ["Run as Administrator", true],
    ["Fabricante no soportado para esta operación", false],
  ])("admin pattern on %j → %s", (text, hit) => expect(ADMIN_ERROR_PATTERN.test(text)).toBe(hit));
});

describe("hero card", () => {
  it("shows the placeholders without a reading", () => {
    panel(null, null, null);
    const ring = screen.getByRole("img", { name: "Batería 0 por ciento" });
    expect(within(ring).getByTestId("ring-arc").getAttribute("class")).toContain("text-danger");
    expect(screen.getByText("Desconocido").className).toContain("text-[#a1a1aa]");
    expect(screen.getByTestId("hero-percent").textContent).toBe("--");
    expect(screen.getByText("Estado desconocido")).toBeTruthy();
    expect([tile("Potencia"), tile("Tiempo"), tile("Temp.")]).toEqual(["--", "--", "--"]);
  });

  it("treats a full battery as charging and times it from the remaining minutes", () => {
    panel({ ...INFO, state: "full", percent: 100, onAc: true, timeRemainingMinutes: 65, timeToFullMinutes: 3 });
    const ring = screen.getByRole("img", { name: "Batería 100 por ciento" });
    expect(within(ring).getByTestId("ring-arc").getAttribute("class")).toContain("text-success");
    expect(within(ring).getByText("⚡ cargando")).toBeTruthy();
    expect(screen.getByTestId("hero-percent").className).toContain("text-success");
    expect(screen.getByText("Enchufada").className).toContain("text-accent");
    expect(screen.getByText("Batería llena")).toBeTruthy();
    expect(tile("Tiempo")).toBe("1h 05m");
  });

  it.each<[Partial<BatteryInfo>, string, string]>([
    [{ state: "charging", timeToFullMinutes: 42 }, "Cargando", "Cargando · 42 min hasta el máximo"],
    [{ state: "discharging", timeRemainingMinutes: 185 }, "Descargando", "Descargando · 3h 05m restantes"],
    [{ state: "idle", onAc: true }, "Enchufada", "Inactiva (enchufada)"],
    [{ state: "unknown", onAc: true }, "Enchufada", "Estado desconocido"],
    [{ state: "unknown", onAc: false }, "Desconocido", "Estado desconocido"],
    [{ state: "weird", onAc: true }, "Desconocido", "Estado desconocido"],
  ])("state %j gives the chip %s and the line %s", (patch, chip, line) => {
    panel({ ...INFO, ...patch });
    expect(screen.getByText(chip).classList.contains("chip")).toBe(true);
    expect(screen.getByText(line)).toBeTruthy();
  });

  it("keeps the unknown state's chip grey even on mains", () => {
    panel({ ...INFO, state: "unknown", onAc: true });
    expect(screen.getByText("Enchufada").className).toContain("text-[#a1a1aa]");
  });

  it("clamps the ring above 100 % but not the heading", () => {
    panel({ ...INFO, percent: 104.6, state: "discharging" });
    expect(screen.getByRole("img", { name: "Batería 100 por ciento" })).toBeTruthy();
    expect(screen.getByTestId("hero-percent").textContent).toBe("105%");
  });

  it("writes power, time and temperature", () => {
    panel({ ...INFO, powerWatts: 12.34, state: "charging", timeToFullMinutes: 60, temperatureC: 36.6 });
    expect([tile("Potencia"), tile("Tiempo"), tile("Temp.")]).toEqual(["+12.3 W", "1h 00m", "37 °C"]);
  });
});

describe("HealthCard", () => {
  it("reads a health above 100 % as a full bar, its value and Excelente in green", async () => {
    panel(INFO, { ...HEALTH, healthPercent: 104 });
    expect(screen.getByTestId("health-value").textContent).toBe("104%");
    expect(screen.getByTestId("health-value").className).toContain("text-success");
    expect(screen.getByTestId("health-chip").textContent).toBe("Excelente");
    expect(screen.getByTestId("health-chip").className).toContain("text-success");
    // The bar grows to its width over 0.8 s.
    await waitFor(() => expect(screen.getByTestId("health-bar").style.width).toBe("100%"));
  });

  it("uses the word's and the colour's own thresholds", () => {
    panel(INFO, { ...HEALTH, healthPercent: 47 });
    expect(screen.getByTestId("health-chip").textContent).toBe("Crítica");
    expect(screen.getByTestId("health-chip").className).toContain("text-warning");
  });

  it("shows the dashes without a record", () => {
    panel(INFO, null);
    expect(screen.getByTestId("health-value").textContent).toBe("--");
    expect(screen.getByTestId("health-chip").textContent).toBe("--");
    expect(screen.getByText("Actual: --")).toBeTruthy();
    expect(screen.queryByText("Ciclos de carga")).toBeNull();
  });

  it("shows the capacities", () => {
    panel();
    expect(screen.getByText("Actual: 51.87 Wh")).toBeTruthy();
    expect(screen.getByText("Diseño: 57.00 Wh")).toBeTruthy();
  });

  it.each<[number | null, string | null]>([
    [null, null],
    [0, "0"],
    [132, "132"],
  ])("cycle count %s", (cycleCount, shown) => {
    panel(INFO, { ...HEALTH, cycleCount });
    const label = screen.queryByText("Ciclos de carga");
    if (shown === null) expect(label).toBeNull();
    else expect(label!.nextElementSibling!.textContent).toBe(shown);
  });
});

describe("TechDataCard", () => {
  it("writes the rows", () => {
    panel();
    expect(techValue("Química")).toBe("LiP");
    expect(techValue("Voltaje")).toBe("11.55 V");
    expect(techValue("Fabricante")).toBe("Sunwoda");
    expect(techValue("Modelo")).toBe("L20M4PC1");
    expect(techValue("Serie")).toBe("1234");
  });

  it("shows dashes for a zero voltage and empty texts", () => {
    panel({ ...INFO, voltage: 0, chemistry: "" }, { ...HEALTH, manufacturer: "", deviceName: "", serialNumber: "" });
    for (const label of ["Química", "Voltaje", "Fabricante", "Modelo", "Serie"]) expect(techValue(label)).toBe("--");
  });
});

describe("ChargeLimitCard", () => {
  const presets = () => screen.getAllByRole("button").filter((b) => b.hasAttribute("aria-pressed"));

  it("waits for the vendor record but asks for elevation already", async () => {
    panel(INFO, HEALTH, null);
    expect(screen.getByText("Detectando fabricante...")).toBeTruthy();
    await waitFor(() => expect(shell.callsOf("is_elevated")).toHaveLength(1));
  });

  it("explains an unsupported machine, with an empty maker read as desconocido", () => {
    panel(INFO, HEALTH, { ...VENDOR, vendor: "generic", manufacturer: "", chargeLimitSupported: false });
    expect(screen.getByText("Límite de carga no soportado")).toBeTruthy();
    expect(
      screen.getByText(
        "Tu equipo (desconocido) no expone control del umbral de carga por hardware. Puedes configurar avisos en Ajustes para recibir notificaciones al 80 %.",
      ),
    ).toBeTruthy();
  });

  it("names the method by vendor", () => {
    const { unmount } = panel();
    expect(screen.getByText("Lenovo Conservation Mode")).toBeTruthy();
    expect(
      screen.getByText(
        "Limitar la carga máxima prolonga significativamente la vida útil de la batería. Se recomienda 80 % para uso diario y 60 % si el portátil está siempre enchufado.",
      ),
    ).toBeTruthy();
    unmount();
    panel(INFO, HEALTH, { ...VENDOR, vendor: "asus" });
    expect(screen.getByText("ASUS Battery Health")).toBeTruthy();
  });

  it("offers 60, 80 and 100 when the list is empty and selects the current limit", () => {
    panel(INFO, HEALTH, { ...VENDOR, supportedLimits: [], currentLimit: 100 });
    expect(presets().map((b) => within(b).getByText(/%$/).textContent)).toEqual(["60%", "80%", "100%"]);
    expect(presets().map((b) => b.getAttribute("aria-pressed"))).toEqual(["false", "false", "true"]);
  });

  it.each<[number | null]>([[null], [70]])("selects none for the limit %s", (currentLimit) => {
    panel(INFO, HEALTH, { ...VENDOR, currentLimit });
    expect(presets().every((b) => b.getAttribute("aria-pressed") === "false")).toBe(true);
  });

  it("shows the admin notice from the start without elevation, presets still enabled", async () => {
    shell.answer("is_elevated", false);
    panel();
    await screen.findByTestId("admin-notice");
    expect(screen.getByText("Necesita permisos de administrador")).toBeTruthy();
    expect(
      screen.getByText(
        "Los fabricantes exponen el control de carga solo a procesos elevados. Reinicia la app como administrador (solo una vez) y podrás aplicar el límite.",
      ),
    ).toBeTruthy();
    expect(presets().every((b) => !(b as HTMLButtonElement).disabled)).toBe(true);
  });

  it("shows no admin notice when elevation cannot be asked", async () => {
    shell.fail("is_elevated", "boom");
    panel();
    await waitFor(() => expect(shell.callsOf("is_elevated")).toHaveLength(1));
    await act(async () => {});
    expect(screen.queryByTestId("admin-notice")).toBeNull();
  });

  it.each<[string, boolean]>([
    ["Comando del sistema fallido: Access DeNiEd", true],
    ["Comando del sistema fallido: 0x80070005", true],
    ["Fabricante no soportado para esta operación", false],
  ])("shows the failure %j unchanged; admin notice %s", async (text, admin) => {
    shell.fail("set_charge_limit", text);
    const onChange = vi.fn();
    panel(INFO, HEALTH, VENDOR, onChange);
    fireEvent.click(presets()[0]);
    expect((await screen.findByRole("alert")).textContent).toBe(text);
    expect(screen.queryByTestId("admin-notice") !== null).toBe(admin);
    expect(onChange).not.toHaveBeenCalled();
  });

  it("disables every preset while one is applied, then calls onChange", async () => {
    const pending = deferred<null>();
    shell.on("set_charge_limit", () => pending.promise);
    const onChange = vi.fn();
    panel(INFO, HEALTH, VENDOR, onChange);
    fireEvent.click(presets()[0]);
    fireEvent.click(presets()[2]);
    expect(await screen.findByText("Aplicando...")).toBeTruthy();
    expect(within(presets()[0]).getByText("Aplicando...")).toBeTruthy();
    expect(presets().every((b) => (b as HTMLButtonElement).disabled)).toBe(true);
    fireEvent.click(presets()[1]);
    expect(shell.callsOf("set_charge_limit").map((c) => c.args)).toEqual([{ limit: 60 }]);

    await act(async () => pending.resolve(null));
    expect(onChange).toHaveBeenCalledTimes(1);
    expect(screen.queryByText("Aplicando...")).toBeNull();
    expect(presets().every((b) => !(b as HTMLButtonElement).disabled)).toBe(true);
  });

  it("clears the old error when a new preset is applied", async () => {
    shell.fail("set_charge_limit", "Fabricante no soportado para esta operación");
    panel();
    fireEvent.click(presets()[0]);
    await screen.findByRole("alert");
    shell.answer("set_charge_limit", null);
    fireEvent.click(presets()[1]);
    await waitFor(() => expect(screen.queryByRole("alert")).toBeNull());
  });

  it("shows a failed relaunch in the card", async () => {
    shell.answer("is_elevated", false);
    shell.fail("relaunch_as_admin", "Comando del sistema fallido: no se encuentra powershell");
    panel();
    fireEvent.click(await screen.findByText("Reiniciar como admin"));
    expect((await screen.findByRole("alert")).textContent).toBe(
      "Comando del sistema fallido: no se encuentra powershell",
    );
    expect(shell.callsOf("relaunch_as_admin")[0].args).toEqual({});
  });
});
