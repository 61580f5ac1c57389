import { defineConfig, mergeConfig } from "vite";
import base from "../vite.config.ts";

// The interface built with the stand-in shell, for looking at it in a browser.
// It goes to a folder outside the repository and never into dist/.
export default mergeConfig(
  base,
  defineConfig({
    build: {
      outDir: process.env.MOCK_OUT_DIR ?? "/tmp/velmora-ui-mock",
      emptyOutDir: true,
      rollupOptions: { input: process.env.MOCK_INPUT ?? "dev/index.html" },
    },
  }),
);
