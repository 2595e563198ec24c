// Builds the page into ../dist as exactly three files: index.html, one
// script and one style sheet under assets/. The desktop executable embeds
// them and serves them under a content security policy that allows no
// inline script, so nothing may be inlined, split or preloaded by a polyfill.
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vitest/config';

const here = fileURLToPath(new URL('.', import.meta.url));

export default defineConfig({
  root: here,
  base: '/',
  publicDir: false,
  esbuild: { jsx: 'automatic' },
  build: {
    outDir: fileURLToPath(new URL('../dist', import.meta.url)),
    emptyOutDir: true,
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    rollupOptions: {
      output: {
        inlineDynamicImports: true,
        entryFileNames: 'assets/index-[hash].js',
        assetFileNames: 'assets/index-[hash][extname]',
      },
      onwarn(warning, warn) {
        // lucide-react marks its modules "use client", which means nothing here.
        if (warning.code === 'MODULE_LEVEL_DIRECTIVE') return;
        warn(warning);
      },
    },
  },
  test: {
    environment: 'jsdom',
    // A test's waits may each take up to the five seconds a loaded machine
    // needs (src/testing.ts), and the first test of a file also loads the
    // page's modules: the default limit of five seconds for the whole test
    // fails sound tests while other builds run.
    testTimeout: 20000,
    include: ['src/**/*.test.{ts,tsx}'],
    restoreMocks: true,
  },
});
