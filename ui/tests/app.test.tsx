import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { App } from "../src/App";
import { HEALTH, INFO, SETTINGS, VENDOR, deferred, installFakeShell, type FakeShell } from "./fake-shell";

let shell: FakeShell;

beforeEach(() => {
  shell = installFakeShell();
  shell.answer("battery_info", INFO);
  shell.answer("battery_health", HEALTH);
  shell.answer("vendor_info", VENDOR);
  shell.answer("is_elevated", true);
  shell.answer("history", []);
  shell.answer("get_settings", SETTINGS);
  shell.answer("power_plans", []);
});

// The start is over when both subscriptions are in and the page shows what the
// load gave: the reading on the Panel or the error box. React may draw the load
// after the subscriptions are made, so both are waited for.
async function app() {
  const r = render(<App />);
  await waitFor(() => {
    expect(shell.listenerCount("vendor://update")).toBe(1);
    const shown = screen.queryByRole("alert") !== null || screen.getByTestId("hero-percent").textContent !== "--";
    expect(shown).toBe(true);
  });
  return r;
}

function subtitle() {
  return screen.getByRole("link", { name: "velmora.dev" }).parentElement!.textContent;
}

const refreshIcon = () => screen.getByRole("button", { name: "Actualizar" }).querySelector("svg")!;

describe("App header", () => {
  it("links the maker's page outside the window", async () => {
    await app();
    const link = screen.getByRole("link", { name: "velmora.dev" });
    expect(link.getAttribute("href")).toBe("https://velmora.dev");
    expect(link.getAttribute("target")).toBe("_blank");
    expect(link.getAttribute("rel")).toBe("noreferrer");
  });

  it.each<[string, string, string]>([
    ["LENOVO", "82JW", "velmora.dev · LENOVO · 82JW"],
    ["LENOVO", "", "velmora.dev · LENOVO"],
    ["", "82JW", "velmora.dev · Detectando…"],
  ])("writes maker %j and model %j", async (manufacturer, model, text) => {
    shell.answer("vendor_info", { ...VENDOR, manufacturer, model });
    await app();
    expect(subtitle()).toBe(text);
  });

  it("says Detectando… while there is no vendor record", async () => {
    shell.fail("vendor_info", "x");
    await app();
    expect(subtitle()).toBe("velmora.dev · Detectando…");
  });

  it.each<[unknown, string]>([
    ["lenovo", "Lenovo"],
    ["asus", "ASUS"],
    ["generic", "Genérico"],
    ["dell", "Genérico"],
    [undefined, "Genérico"],
    ["constructor", "Genérico"],
  ])("shows the chip for vendor kind %j as %s", async (vendor, word) => {
    shell.answer("vendor_info", { ...VENDOR, vendor });
    await app();
    expect(screen.getByText(word, { selector: ".chip" })).toBeTruthy();
  });

  describe("refresh icon", () => {
    // The clock moves only when a test moves it, so the 500 ms are exact. It is
    // faked once the start is over, because waitFor runs on the real one.
    beforeEach(async () => {
      await app();
      vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    });
    afterEach(() => {
      vi.useRealTimers();
    });

    const spinning = () => refreshIcon().getAttribute("class")!.includes("animate-spin");
    const click = () => fireEvent.click(screen.getByRole("button", { name: "Actualizar" }));

    it("spins for the whole refresh and 500 ms beyond, also on failure", async () => {
      const pending = deferred<unknown>();
      shell.on("battery_info", () => pending.promise);
      click();
      expect(spinning()).toBe(true);
      await act(async () => pending.reject("WMI: fallo"));
      expect(spinning()).toBe(true);
      act(() => vi.advanceTimersByTime(499));
      expect(spinning()).toBe(true);
      act(() => vi.advanceTimersByTime(1));
      expect(spinning()).toBe(false);
      expect(screen.getByRole("alert").textContent).toBe("WMI: fallo");
    });

    it("keeps spinning until the later of two overlapping refreshes is done", async () => {
      const first = deferred<unknown>();
      const second = deferred<unknown>();
      const answers = [first, second];
      shell.on("battery_info", () => answers.shift()!.promise);
      click();
      click();
      await act(async () => first.resolve(INFO));
      act(() => vi.advanceTimersByTime(1000));
      expect(spinning()).toBe(true);
      await act(async () => second.resolve(INFO));
      act(() => vi.advanceTimersByTime(500));
      expect(spinning()).toBe(false);
    });
  });
});

describe("App frame", () => {
  it("shows a start failure in the error box until a refresh succeeds", async () => {
    shell.fail("vendor_info", "Fabricante no soportado para esta operación");
    await app();
    expect(screen.getByRole("alert").textContent).toBe("Fabricante no soportado para esta operación");
    shell.answer("vendor_info", VENDOR);
    fireEvent.click(screen.getByRole("button", { name: "Actualizar" }));
    await waitFor(() => expect(screen.queryByRole("alert")).toBeNull());
  });

  it("opens on the Panel and changes tabs from the side navigation", async () => {
    await app();
    expect(await screen.findByText("Salud de la batería")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Panel" }).getAttribute("aria-current")).toBe("page");

    fireEvent.click(screen.getByRole("button", { name: "Historial" }));
    expect(await screen.findByText("Carga a lo largo del tiempo")).toBeTruthy();
    expect(screen.queryByText("Salud de la batería")).toBeNull();

    fireEvent.click(screen.getByRole("button", { name: "Informe" }));
    expect(await screen.findByText("Informe de batería")).toBeTruthy();

    fireEvent.click(screen.getByRole("button", { name: "Ajustes" }));
    expect(await screen.findByText("Notificaciones")).toBeTruthy();
  });

  it("creates a tab's view anew on every entry", async () => {
    await app();
    await screen.findByText("Salud de la batería");
    fireEvent.click(screen.getByRole("button", { name: "Ajustes" }));
    await screen.findByText("Notificaciones");
    fireEvent.click(screen.getByRole("button", { name: "Panel" }));
    await screen.findByText("Salud de la batería");
    fireEvent.click(screen.getByRole("button", { name: "Ajustes" }));
    await screen.findByText("Notificaciones");
    expect(shell.callsOf("get_settings")).toHaveLength(2);
    expect(shell.callsOf("is_elevated")).toHaveLength(2);
  });
});
