import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { type Browser, type Served, launchChromium, serveDir } from './serve';

// The library's file wrappers in a plain page in Chromium: no native side, so
// every file command refuses with the one text and the path check answers
// false, and nothing reaches a bridge that shows up after the page loaded.
describe('the library file wrappers in a plain page', () => {
  let src: string;
  let out: string;
  let served: Served;
  let browser: Browser;

  beforeAll(async () => {
    src = mkdtempSync(join(tmpdir(), 'tessaro-files-src-'));
    out = mkdtempSync(join(tmpdir(), 'tessaro-files-page-'));
    const wrappers = fileURLToPath(new URL('../src/sync/libraryFiles.ts', import.meta.url));
    writeFileSync(join(src, 'index.html'), '<!doctype html><html><head><link rel="icon" href="data:,"></head><body><script type="module" src="./entry.ts"></script></body></html>');
    writeFileSync(join(src, 'entry.ts'), `import { libraryFiles } from ${JSON.stringify(wrappers)};\n(window as any).libraryFiles = libraryFiles;\n`);
    await build({
      root: src,
      configFile: fileURLToPath(new URL('../vite.config.ts', import.meta.url)),
      logLevel: 'silent',
      build: { outDir: out, emptyOutDir: true },
    });
    served = await serveDir(out);
    browser = await launchChromium();
  }, 60_000);

  afterAll(async () => {
    await browser?.close();
    await served?.close();
    rmSync(src, { recursive: true, force: true });
    rmSync(out, { recursive: true, force: true });
  });

  it('refuses every file command, answers false to every path check, and calls nothing', async () => {
    const { page, problems } = await browser.open(served.origin + '/');
    await page.waitForFunction(() => 'libraryFiles' in window);
    const outcome = await page.evaluate(async () => {
      type Files = typeof import('../src/sync/libraryFiles').libraryFiles;
      const files = (window as unknown as { libraryFiles: Files }).libraryFiles;
      // A bridge that appears once the page runs is not the program's: it must get nothing.
      const calls: string[] = [];
      (window as unknown as { __TESSARO_INTERNALS__: unknown }).__TESSARO_INTERNALS__ = {
        invoke: async (name: string) => {
          calls.push(name);
          return true;
        },
        listen: () => () => {},
        registerChannel: () => 0,
      };
      const settle = (p: Promise<unknown>) => p.then((v) => ({ ok: v }), (e: unknown) => ({ err: e instanceof Error ? e.message : `not an Error: ${String(e)}` }));
      return {
        calls,
        checks: await Promise.all(['/etc/hostname', '', '/tmp'].map((p) => files.pathExists(p))),
        refused: {
          search: await settle(files.findLibraryAudio('/music', ['a.wav'])),
          import: await settle(files.copyToFolder('/music/a.wav', '/library')),
          importNoFolder: await settle(files.copyToFolder('/music/a.wav', '')),
          download: await settle(files.download({ url: 'http://127.0.0.1:1/a', authorization: '', folder: '/library', fileName: 'a.wav', checksum: '' })),
          pick: await settle(files.pickFolder('Папка', '')),
        },
      };
    });
    const refusal = { err: 'Файловая медиатека доступна только в desktop-приложении' };
    expect(outcome).toEqual({
      calls: [],
      checks: [false, false, false],
      refused: { search: refusal, import: refusal, importNoFolder: refusal, download: refusal, pick: refusal },
    });
    expect(problems).toEqual([]);
    await page.close();
  });
});
