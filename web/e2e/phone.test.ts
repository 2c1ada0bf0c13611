import { existsSync, mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import type { Locator, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { type Browser, type Served, launchChromium, serveDir } from './serve';

const dist = resolve(fileURLToPath(new URL('../dist', import.meta.url)));
// Kept after the run for a person to look at; git ignores the folder.
const shots = resolve(fileURLToPath(new URL('../test-output/phone', import.meta.url)));

const PROJECT = {
  schemaVersion: 3,
  tracks: {
    t1: { id: 't1', title: 'Ночной дождь', hasBacking: false, blocks: [{ id: 'b1', name: 'Intro', bars: 8, bpm: 120, sig: [4, 4], presetId: null, overrides: {} }] },
  },
  setlists: [{ id: 's1', name: 'Клуб', trackIds: ['t1'], modes: [] }],
  presets: [],
  presetGroups: [],
  presetDestinations: [],
  effectGroups: [],
  effects: [],
};

type Lang = 'ru' | 'en';
type Texts = Record<Lang, string>;

// Every view the workspace's top bar opens: the button, what it opens, and
// the control that leads back to the workspace.
interface View {
  name: string;
  button: Texts;
  opened: (page: Page, lang: Lang) => Locator;
  back: Texts;
  /** What else of the view a person must reach on a phone. */
  controls?: string[];
}

const dialog = (name: Texts) => (page: Page, lang: Lang) => page.getByRole('dialog', { name: name[lang], exact: true });
const region = (name: Texts) => (page: Page, lang: Lang) => page.getByRole('region', { name: name[lang], exact: true });

const VIEWS: View[] = [
  { name: 'group panel', button: { ru: 'Группа', en: 'Group' }, opened: dialog({ ru: 'Группа', en: 'Group' }), back: { ru: 'Закрыть', en: 'Close' } },
  { name: 'about', button: { ru: 'О приложении', en: 'About' }, opened: dialog({ ru: 'О приложении', en: 'About' }), back: { ru: 'Закрыть', en: 'Close' } },
  {
    name: 'metronome and playback',
    button: { ru: 'Метроном и воспроизведение', en: 'Metronome and playback' },
    opened: dialog({ ru: 'Метроном и воспроизведение', en: 'Metronome and playback' }),
    back: { ru: 'Готово', en: 'Done' },
  },
  { name: 'settings', button: { ru: 'Настройки', en: 'Settings' }, opened: dialog({ ru: 'Настройки', en: 'Settings' }), back: { ru: 'Готово', en: 'Done' } },
  { name: 'pedalboard', button: { ru: 'Педалборд', en: 'Pedalboard' }, opened: region({ ru: 'Педалборд', en: 'Pedalboard' }), back: { ru: 'Выйти', en: 'Exit' } },
  {
    name: 'stage screen',
    button: { ru: 'Концерт', en: 'Perform' },
    opened: region({ ru: 'Концерт', en: 'Perform' }),
    back: { ru: 'Выйти', en: 'Exit' },
    controls: ['.play-btn', '.pf-track-prev', '.pf-track-next', '.pf-progress', '.pf-metro-toggle', '.pf-gear'],
  },
];

const SIZES: { width: number; height: number; lang: Lang }[] = [
  { width: 360, height: 740, lang: 'ru' },
  { width: 740, height: 360, lang: 'ru' },
  { width: 390, height: 844, lang: 'ru' },
  { width: 844, height: 390, lang: 'ru' },
  { width: 360, height: 740, lang: 'en' },
];

/**
 * Holds that the control lies wholly inside the viewport and is the element
 * a tap at its centre reaches. The page itself never scrolls: only a region
 * a finger can scroll (overflow auto or scroll) is scrolled to the control
 * first, as a person would; what lies outside the viewport otherwise cannot
 * be reached at all.
 */
async function expectReachable(page: Page, control: Locator, what: string) {
  await control.evaluate((element) => {
    for (let region = element.parentElement; region; region = region.parentElement) {
      const style = getComputedStyle(region);
      const inner = element.getBoundingClientRect();
      const outer = region.getBoundingClientRect();
      if (/auto|scroll/.test(style.overflowY)) {
        if (inner.bottom > outer.bottom) region.scrollTop += inner.bottom - outer.bottom;
        else if (inner.top < outer.top) region.scrollTop -= outer.top - inner.top;
      }
      if (/auto|scroll/.test(style.overflowX)) {
        if (inner.right > outer.right) region.scrollLeft += inner.right - outer.right;
        else if (inner.left < outer.left) region.scrollLeft -= outer.left - inner.left;
      }
    }
  });
  const viewport = page.viewportSize()!;
  const box = await control.boundingBox();
  expect(box, `${what} is laid out`).not.toBeNull();
  const { x, y, width, height } = box!;
  expect({ what, left: x >= 0, top: y >= 0, right: x + width <= viewport.width, bottom: y + height <= viewport.height }).toEqual({
    what,
    left: true,
    top: true,
    right: true,
    bottom: true,
  });
  const hit = await control.evaluate((element, [cx, cy]) => {
    const top = document.elementFromPoint(cx, cy);
    return top !== null && (top === element || element.contains(top));
  }, [x + width / 2, y + height / 2]);
  expect(hit, `a tap at the centre of ${what} reaches it`).toBe(true);
}

describe('the page on a phone, in Chromium', () => {
  let served: Served;
  let browser: Browser;

  beforeAll(async () => {
    if (!existsSync(join(dist, 'index.html'))) throw new Error(`no build in ${dist}: run "npm run build" first`);
    mkdirSync(shots, { recursive: true });
    served = await serveDir(dist);
    browser = await launchChromium();
  });

  afterAll(async () => {
    await browser?.close();
    await served?.close();
  });

  async function openPage(width: number, height: number, lang: Lang) {
    // Storage is prepared from a document of the same origin that is not the application.
    const { page, problems } = await browser.open(served.origin + '/favicon.svg');
    await page.setViewportSize({ width, height });
    await page.evaluate(
      ([project, language]) => {
        localStorage.setItem('orvenda-data-v1', JSON.stringify(project));
        localStorage.setItem('lang', language);
      },
      [PROJECT, lang] as const,
    );
    await page.goto(served.origin + '/');
    await page.locator('.topbar').waitFor();
    problems.splice(0);
    return { page, problems };
  }

  it.each(SIZES)('reaches every view from the top bar and back at $width × $height ($lang)', async ({ width, height, lang }) => {
    const { page, problems } = await openPage(width, height, lang);
    const topbar = page.locator('.topbar');
    const file = join(shots, `topbar-${width}x${height}-${lang}.png`);
    await page.screenshot({ path: file });
    console.log(`phone page screenshot: ${file}`);
    for (const view of VIEWS) {
      const button = topbar.getByRole('button', { name: view.button[lang], exact: true });
      await expectReachable(page, button, `the ${view.name} button`);
      await button.click();
      const opened = view.opened(page, lang);
      await opened.waitFor();
      const back = opened.getByRole('button', { name: view.back[lang], exact: true }).first();
      await expectReachable(page, back, `the way back from the ${view.name}`);
      for (const control of view.controls ?? []) await expectReachable(page, opened.locator(control), `${control} of the ${view.name}`);
      if (view.name === 'stage screen') await page.screenshot({ path: join(shots, `perform-${width}x${height}-${lang}.png`) });
      await back.click();
      await opened.waitFor({ state: 'detached' });
      await topbar.waitFor();
    }
    expect(problems).toEqual([]);
    await page.close();
  });

  it('keeps the desktop top bar: one row 68 px high from 1080 px on', async () => {
    for (const [width, height] of [
      [1080, 600],
      [1440, 900],
    ]) {
      const { page, problems } = await openPage(width, height, 'ru');
      const shape = await page.evaluate(() => {
        const bar = document.querySelector('.topbar')!.getBoundingClientRect();
        const buttons = [...document.querySelectorAll('.topbar-actions button')].map((b) => b.getBoundingClientRect());
        return {
          height: bar.height,
          rows: new Set(buttons.map((b) => Math.round(b.top))).size,
          inside: buttons.every((b) => b.right <= window.innerWidth),
          tagline: getComputedStyle(document.querySelector('.topbar-brand span')!).display !== 'none',
        };
      });
      expect({ width, ...shape }).toEqual({ width, height: 68, rows: 1, inside: true, tagline: true });
      expect(problems).toEqual([]);
      await page.close();
    }
  });
});
