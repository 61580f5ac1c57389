import { useCallback, useEffect, useRef, useState } from "react";
import { api, onBatteryUpdate, onVendorUpdate } from "../lib/api";
import { errorText } from "../lib/ipc";
import type { BatteryHealth, BatteryInfo, VendorInfo } from "../lib/types";

function sameReading(a: BatteryInfo | null, b: BatteryInfo): boolean {
  return a !== null && JSON.stringify(a) === JSON.stringify(b);
}

export interface BatteryData {
  info: BatteryInfo | null;
  health: BatteryHealth | null;
  vendor: VendorInfo | null;
  error: string | null;
  refresh: () => Promise<void>;
}

function loadAll() {
  return Promise.all([api.batteryInfo(), api.batteryHealth(), api.vendorInfo()]);
}

export function useBatteryData(): BatteryData {
  const [info, setInfo] = useState<BatteryInfo | null>(null);
  const [health, setHealth] = useState<BatteryHealth | null>(null);
  const [vendor, setVendor] = useState<VendorInfo | null>(null);
  const [error, setError] = useState<string | null>(null);
  const started = useRef(false);
  // While the window sits in the tray the page is hidden and nobody sees the
  // reading: the newest event waits here and is shown when the page is. A
  // refresh answer that comes later supersedes it.
  const held = useRef<BatteryInfo | null>(null);

  useEffect(() => {
    // The start work runs once per mounted App, even if the effect is run again.
    if (started.current) return;
    started.current = true;
    let alive = true;
    const unsubs: Array<() => void> = [];
    const keep = (unsub: () => void) => {
      if (alive) unsubs.push(unsub);
      else unsub();
    };

    (async () => {
      try {
        const [i, h, v] = await loadAll();
        if (!alive) return;
        setInfo(i);
        setHealth(h);
        setVendor(v);
      } catch (e) {
        if (!alive) return;
        setError(errorText(e));
      }
      try {
        // The monitor pushes a reading every few seconds, often the same as the
        // last one: keeping the old record then spares the page a re-render.
        const show = (reading: BatteryInfo) => setInfo((prev) => (sameReading(prev, reading) ? prev : reading));
        const onVisibility = () => {
          const reading = held.current;
          if (document.visibilityState === "hidden" || reading === null) return;
          held.current = null;
          show(reading);
        };
        document.addEventListener("visibilitychange", onVisibility);
        keep(() => document.removeEventListener("visibilitychange", onVisibility));
        keep(
          await onBatteryUpdate((payload) => {
            if (document.visibilityState === "hidden") {
              held.current = payload;
              return;
            }
            held.current = null;
            show(payload);
          }),
        );
        if (!alive) return;
        // The event carries no record, so the vendor record is asked for again.
        keep(
          await onVendorUpdate(() => {
            api.vendorInfo().then(
              (v) => {
                if (alive) setVendor(v);
              },
              () => {},
            );
          }),
        );
      } catch {
        // Without the channel nothing is pushed; the start load already said why.
      }
    })();

    return () => {
      alive = false;
      for (const unsub of unsubs.splice(0)) unsub();
    };
  }, []);

  const refresh = useCallback(async () => {
    try {
      const [i, h, v] = await loadAll();
      held.current = null;
      setInfo(i);
      setHealth(h);
      setVendor(v);
      setError(null);
    } catch (e) {
      setError(errorText(e));
    }
  }, []);

  return { info, health, vendor, error, refresh };
}
