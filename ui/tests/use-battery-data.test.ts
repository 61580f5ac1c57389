import { act, renderHook, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { useBatteryData } from "../src/hooks/use-battery-data";
import { HEALTH, INFO, VENDOR, deferred, installFakeShell, type FakeShell } from "./fake-shell";

let shell: FakeShell;

beforeEach(() => {
  shell = installFakeShell();
  shell.answer("battery_info", INFO);
  shell.answer("battery_health", HEALTH);
  shell.answer("vendor_info", VENDOR);
});

// The start is over when both subscriptions are in and the hook shows what the
// load gave: the records or the error. The load's state is set before the
// subscriptions, but React may draw it after them, so both are waited for.
async function started() {
  const hook = renderHook(() => useBatteryData());
  await waitFor(() => {
    expect(shell.listenerCount("vendor://update")).toBe(1);
    const { info, error } = hook.result.current;
    expect(info !== null || error !== null).toBe(true);
  });
  return hook;
}

describe("useBatteryData", () => {
  it("loads the three records once, each with an empty argument object", async () => {
    const { result } = await started();
    expect(result.current.info).toEqual(INFO);
    expect(result.current.health).toEqual(HEALTH);
    expect(result.current.vendor).toEqual(VENDOR);
    expect(result.current.error).toBeNull();
    expect(shell.calls.map((c) => c.cmd).sort()).toEqual(["battery_health", "battery_info", "vendor_info"]);
    for (const c of shell.calls) expect(c.args).toEqual({});
    expect(shell.listenerCount("battery://update")).toBe(1);
  });

  it("shows the first failure and no record at all when one start command fails", async () => {
    shell.fail("battery_health", "WMI: HRESULT Call failed with: 0x80041010");
    const { result } = await started();
    expect(result.current.error).toBe("WMI: HRESULT Call failed with: 0x80041010");
    expect(result.current.info).toBeNull();
    expect(result.current.health).toBeNull();
    expect(result.current.vendor).toBeNull();

    // The next reading still arrives; the error stays until a refresh succeeds.
    act(() => shell.emit("battery://update", INFO));
    expect(result.current.info).toEqual(INFO);
    expect(result.current.error).toBe("WMI: HRESULT Call failed with: 0x80041010");
  });

  it("does not hear events sent while the start load runs", async () => {
    const slow = deferred<unknown>();
    shell.on("battery_info", () => slow.promise);
    const { result } = renderHook(() => useBatteryData());
    shell.emit("battery://update", { ...INFO, percent: 5 });
    slow.resolve(INFO);
    await waitFor(() => {
      expect(shell.listenerCount("vendor://update")).toBe(1);
      expect(result.current.info).not.toBeNull();
    });
    expect(result.current.info?.percent).toBe(72.4);
  });

  it("replaces the reading whole with each battery event", async () => {
    const { result } = await started();
    const next = { ...INFO, percent: 73, state: "charging", temperatureC: null };
    act(() => shell.emit("battery://update", next));
    expect(result.current.info).toEqual(next);
  });

  it("keeps the same record when a reading repeats the last one", async () => {
    const { result } = await started();
    act(() => shell.emit("battery://update", { ...INFO }));
    const first = result.current.info;
    act(() => shell.emit("battery://update", { ...INFO }));
    expect(result.current.info).toBe(first);
    act(() => shell.emit("battery://update", { ...INFO, powerWatts: -3 }));
    expect(result.current.info).not.toBe(first);
  });

  it("holds readings while the page is hidden and shows the newest once it is shown", async () => {
    let visibility: DocumentVisibilityState = "visible";
    vi.spyOn(document, "visibilityState", "get").mockImplementation(() => visibility);
    const { result } = await started();
    visibility = "hidden";
    act(() => shell.emit("battery://update", { ...INFO, percent: 70 }));
    act(() => shell.emit("battery://update", { ...INFO, percent: 69 }));
    expect(result.current.info).toEqual(INFO);

    visibility = "visible";
    act(() => document.dispatchEvent(new Event("visibilitychange")));
    expect(result.current.info?.percent).toBe(69);
    // Shown once: a later visibility change brings nothing back.
    act(() => shell.emit("battery://update", { ...INFO, percent: 68 }));
    act(() => document.dispatchEvent(new Event("visibilitychange")));
    expect(result.current.info?.percent).toBe(68);
  });

  it.each<[string, Array<"event" | "refresh">, number]>([
    ["an event, then a refresh answer", ["event", "refresh"], 60],
    ["a refresh answer, then an event", ["refresh", "event"], 69],
  ])("shows what came last while hidden: %s", async (_name, order, shown) => {
    let visibility: DocumentVisibilityState = "visible";
    vi.spyOn(document, "visibilityState", "get").mockImplementation(() => visibility);
    const { result } = await started();
    visibility = "hidden";
    shell.answer("battery_info", { ...INFO, percent: 60 });
    for (const step of order) {
      if (step === "event") act(() => shell.emit("battery://update", { ...INFO, percent: 69 }));
      else await act(() => result.current.refresh());
    }

    visibility = "visible";
    act(() => document.dispatchEvent(new Event("visibilitychange")));
    expect(result.current.info?.percent).toBe(shown);
  });

  it("asks for the vendor record again when the vendor event arrives", async () => {
    const { result } = await started();
    const changed = { ...VENDOR, currentLimit: 60 };
    shell.answer("vendor_info", changed);
    act(() => shell.emit("vendor://update", null));
    await waitFor(() => expect(result.current.vendor).toEqual(changed));
    expect(shell.callsOf("vendor_info")).toHaveLength(2);
  });

  it("keeps the vendor record when its reload after the event fails", async () => {
    const { result } = await started();
    shell.fail("vendor_info", "Comando del sistema fallido: powershell");
    act(() => shell.emit("vendor://update", null));
    await waitFor(() => expect(shell.callsOf("vendor_info")).toHaveLength(2));
    await act(async () => {});
    expect(result.current.vendor).toEqual(VENDOR);
    expect(result.current.error).toBeNull();
  });

  it("keeps the shown records on a failed refresh and clears the error on a good one", async () => {
    const { result } = await started();
    shell.fail("battery_info", "WMI: sin batería");
    await act(() => result.current.refresh());
    expect(result.current.error).toBe("WMI: sin batería");
    expect(result.current.info).toEqual(INFO);
    expect(result.current.vendor).toEqual(VENDOR);

    const newer = { ...INFO, percent: 50 };
    shell.answer("battery_info", newer);
    await act(() => result.current.refresh());
    expect(result.current.error).toBeNull();
    expect(result.current.info).toEqual(newer);
  });

  it("never rejects from refresh", async () => {
    const { result } = await started();
    shell.fail("vendor_info", "x");
    await expect(result.current.refresh()).resolves.toBeUndefined();
  });

  it("drops both subscriptions on unmount", async () => {
    const { unmount } = await started();
    unmount();
    await waitFor(() => expect(shell.listenerCount("battery://update")).toBe(0));
    expect(shell.listenerCount("vendor://update")).toBe(0);
  });
});
