// The three pages are built into one folder that the native build embeds into the program.
// MK_UI_OUT_DIR lets each build folder have its own output, so parallel builds never share one.
import { resolve } from 'node:path';
import { defineConfig } from 'vitest/config';
import type { Plugin } from 'vite';
import react from '@vitejs/plugin-react';

const root = import.meta.dirname;

// KaTeX's style sheet names every font in woff2, woff and ttf; the web view reads woff2, so the
// other two are left out of the sheet and never built into the program.
function katexWoff2Only(): Plugin {
  return {
    name: 'katex-woff2-only',
    enforce: 'pre',
    transform(code, id) {
      if (!/[\\/]katex[\\/]dist[\\/]katex(\.min)?\.css$/.test(id)) return null;
      return code.replace(/,\s*url\([^)]*\.(?:woff|ttf)\)\s*format\("(?:woff|truetype)"\)/g, '');
    },
  };
}

export default defineConfig({
  plugins: [react(), katexWoff2Only()],
  base: '/',
  build: {
    outDir: process.env.MK_UI_OUT_DIR || 'dist',
    emptyOutDir: true,
    // Everything stays a file: the pages' policy allows no data: fonts and no inline scripts.
    assetsInlineLimit: 0,
    rolldownOptions: {
      input: {
        main: resolve(root, 'index.html'),
        overlay: resolve(root, 'overlay.html'),
        callprompt: resolve(root, 'callprompt.html'),
      },
    },
  },
  server: { host: '127.0.0.1', port: 1420, strictPort: true },
  test: {
    environment: 'node',
    // e2e/*.test.ts: the browser tests' own helpers, without a browser.
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx', 'e2e/**/*.test.ts'],
  },
});
