import { existsSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { type Browser, type Served, launchChromium, serveDir } from './serve';

const dist = resolve(fileURLToPath(new URL('../dist', import.meta.url)));

describe('the built page in Chromium', () => {
  let served: Served;
  let browser: Browser;

  beforeAll(async () => {
    if (!existsSync(join(dist, 'index.html'))) throw new Error(`no build in ${dist}: run "npm run build" first`);
    served = await serveDir(dist);
    browser = await launchChromium();
  });

  afterAll(async () => {
    await browser?.close();
    await served?.close();
  });

  it('is the described page: English document, dark, its icon, module scripts from /assets/', async () => {
    const { page, problems } = await browser.open(served.origin + '/');
    const shape = await page.evaluate(() => ({
      lang: document.documentElement.lang,
      colorScheme: document.querySelector('meta[name="color-scheme"]')?.getAttribute('content'),
      icon: document.querySelector('link[rel="icon"]')?.getAttribute('href'),
      roots: document.querySelectorAll('#root').length,
      scripts: [...document.scripts].map((s) => ({ src: s.getAttribute('src'), type: s.type, inline: s.text.trim() !== '' })),
      background: getComputedStyle(document.body).backgroundColor,
      overflow: getComputedStyle(document.body).overflow,
      amber: getComputedStyle(document.documentElement).getPropertyValue('--amber').trim(),
      selection: {
        color: getComputedStyle(document.body, '::selection').color,
        background: getComputedStyle(document.body, '::selection').backgroundColor,
      },
    }));
    expect(shape).toMatchObject({ lang: 'en', colorScheme: 'dark', icon: '/favicon.svg', roots: 1, background: 'rgb(11, 12, 14)', overflow: 'hidden', amber: '#d99b3e' });
    // Selected text is amber on a dark brown.
    expect(shape.selection).toEqual({ color: 'rgb(217, 155, 62)', background: 'rgb(26, 18, 6)' });
    expect(shape.scripts.length).toBeGreaterThan(0);
    for (const script of shape.scripts) {
      expect(script).toEqual({ src: expect.stringMatching(/^\/assets\/[^/]+\.js$/), type: 'module', inline: false });
    }
    expect(problems).toEqual([]);
    await page.close();
  });

  it('starts in Russian with the three font families served from its own assets', async () => {
    // The fonts may be asked for before the load ends.
    const fontRequests: string[] = [];
    const { page, problems } = await browser.open(served.origin + '/', (opened) =>
      opened.on('request', (r) => {
        if (r.resourceType() === 'font') fontRequests.push(r.url());
      }),
    );
    await page.getByRole('heading', { name: 'Добавьте репертуар' }).waitFor();
    const fonts = await page.evaluate(async () => {
      await Promise.all(['400 16px "Onest Variable"', '700 16px "Roboto Condensed"', '500 16px "JetBrains Mono"'].map((f) => document.fonts.load(f, 'Привет')));
      return ['400 16px "Onest Variable"', '700 16px "Roboto Condensed"', '500 16px "JetBrains Mono"'].map((f) => document.fonts.check(f, 'Привет'));
    });
    expect(fonts).toEqual([true, true, true]);
    const bodyFont = await page.evaluate(() => getComputedStyle(document.body).fontFamily);
    expect(bodyFont).toContain('Onest Variable');
    expect(fontRequests.length).toBeGreaterThan(0);
    for (const url of fontRequests) expect(url).toMatch(new RegExp(`^(${served.origin}/assets/.+\\.woff2|data:font/woff2;.*)$`));
    expect(problems).toEqual([]);
    await page.close();
  });

  it('shows the save notice while storage refuses writes and clears it after a good retry', async () => {
    const page = await browser.context.newPage();
    // Storage that is full until the test says otherwise.
    await page.addInitScript(() => {
      const real = Storage.prototype.setItem;
      (window as unknown as { storageFull: boolean }).storageFull = true;
      Storage.prototype.setItem = function (key: string, value: string) {
        if ((window as unknown as { storageFull: boolean }).storageFull) throw new DOMException('full', 'QuotaExceededError');
        real.call(this, key, value);
      };
    });
    await page.goto(served.origin + '/');
    const notice = page.locator('.project-save-notice');
    await notice.waitFor();
    expect(await notice.getAttribute('role')).toBe('alert');
    expect(await notice.innerText()).toContain('Не удалось сохранить изменения');
    const box = await notice.boundingBox();
    const viewport = page.viewportSize()!;
    expect(Math.round(viewport.height - (box!.y + box!.height))).toBe(20);
    await page.evaluate(() => ((window as unknown as { storageFull: boolean }).storageFull = false));
    await page.getByRole('button', { name: 'Повторить сохранение' }).click();
    await notice.waitFor({ state: 'detached' });
    expect(await page.evaluate(() => localStorage.getItem('orvenda-data-v1'))).toContain('"schemaVersion":3');
    await page.close();
  });

  it('falls back to the previous copy when the stored project is corrupt, and keeps edits across a reload', async () => {
    // Storage is prepared from a document of the same origin that is not the
    // application, which would save its own project on the way out.
    const { page } = await browser.open(served.origin + '/favicon.svg');
    await page.evaluate(() => {
      localStorage.setItem('orvenda-data-v1', '{"setlists": [');
      localStorage.setItem('orvenda-data-v1-backup', JSON.stringify({ setlists: [{ id: 's1', name: 'Клуб', trackIds: [] }], tracks: {}, presets: [] }));
    });
    await page.goto(served.origin + '/');
    const rail = page.getByRole('navigation', { name: 'Сет-листы' });
    await rail.getByText('Клуб').waitFor();
    await rail.getByRole('button', { name: 'Новый сет' }).click();
    await page.waitForFunction(() => (localStorage.getItem('orvenda-data-v1') ?? '').includes('Новый сет'));
    await page.reload();
    await rail.getByText('Новый сет', { exact: true }).waitFor();
    await page.evaluate(() => localStorage.clear());
    await page.close();
  });
});
