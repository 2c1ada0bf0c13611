// A test page of src/test built into a scratch folder, served the way the
// desktop shell serves the program and opened in Chromium.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import react from '@vitejs/plugin-react';
import { build } from 'vite';
import appConfig from '../vite.config';
import { type Browser, type Served, launchChromium, serveDir } from './serve';

export interface Harness {
  served: Served;
  browser: Browser;
  close(): Promise<void>;
}

/** `name` is the folder under src/test; `withPublic` copies the program's public assets too. */
export async function openHarness(name: string, withPublic = false): Promise<Harness> {
  const out = mkdtempSync(join(tmpdir(), `tessaro-${name}-`));
  try {
    await build({
      root: fileURLToPath(new URL(`../src/test/${name}`, import.meta.url)),
      ...(withPublic ? { publicDir: fileURLToPath(new URL('../public', import.meta.url)) } : {}),
      configFile: false,
      // The program's build-time settings (service addresses), as the real page has them.
      define: appConfig.define,
      logLevel: 'silent',
      plugins: [react()],
      build: { outDir: out, emptyOutDir: true },
    });
    const served = await serveDir(out);
    try {
      const browser = await launchChromium();
      return {
        served,
        browser,
        async close() {
          await browser.close();
          await served.close();
          rmSync(out, { recursive: true, force: true });
        },
      };
    } catch (error) {
      await served.close();
      throw error;
    }
  } catch (error) {
    rmSync(out, { recursive: true, force: true });
    throw error;
  }
}
