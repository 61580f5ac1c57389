/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

// The executable embeds dist/ and serves it from its own scheme: one page, one
// script and one stylesheet under /assets/, so everything goes into a single chunk.
// A dynamic import stays inside that chunk: it only puts off running the module.
export default defineConfig({
  plugins: [react(), tailwindcss()],
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsDir: "assets",
    cssCodeSplit: false,
    modulePreload: false,
    rollupOptions: {
      input: "index.html",
      output: {
        codeSplitting: false,
      },
    },
  },
  test: {
    environment: "jsdom",
    include: ["tests/**/*.test.{ts,tsx}"],
    setupFiles: ["tests/setup.ts"],
    restoreMocks: true,
    // A test's limit only bounds a hang. Vitest's default of five seconds is
    // reached by a first render on a loaded machine; the waits inside a test end
    // at 30 s (tests/setup.ts), so a hang fails there first, with its own text.
    testTimeout: 60_000,
    hookTimeout: 60_000,
    // Dates are shown in local time; a fixed zone keeps the expected texts fixed.
    env: { TZ: "Europe/Madrid" },
  },
});
