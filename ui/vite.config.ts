/// <reference types="vitest/config" />
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { defineConfig, type Plugin } from "vite";
import react from "@vitejs/plugin-react";
import { build as esbuild } from "esbuild";

// The five font files, served under /fonts/ by these names (the style sheet's
// @font-face rules refer to them), taken as published from their packages.
const FONTS: Record<string, string> = {
  "InterTight-Variable.woff2": "@fontsource-variable/inter-tight/files/inter-tight-latin-wght-normal.woff2",
  "InterTight-Italic-Variable.woff2": "@fontsource-variable/inter-tight/files/inter-tight-latin-wght-italic.woff2",
  "JetBrainsMono-Variable.woff2": "@fontsource-variable/jetbrains-mono/files/jetbrains-mono-latin-wght-normal.woff2",
  "JetBrainsMono-Italic-Variable.woff2":
    "@fontsource-variable/jetbrains-mono/files/jetbrains-mono-latin-wght-italic.woff2",
  "TwemojiCountryFlags.woff2": "country-flag-emoji-polyfill/dist/TwemojiCountryFlags.woff2",
};

const fontFile = (name: string) =>
  readFileSync(fileURLToPath(new URL(`./node_modules/${FONTS[name]}`, import.meta.url)));

function fonts(): Plugin {
  return {
    name: "zentor-fonts",
    configureServer(server) {
      server.middlewares.use((req, res, next) => {
        const name = req.url?.match(/^\/fonts\/([^/?#]+)/)?.[1];
        if (!name || !(name in FONTS)) return next();
        res.setHeader("Content-Type", "font/woff2");
        res.end(fontFile(name));
      });
    },
    generateBundle() {
      for (const name of Object.keys(FONTS)) {
        this.emitFile({ type: "asset", fileName: `fonts/${name}`, source: fontFile(name) });
      }
    },
  };
}

// The bridge script (src/host/), one classic script for both hosts: the window
// injects it before the page, the served page names it in its head. Emitted
// under a fixed name, since the native side refers to it.
function bridgeScript(): Plugin {
  return {
    name: "zentor-bridge-script",
    async generateBundle() {
      const result = await esbuild({
        entryPoints: [fileURLToPath(new URL("./src/host/entry.ts", import.meta.url))],
        bundle: true,
        format: "iife",
        target: "es2022",
        minify: true,
        write: false,
      });
      this.emitFile({ type: "asset", fileName: "bridge.js", source: result.outputFiles[0].text });
    },
  };
}

// The built page is embedded into the native program and served from its own
// origin, so every reference is absolute from the root and nothing is inlined
// as a script (the window's content security policy allows only 'self').
export default defineConfig({
  plugins: [react(), fonts(), bridgeScript()],
  base: "/",
  server: { host: "127.0.0.1", port: 1420, strictPort: true },
  build: {
    outDir: "dist",
    target: "es2022",
    modulePreload: { polyfill: false },
    chunkSizeWarningLimit: 2000,
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["src/test/setup.ts"],
    restoreMocks: true,
  },
});
