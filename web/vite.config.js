import { defineConfig } from 'vite';
import { fileURLToPath } from 'node:url';

// The build goes to the folder the HTTP server serves (httpsvr/static at the repository root).
const outDir = fileURLToPath(new URL('../httpsvr/static', import.meta.url));

export default defineConfig({
  esbuild: {
    jsx: 'automatic',
    jsxImportSource: 'preact',
  },
  build: {
    outDir,
    emptyOutDir: true,
    target: 'es2022',
    // The MQTT client page's chunk (mqtt.js) is the largest, loaded only on that page.
    chunkSizeWarningLimit: 400,
  },
  server: {
    proxy: { '/api': 'http://127.0.0.1:8080' },
  },
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.{js,jsx}'],
  },
});
