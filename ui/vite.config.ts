/// <reference types="vitest/config" />
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import tailwindcss from '@tailwindcss/vite';
import react from '@vitejs/plugin-react';
import { defineConfig, type Plugin } from 'vite';

const uiRoot = fileURLToPath(new URL('.', import.meta.url));

// The build (CMake) passes the project's version; a bare `npm run build` falls back to package.json.
function appVersion(): string {
  const fromEnvironment = process.env.VELMARINTH_VERSION?.trim();
  const version =
    fromEnvironment ||
    (JSON.parse(readFileSync(resolve(uiRoot, 'package.json'), 'utf8')) as { version: string })
      .version;
  if (!/^\d+\.\d+\.\d+(?:[-+][0-9A-Za-z.+-]+)?$/.test(version)) {
    throw new Error(`VELMARINTH_VERSION is not a version number: "${version}"`);
  }
  return version;
}

// The splash page runs no script, so its version line is written into the markup at build time.
function versionLine(version: string): Plugin {
  return {
    name: 'vlm-version-line',
    transformIndexHtml: {
      order: 'pre',
      handler: (html) => html.replaceAll('%VLM_VERSION%', version),
    },
  };
}

// Where problem reports are mailed: a build setting, like the version.
function supportAddress(): string {
  return process.env.VELMARINTH_SUPPORT_ADDRESS?.trim() || 'support@velmarinth.app';
}

export default defineConfig({
  root: uiRoot,
  base: '/',
  plugins: [react(), tailwindcss(), versionLine(appVersion())],
  define: { __VLM_SUPPORT_ADDRESS__: JSON.stringify(supportAddress()) },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // The logo and icons stay files of their own; the pages refer to them by path.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rollupOptions: {
      input: {
        main: resolve(uiRoot, 'index.html'),
        splashscreen: resolve(uiRoot, 'splashscreen.html'),
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['**/*.test.{ts,tsx}'],
    exclude: ['node_modules/**', 'dist/**'],
    restoreMocks: true,
    setupFiles: ['./testing/listViewport.ts'],
    // Local dates are checked against known instants, daylight-saving changes included.
    env: { TZ: 'Europe/Berlin' },
    // The suites run beside the native test suites in CI; a loaded machine must not fail a test.
    testTimeout: 30_000,
  },
});
