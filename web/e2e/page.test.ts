import { createServer, type Server } from 'node:http';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import type { AddressInfo } from 'node:net';
import { tmpdir } from 'node:os';
import { extname, join, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium, type BrowserContext, type Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

const dist = resolve(fileURLToPath(new URL('../dist', import.meta.url)));

// The shell serves the page under this policy; serving it the same way here
// makes an inline script or a foreign origin fail the test, not the window.
const POLICY = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:";

const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.woff': 'font/woff',
  '.woff2': 'font/woff2',
};

function serveDist(): Promise<Server> {
  const server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? '/', 'http://127.0.0.1').pathname);
    const file = resolve(dist, '.' + (path === '/' ? '/index.html' : path));
    if (!file.startsWith(dist + sep)) {
      res.writeHead(403).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, {
        'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream',
        'Content-Security-Policy': POLICY,
      });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  return new Promise((done, fail) => {
    server.once('error', fail);
    server.listen(0, '127.0.0.1', () => done(server));
  });
}

describe('the built page in Chromium', () => {
  let server: Server;
  let browser: BrowserContext;
  let page: Page;
  let origin: string;
  let profile: string;
  const problems: string[] = [];

  beforeAll(async () => {
    if (!existsSync(join(dist, 'index.html'))) {
      throw new Error(`no build in ${dist}: run "npm run build" first`);
    }
    server = await serveDist();
    origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
    profile = mkdtempSync(join(tmpdir(), 'tessaro-chromium-'));
    // A fresh profile each run: playwright-core takes it as the persistent
    // context's directory rather than as a --user-data-dir flag.
    browser = await chromium.launchPersistentContext(profile, {
      executablePath: '/usr/bin/chromium',
      headless: true,
      args: [
        '--headless',
        '--no-sandbox',
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
      ],
    });
    page = await browser.newPage();
    page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
    page.on('console', (message) => {
      if (message.type() === 'error') problems.push(`console error: ${message.text()}`);
    });
    page.on('requestfailed', (request) => problems.push(`request failed: ${request.url()}`));
    page.on('response', (response) => {
      if (response.status() >= 400) problems.push(`HTTP ${response.status()}: ${response.url()}`);
    });
    await page.goto(origin + '/', { waitUntil: 'load' });
  });

  afterAll(async () => {
    await browser?.close();
    await new Promise((done) => (server ? server.close(done) : done(undefined)));
    if (profile) rmSync(profile, { recursive: true, force: true });
  });

  it('renders the placeholder as a plain web page', async () => {
    await page.getByRole('heading', { level: 1, name: 'Tessaro' }).waitFor({ timeout: 5_000 });
    await expect(page.locator('#root').innerText()).resolves.toContain('Running as a plain web page');
    expect(await page.evaluate(() => '__tessaro' in window)).toBe(false);
    expect(problems).toEqual([]);
  });

  it('is the described page: English, dark, titled "app", its icon, module scripts from /assets/', async () => {
    const shape = await page.evaluate(() => ({
      lang: document.documentElement.lang,
      colorScheme: document.querySelector('meta[name="color-scheme"]')?.getAttribute('content'),
      title: document.title,
      icon: document.querySelector('link[rel="icon"]')?.getAttribute('href'),
      roots: document.querySelectorAll('#root').length,
      scripts: [...document.scripts].map((s) => ({ src: s.getAttribute('src'), type: s.type, inline: s.text.trim() !== '' })),
      background: getComputedStyle(document.body).backgroundColor,
    }));
    expect(shape).toMatchObject({
      lang: 'en',
      colorScheme: 'dark',
      title: 'app',
      icon: '/favicon.svg',
      roots: 1,
      background: 'rgb(11, 12, 14)',
    });
    expect(shape.scripts.length).toBeGreaterThan(0);
    for (const script of shape.scripts) {
      expect(script).toEqual({ src: expect.stringMatching(/^\/assets\/[^/]+\.js$/), type: 'module', inline: false });
    }
    const icon = await page.request.get(origin + '/favicon.svg');
    expect(icon.status()).toBe(200);
    expect(icon.headers()['content-type']).toBe('image/svg+xml');
  });
});
