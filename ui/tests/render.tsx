import { render } from "@testing-library/react";
import { LazyMotion, domAnimation } from "motion/react";
import type { ReactElement } from "react";

// Views use `m` components, which need the feature bundle that App provides.
export function renderWithMotion(ui: ReactElement) {
  return render(<LazyMotion features={domAnimation}>{ui}</LazyMotion>);
}
