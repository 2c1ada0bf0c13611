/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

// The cloud service's API address is fixed when the page is built: nothing
// the page reads at run time (a link, its own address, local storage) may
// point the musician's sign-in elsewhere. Tests build against the fake
// service on the loopback port the shell's policy admits.
function cloudApi(): string {
  const given = process.env.TESSARO_CLOUD_API ?? (process.env.VITEST ? 'http://127.0.0.1:8787/api' : 'https://app.tessaro.invalid/api');
  const url = new URL(given);
  const loopback = url.hostname === 'localhost' || url.hostname === '[::1]' || /^127(\.\d{1,3}){3}$/.test(url.hostname);
  if (url.protocol !== 'https:' && !(url.protocol === 'http:' && loopback)) {
    throw new Error(`TESSARO_CLOUD_API must be https (http only to a loopback host): ${given}`);
  }
  if (url.username !== '' || url.password !== '' || url.search !== '' || url.hash !== '') {
    throw new Error(`TESSARO_CLOUD_API must be a plain address: ${given}`);
  }
  return given.replace(/\/+$/, '');
}

// The web application's public address, the start of every share link.
function publicAddress(): string {
  const given = process.env.TESSARO_PUBLIC_URL ?? 'https://app.tessaro.invalid/';
  const url = new URL(given);
  if (url.protocol !== 'https:' && url.protocol !== 'http:') throw new Error(`TESSARO_PUBLIC_URL must be http(s): ${given}`);
  return url.href;
}

// The group server, fixed at build time like the cloud service; tests build
// against the fake group server on the loopback port the shell's policy admits.
function groupServer(): string {
  const given = process.env.TESSARO_GROUP_SERVER ?? (process.env.VITEST ? 'http://127.0.0.1:8787' : 'https://app.tessaro.invalid');
  const url = new URL(given);
  const loopback = url.hostname === 'localhost' || url.hostname === '[::1]' || /^127(\.\d{1,3}){3}$/.test(url.hostname);
  if (url.protocol !== 'https:' && !(url.protocol === 'http:' && loopback)) {
    throw new Error(`TESSARO_GROUP_SERVER must be https (http only to a loopback host): ${given}`);
  }
  if (url.username !== '' || url.password !== '' || url.search !== '' || url.hash !== '') {
    throw new Error(`TESSARO_GROUP_SERVER must be a plain address: ${given}`);
  }
  return given.replace(/\/+$/, '');
}

export default defineConfig({
  plugins: [react()],
  define: {
    __TESSARO_CLOUD_API__: JSON.stringify(cloudApi()),
    __TESSARO_PUBLIC_URL__: JSON.stringify(publicAddress()),
    __TESSARO_GROUP_SERVER__: JSON.stringify(groupServer()),
  },
  // The shell serves the page from the root of its own scheme, so every
  // asset key starts at "/" and the page never moves between versions.
  base: '/',
  build: {
    outDir: 'dist',
    assetsDir: 'assets',
    emptyOutDir: true,
  },
  server: {
    host: '127.0.0.1',
    port: 5173,
    strictPort: true,
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}'],
    setupFiles: ['src/test/setup.ts'],
    testTimeout: 20_000,
  },
});
