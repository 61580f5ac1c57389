import { describe, expect, it } from "vitest";
import { chargeColor, formatEnergy, formatMinutes, formatWatts, healthColor } from "../src/lib/format";
import { cn } from "../src/lib/cn";

describe("formatMinutes", () => {
  it.each<[number | null, string]>([
    [0, "0 min"],
    [59, "59 min"],
    [60, "1h 00m"],
    [125, "2h 05m"],
    [600, "10h 00m"],
    [-1, "--"],
    [null, "--"],
    [Number.NaN, "--"],
    [Number.POSITIVE_INFINITY, "--"],
  ])("%s → %s", (m, text) => {
    expect(formatMinutes(m)).toBe(text);
  });
});

describe("formatWatts", () => {
  it.each<[number | null, string]>([
    [0, "0.0 W"],
    [12.34, "+12.3 W"],
    [-8, "-8.0 W"],
    [1234.56, "+1234.6 W"],
    [null, "--"],
    [Number.NaN, "--"],
  ])("%s → %s", (w, text) => {
    expect(formatWatts(w)).toBe(text);
  });
});

describe("formatEnergy", () => {
  it.each<[number | null, string]>([
    [999.4, "999 mWh"],
    [1000, "1.00 Wh"],
    [45000, "45.00 Wh"],
    [1234567, "1234.57 Wh"],
    [0, "0 mWh"],
    [null, "--"],
    [Number.NEGATIVE_INFINITY, "--"],
  ])("%s → %s", (e, text) => {
    expect(formatEnergy(e)).toBe(text);
  });
});

describe("chargeColor", () => {
  it.each<[number, boolean, string]>([
    [15, false, "text-danger"],
    [16, false, "text-warning"],
    [30, false, "text-warning"],
    [31, false, "text-accent"],
    [5, true, "text-success"],
    [100, true, "text-success"],
  ])("%s%% charging=%s → %s", (p, charging, cls) => {
    expect(chargeColor(p, charging)).toBe(cls);
  });
});

describe("healthColor", () => {
  it.each<[number, string]>([
    [104, "text-success"],
    [85, "text-success"],
    [84.9, "text-accent"],
    [65, "text-accent"],
    [45, "text-warning"],
    [44, "text-danger"],
  ])("%s%% → %s", (p, cls) => {
    expect(healthColor(p)).toBe(cls);
  });
});

describe("cn", () => {
  it("skips false, null and empty parts", () => {
    expect(cn("a", false, null, "", undefined, "b")).toBe("a b");
  });

  it("lets the later utility win for the same property", () => {
    expect(cn("px-2 text-danger", "px-4 text-success")).toBe("px-4 text-success");
    expect(cn("bg-bg-raised", "bg-accent/10")).toBe("bg-accent/10");
  });

  it("keeps utilities that set different properties", () => {
    expect(cn("text-sm", "text-text-muted")).toBe("text-sm text-text-muted");
  });
});
