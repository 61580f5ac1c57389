import { act, fireEvent, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { SettingsView } from "../src/components/settings/SettingsView";
import type { AppSettings, PowerPlan } from "../src/lib/types";
import { SETTINGS, deferred, installFakeShell, type Deferred, type FakeShell } from "./fake-shell";
import { renderWithMotion } from "./render";

const PLANS: PowerPlan[] = [
  { guid: "381b4222-f694-41f0-9685-ff5bb260df2e", name: "Equilibrado", active: true },
  { guid: "8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c", name: "Alto rendimiento", active: false },
];

let shell: FakeShell;

beforeEach(() => {
  shell = installFakeShell();
  shell.answer("get_settings", SETTINGS);
  shell.answer("power_plans", PLANS);
  shell.answer("save_settings", null);
});

async function view(settings: AppSettings = SETTINGS) {
  shell.answer("get_settings", settings);
  const r = renderWithMotion(<SettingsView />);
  await screen.findByText("Notificaciones");
  return r;
}

const toggle = (label: string) => screen.getByRole("switch", { name: label });
const saved = () => shell.callsOf("save_settings").map((c) => (c.args as { settings: AppSettings }).settings);

describe("SettingsView loading", () => {
  it("shows the loading card until both answers are in, and stays there when the settings fail", async () => {
    const plans = deferred<unknown>();
    shell.on("power_plans", () => plans.promise);
    renderWithMotion(<SettingsView />);
    expect(screen.getByText("Cargando ajustes...")).toBeTruthy();
    expect(shell.callsOf("get_settings")).toHaveLength(1);
    expect(shell.callsOf("power_plans")).toHaveLength(1);
    await act(async () => {});
    expect(screen.getByText("Cargando ajustes...")).toBeTruthy();
    await act(async () => plans.resolve(PLANS));
    expect(screen.getByText("Notificaciones")).toBeTruthy();
  });

  it("stays on the loading card when the settings cannot be read", async () => {
    shell.fail("get_settings", "x");
    renderWithMotion(<SettingsView />);
    await act(async () => {});
    expect(screen.getByText("Cargando ajustes...")).toBeTruthy();
  });

  it("hides the plan selects when the plan list fails, also with the switch on", async () => {
    shell.fail("power_plans", "Comando del sistema fallido: powercfg");
    await view({ ...SETTINGS, autoSwitchPowerPlan: true });
    expect(toggle("Cambiar perfil al conectar/desconectar AC").getAttribute("aria-checked")).toBe("true");
    expect(screen.queryByLabelText("Con cargador")).toBeNull();
  });
});

describe("SettingsView saving", () => {
  it("saves the whole record on a switch, keeping the fields it does not show", async () => {
    await view();
    fireEvent.click(toggle("Iniciar con Windows"));
    await screen.findByText("Guardado");
    expect(saved()).toEqual([{ ...SETTINGS, startWithWindows: true }]);
    expect(Object.keys(saved()[0])).toEqual(Object.keys(SETTINGS));
    expect(toggle("Iniciar con Windows").getAttribute("aria-checked")).toBe("true");
  });

  it.each<[string, keyof AppSettings]>([
    ["Avisar cuando la batería esté baja", "notifyLowBattery"],
    ["Avisar al cargar completamente", "notifyFullCharge"],
    ["Avisar si la temperatura sube demasiado", "notifyHighTemp"],
    ["Cambiar perfil al conectar/desconectar AC", "autoSwitchPowerPlan"],
    ["Iniciar con Windows", "startWithWindows"],
    ["Iniciar minimizado en la bandeja", "startMinimized"],
    ["Al cerrar la ventana, minimizar a la bandeja", "minimizeToTray"],
  ])("the switch %j saves %s flipped", async (label, field) => {
    await view();
    expect(toggle(label).getAttribute("aria-checked")).toBe(String(SETTINGS[field]));
    fireEvent.click(toggle(label));
    await screen.findByText("Guardado");
    expect(saved()).toEqual([{ ...SETTINGS, [field]: !SETTINGS[field] }]);
  });

  it.each<[string, keyof AppSettings, string, number]>([
    ["Umbral de batería baja", "lowBatteryThreshold", "45", 45],
    ["Umbral de temperatura", "highTempThreshold", "58", 58],
  ])("the slider %j saves %s as a number", async (label, field, value, number) => {
    await view({ ...SETTINGS, notifyHighTemp: true });
    const slider = screen.getByLabelText(label) as HTMLInputElement;
    expect([slider.min, slider.max, slider.step]).toEqual(
      field === "lowBatteryThreshold" ? ["5", "50", "5"] : ["35", "60", "1"],
    );
    fireEvent.change(slider, { target: { value } });
    await screen.findByText("Guardado");
    expect(saved()).toEqual([{ ...SETTINGS, notifyHighTemp: true, [field]: number }]);
  });

  it("groups the controls under their titles", async () => {
    await view();
    expect(screen.getAllByRole("heading").map((h) => h.textContent)).toEqual([
      "Notificaciones",
      "Perfiles de energía automáticos",
      "Aplicación",
    ]);
  });

  it("toggles from a click anywhere on the row", async () => {
    await view();
    fireEvent.click(screen.getByText("Avisar al cargar completamente"));
    await screen.findByText("Guardado");
    expect(saved()).toEqual([{ ...SETTINGS, notifyFullCharge: false }]);
  });

  it("hides the low-battery slider when its switch is off, and keeps its value in later saves", async () => {
    await view();
    expect(screen.getByLabelText("Umbral de batería baja")).toBeTruthy();
    fireEvent.click(toggle("Avisar cuando la batería esté baja"));
    await waitFor(() => expect(screen.queryByLabelText("Umbral de batería baja")).toBeNull());
    fireEvent.click(toggle("Iniciar minimizado en la bandeja"));
    await waitFor(() => expect(saved()).toHaveLength(2));
    expect(saved()[1]).toEqual({ ...SETTINGS, notifyLowBattery: false, startMinimized: true });
  });

  it("saves at every slider value it passes", async () => {
    await view();
    const slider = screen.getByLabelText("Umbral de batería baja");
    for (const v of ["25", "30", "35"]) fireEvent.change(slider, { target: { value: v } });
    await waitFor(() => expect(saved()).toHaveLength(3));
    expect(saved().map((s) => s.lowBatteryThreshold)).toEqual([25, 30, 35]);
    expect(saved().at(-1)).toEqual({ ...SETTINGS, lowBatteryThreshold: 35 });
    await waitFor(() => expect(screen.getByText("35%")).toBeTruthy());
  });

  it("writes an off-grid threshold as stored", async () => {
    await view({ ...SETTINGS, lowBatteryThreshold: 7, notifyHighTemp: true, highTempThreshold: 50 });
    expect(screen.getByText("7%")).toBeTruthy();
    expect(screen.getByText("50 °C")).toBeTruthy();
  });

  it("offers — and the plans, and saves null for —", async () => {
    await view({ ...SETTINGS, autoSwitchPowerPlan: true, powerPlanOnAc: PLANS[1].guid });
    const ac = screen.getByLabelText("Con cargador") as HTMLSelectElement;
    expect([...ac.options].map((o) => [o.value, o.text])).toEqual([
      ["", "—"],
      [PLANS[0].guid, "Equilibrado"],
      [PLANS[1].guid, "Alto rendimiento"],
    ]);
    expect(ac.value).toBe(PLANS[1].guid);
    fireEvent.change(ac, { target: { value: "" } });
    await waitFor(() => expect(saved()).toHaveLength(1));
    expect(saved()[0]).toEqual({ ...SETTINGS, autoSwitchPowerPlan: true, powerPlanOnAc: null });
  });

  it("shows — for a stored plan that is not listed, and keeps it stored", async () => {
    const gone = "00000000-0000-0000-0000-000000000000";
    await view({ ...SETTINGS, autoSwitchPowerPlan: true, powerPlanOnBattery: gone });
    expect((screen.getByLabelText("Con batería") as HTMLSelectElement).value).toBe("");
    fireEvent.change(screen.getByLabelText("Con cargador"), { target: { value: PLANS[0].guid } });
    await waitFor(() => expect(saved()).toHaveLength(1));
    expect(saved()[0].powerPlanOnBattery).toBe(gone);
    expect(saved()[0].powerPlanOnAc).toBe(PLANS[0].guid);
  });

  it("shows a failed save's text and puts the control back", async () => {
    shell.fail("save_settings", "IO: No space left on device");
    await view();
    fireEvent.click(toggle("Iniciar con Windows"));
    expect(await screen.findByText("IO: No space left on device")).toBeTruthy();
    expect(toggle("Iniciar con Windows").getAttribute("aria-checked")).toBe("false");
  });

  it("clears Guardado 1500 ms after the save", async () => {
    const save = deferred<unknown>();
    shell.on("save_settings", () => save.promise);
    await view();
    // The clock moves only when the test moves it, from the moment the save
    // answers. It is faked after the load, because findBy* runs on the real one.
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      fireEvent.click(toggle("Iniciar con Windows"));
      await act(async () => save.resolve(null));
      expect(screen.getByText("Guardado")).toBeTruthy();
      act(() => vi.advanceTimersByTime(1499));
      expect(screen.getByText("Guardado")).toBeTruthy();
      act(() => vi.advanceTimersByTime(1));
      expect(screen.queryByText("Guardado")).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  describe("two quick changes to different fields", () => {
    let answers: Deferred<unknown>[];

    beforeEach(() => {
      answers = [];
      shell.on("save_settings", () => {
        const d = deferred<unknown>();
        answers.push(d);
        return d.promise;
      });
    });

    it.each<[string, number[]]>([
      ["in order", [0, 1]],
      ["out of order", [1, 0]],
    ])("are both kept when the saves answer %s", async (_name, order) => {
      await view();
      fireEvent.click(toggle("Avisar al cargar completamente"));
      fireEvent.click(toggle("Iniciar minimizado en la bandeja"));
      expect(saved()).toEqual([
        { ...SETTINGS, notifyFullCharge: false },
        { ...SETTINGS, notifyFullCharge: false, startMinimized: true },
      ]);
      for (const i of order) await act(async () => answers[i].resolve(null));
      expect(toggle("Avisar al cargar completamente").getAttribute("aria-checked")).toBe("false");
      expect(toggle("Iniciar minimizado en la bandeja").getAttribute("aria-checked")).toBe("true");
    });

    it("build on the shown copy again once every save has answered", async () => {
      await view();
      fireEvent.click(toggle("Avisar al cargar completamente"));
      await act(async () => answers[0].reject("IO: fallo"));
      fireEvent.click(toggle("Iniciar minimizado en la bandeja"));
      expect(saved()[1]).toEqual({ ...SETTINGS, startMinimized: true });
    });
  });

  it("leaves the saving look on the message box while a save runs", async () => {
    const first = deferred<unknown>();
    const second = deferred<unknown>();
    const answers = [first, second];
    shell.on("save_settings", () => answers.shift()!.promise);
    await view();
    // Guardado goes away 1500 ms after a save; a busy machine can take that long
    // between two steps here, so the clock stands still for the whole test.
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      fireEvent.click(toggle("Iniciar con Windows"));
      await act(async () => first.resolve(null));
      expect(screen.getByText("Guardado")).toBeTruthy();
      expect(screen.getByRole("status").className).toContain("text-success");
      fireEvent.click(toggle("Iniciar minimizado en la bandeja"));
      expect(screen.getByRole("status").className).toContain("text-text-muted");
      await act(async () => second.resolve(null));
      expect(screen.getByRole("status").className).toContain("text-success");
    } finally {
      vi.useRealTimers();
    }
  });
});
