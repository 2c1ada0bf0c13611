import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import jsQR from 'jsqr';
import { build } from 'vite';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { WebSocketServer } from 'ws';
import { type GroupServer, startGroupServer } from '../../tests/fakes/group_server/group_server.mjs';
import { type Browser, POLICY, type Served, launchChromium, serveDir } from './serve';

// The real page, built here against the fake group server, in Chromium.
describe('group sessions in Chromium', () => {
  let out: string;
  let served: Served;
  let browser: Browser;
  let server: GroupServer;

  beforeAll(async () => {
    server = await startGroupServer({ WebSocketServer });
    out = mkdtempSync(join(tmpdir(), 'tessaro-group-page-'));
    // The page's own origin is known only once it is served, and the join
    // links need it: serve first, then build into the served folder.
    const socketOrigin = server.origin.replace(/^http:/, 'ws:');
    served = await serveDir(out, POLICY.replace("connect-src 'self'", `connect-src 'self' ${server.origin} ${socketOrigin}`));
    process.env.TESSARO_GROUP_SERVER = server.origin;
    process.env.TESSARO_PUBLIC_URL = served.origin + '/';
    try {
      await build({
        root: fileURLToPath(new URL('..', import.meta.url)),
        configFile: fileURLToPath(new URL('../vite.config.ts', import.meta.url)),
        logLevel: 'silent',
        build: { outDir: out, emptyOutDir: true },
      });
    } finally {
      delete process.env.TESSARO_GROUP_SERVER;
      delete process.env.TESSARO_PUBLIC_URL;
    }
    browser = await launchChromium();
  }, 60_000);

  afterAll(async () => {
    await browser?.close();
    await served?.close();
    await server?.close();
    rmSync(out, { recursive: true, force: true });
  });

  it('a page opened with ?group=123456 opens the panel and joins that room over the internet once', async () => {
    const created = await fetch(server.origin + '/live-sessions', {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ code: '123456', master_token: 'a'.repeat(48) }),
    });
    expect(created.status).toBe(200);
    const { page, problems } = await browser.open(served.origin + '/?group=123456');
    const dialog = page.getByRole('dialog');
    await dialog.getByText('Подключено', { exact: true }).waitFor();
    const upgrades = server.frames.filter((f) => f.message?.query?.code === '123456');
    expect(upgrades).toHaveLength(1);
    expect(upgrades[0].message.query).toMatchObject({ name: 'Компьютер', start_protocol: '2' });
    expect(upgrades[0].message.query.master_token).toBeUndefined();
    await dialog.getByText('Ожидаем ведущее устройство').waitFor();
    expect(problems).toEqual([]);
    await page.close();
  });

  // Rasterising and decoding in the page takes a while on a loaded machine.
  it("the master's QR code reads as the join link of its room", { timeout: 40_000 }, async () => {
    const { page, problems } = await browser.open(served.origin + '/');
    await page.getByRole('button', { name: 'Группа' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Создать группу' }).click();
    const qr = page.getByRole('img', { name: 'Присоединиться к группе' });
    await qr.waitFor();
    const code = (await server.waitFor((f) => f.message?.type === 'welcome' && f.message.master === true)).message.code as string;
    // The drawn code, rasterised four times over by the browser itself.
    const image = await qr.evaluate(async (svg) => {
      const scale = 4;
      const size = Number(svg.getAttribute('width')) * scale;
      const url = URL.createObjectURL(new Blob([new XMLSerializer().serializeToString(svg)], { type: 'image/svg+xml' }));
      const img = new Image(size, size);
      img.src = url;
      await img.decode();
      const canvas = document.createElement('canvas');
      canvas.width = size;
      canvas.height = size;
      const context = canvas.getContext('2d')!;
      context.imageSmoothingEnabled = false;
      context.drawImage(img, 0, 0, size, size);
      URL.revokeObjectURL(url);
      return { size, data: Array.from(context.getImageData(0, 0, size, size).data) };
    });
    const decoded = jsQR(Uint8ClampedArray.from(image.data), image.size, image.size);
    expect(decoded?.data).toBe(`${served.origin}/?group=${code}`);
    expect(problems).toEqual([]);
    await page.close();
  });

  // The desktop program reaches the group server through its own native live
  // socket, not the page's: tests/e2e/group_socket.test.mjs drives that in the
  // real window under Xvfb.
});
