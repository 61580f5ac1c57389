export interface VendorChipStyle {
  word: string;
  className: string;
}

const GREY: VendorChipStyle = {
  word: "Genérico",
  className: "border-[#71717a]/30 bg-[#71717a]/10 text-[#a1a1aa]",
};

const CHIPS: Record<string, VendorChipStyle> = {
  lenovo: { word: "Lenovo", className: "border-[#ef4444]/30 bg-[#ef4444]/10 text-[#f87171]" },
  asus: { word: "ASUS", className: "border-[#3b82f6]/30 bg-[#3b82f6]/10 text-[#60a5fa]" },
  generic: GREY,
};

export function vendorChip(kind: string): VendorChipStyle {
  return Object.hasOwn(CHIPS, kind) ? CHIPS[kind] : GREY;
}

export const GREY_CHIP_CLASS = GREY.className;
