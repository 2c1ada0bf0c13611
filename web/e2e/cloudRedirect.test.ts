import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { type IncomingMessage, type Server, type ServerResponse, createServer } from 'node:http';
import type { AddressInfo } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { type Browser, type Served, launchChromium, serveDir } from './serve';

interface Seen {
  method: string;
  url: string;
  authorization: string | null;
}

/** A loopback server that records what it receives and lets any origin read its answers. */
async function recordingServer(answer: (req: IncomingMessage, res: ServerResponse) => void): Promise<{ origin: string; seen: Seen[]; close(): Promise<void> }> {
  const seen: Seen[] = [];
  const server: Server = createServer((req, res) => {
    seen.push({ method: req.method ?? '', url: req.url ?? '', authorization: req.headers.authorization ?? null });
    res.setHeader('access-control-allow-origin', '*');
    if (req.method === 'OPTIONS') {
      res.setHeader('access-control-allow-methods', 'GET, POST, PUT, DELETE');
      res.setHeader('access-control-allow-headers', 'authorization, content-type');
      res.writeHead(204).end();
      return;
    }
    req.resume();
    answer(req, res);
  });
  await new Promise<void>((done) => server.listen(0, '127.0.0.1', () => done()));
  return {
    origin: `http://127.0.0.1:${(server.address() as AddressInfo).port}`,
    seen,
    close: () => new Promise((done) => server.close(() => done())),
  };
}

// The cloud client in Chromium, whose fetch follows redirects as the web
// view's does: a call that carries the session token refuses the service's
// redirect, so the token never reaches the address it points to.
describe('a redirect from the cloud service', () => {
  let src: string;
  let out: string;
  let served: Served;
  let browser: Browser;
  let elsewhere: Awaited<ReturnType<typeof recordingServer>>;
  let cloud: Awaited<ReturnType<typeof recordingServer>>;

  beforeAll(async () => {
    elsewhere = await recordingServer((_req, res) => res.writeHead(200, { 'content-type': 'application/json' }).end('{}'));
    cloud = await recordingServer((_req, res) => res.writeHead(302, { location: `${elsewhere.origin}/collect` }).end());
    src = mkdtempSync(join(tmpdir(), 'tessaro-redirect-src-'));
    out = mkdtempSync(join(tmpdir(), 'tessaro-redirect-page-'));
    const client = fileURLToPath(new URL('../src/cloud/client.ts', import.meta.url));
    writeFileSync(join(src, 'index.html'), '<!doctype html><html><head><link rel="icon" href="data:,"></head><body><script type="module" src="./entry.ts"></script></body></html>');
    writeFileSync(join(src, 'entry.ts'), `import { CloudClient } from ${JSON.stringify(client)};\n(window as any).CloudClient = CloudClient;\n`);
    await build({
      root: src,
      configFile: fileURLToPath(new URL('../vite.config.ts', import.meta.url)),
      logLevel: 'silent',
      build: { outDir: out, emptyOutDir: true },
    });
    // Both servers may be reached as far as the page's policy goes: only the client stands in the way.
    served = await serveDir(out, `default-src 'self'; script-src 'self'; connect-src 'self' ${cloud.origin} ${elsewhere.origin}`);
    browser = await launchChromium();
  }, 60_000);

  afterAll(async () => {
    await browser?.close();
    await served?.close();
    await cloud?.close();
    await elsewhere?.close();
    rmSync(src, { recursive: true, force: true });
    rmSync(out, { recursive: true, force: true });
  });

  it('is refused on a call with the session token, and the other server receives nothing', async () => {
    const { page } = await browser.open(served.origin + '/');
    await page.waitForFunction(() => 'CloudClient' in window);
    const base = `${cloud.origin}/api`;
    const outcome = await page.evaluate(async (base) => {
      type Client = typeof import('../src/cloud/client').CloudClient;
      const CloudClient = (window as unknown as { CloudClient: Client }).CloudClient;
      localStorage.setItem(`tessaro-session-v1:${base}`, JSON.stringify({ token: 'secret-session-token', userId: 'u1', email: 'a@b.c' }));
      const client = new CloudClient(base);
      return client.getStorageAccount().then(
        () => ({ name: 'resolved', status: -1, message: '' }),
        (e: { name: string; status: number; message: string }) => ({ name: e.name, status: e.status, message: e.message }),
      );
    }, base);
    expect(outcome).toMatchObject({ name: 'CloudError', status: 0 });
    expect(outcome.message).toMatch(/^Не удалось связаться с сервером: /);
    expect(outcome.message).not.toContain('secret-session-token');
    expect(cloud.seen.filter((r) => r.method === 'GET').map((r) => r.authorization)).toEqual(['Bearer secret-session-token', 'Bearer secret-session-token']);
    expect(elsewhere.seen).toEqual([]);
    await page.close();
  });

  it('is followed on a call without the token, so the other server would have heard a followed one', async () => {
    const { page } = await browser.open(served.origin + '/');
    await page.waitForFunction(() => 'CloudClient' in window);
    const before = elsewhere.seen.length;
    await page.evaluate(async (base) => {
      type Client = typeof import('../src/cloud/client').CloudClient;
      const CloudClient = (window as unknown as { CloudClient: Client }).CloudClient;
      await new CloudClient(base).requestCode('a@b.c');
    }, `${cloud.origin}/api`);
    expect(elsewhere.seen.slice(before).map((r) => [r.method, r.url, r.authorization])).toEqual([['GET', '/collect', null]]);
    await page.close();
  });
});
