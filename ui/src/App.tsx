import { useCallback, useState } from "react";
import { AnimatePresence, LazyMotion, domAnimation, m } from "motion/react";
import { useBatteryData } from "./hooks/use-battery-data";
import { AppHeader } from "./components/frame/AppHeader";
import { SideNav } from "./components/frame/SideNav";
import { ErrorBox } from "./components/frame/ErrorBox";
import type { TabId } from "./components/frame/nav-items";
import { DashboardView } from "./components/dashboard/DashboardView";
import { HistoryView } from "./components/history/HistoryView";
import { ReportView } from "./components/report/ReportView";
import { SettingsView } from "./components/settings/SettingsView";

const REFRESH_LINGER_MS = 500;

export function App() {
  const { info, health, vendor, error, refresh } = useBatteryData();
  const [tab, setTab] = useState<TabId>("dashboard");
  // Counts refreshes that are running or still lingering, so a second click
  // during the first keeps the icon turning until the later one is done.
  const [refreshes, setRefreshes] = useState(0);

  const onRefresh = useCallback(async () => {
    setRefreshes((n) => n + 1);
    await refresh();
    setTimeout(() => setRefreshes((n) => n - 1), REFRESH_LINGER_MS);
  }, [refresh]);

  return (
    <LazyMotion features={domAnimation} strict>
      <div className="flex h-full flex-col">
        <AppHeader
          vendor={typeof vendor?.vendor === "string" ? vendor.vendor : "generic"}
          manufacturer={vendor?.manufacturer ?? ""}
          model={vendor?.model ?? ""}
          onRefresh={onRefresh}
          refreshing={refreshes > 0}
        />
        <div className="flex min-h-0 flex-1">
          <SideNav active={tab} onChange={setTab} />
          <main className="min-w-0 flex-1 overflow-y-auto">
            <div className="mx-auto max-w-6xl p-6">
              {error !== null && <ErrorBox text={error} />}
              <AnimatePresence mode="wait" initial>
                <m.div
                  key={tab}
                  initial={{ opacity: 0, y: 8 }}
                  animate={{ opacity: 1, y: 0 }}
                  exit={{ opacity: 0, y: -8 }}
                  transition={{ duration: 0.18, ease: "easeOut" }}
                >
                  {tab === "dashboard" && (
                    <DashboardView info={info} health={health} vendor={vendor} onLimitChange={refresh} />
                  )}
                  {tab === "history" && <HistoryView />}
                  {tab === "report" && <ReportView />}
                  {tab === "settings" && <SettingsView />}
                </m.div>
              </AnimatePresence>
            </div>
          </main>
        </div>
      </div>
    </LazyMotion>
  );
}
