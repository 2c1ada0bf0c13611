import { existsSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import type { Locator, Page } from 'playwright-core';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { type Browser, type Served, launchChromium, pauseClock, serveDir } from './serve';

const dist = resolve(fileURLToPath(new URL('../dist', import.meta.url)));

const block = (id: string, bpm = 120) => ({ id, name: 'Блок 1', bars: 8, bpm, sig: [4, 4], presetId: null, overrides: {} });
const song = (id: string, title: string) => ({ id, title, hasBacking: false, blocks: [block(`${id}-b`)] });

const PROJECT = {
  schemaVersion: 3,
  tracks: {
    t1: song('t1', 'Альфа'),
    t2: song('t2', 'Бета'),
    t3: song('t3', 'Гамма'),
    t4: song('t4', 'Ночной дождь'),
    t5: song('t5', 'Утро'),
  },
  setlists: [
    { id: 's1', name: 'Клуб', trackIds: ['t1', 't2', 't3'], modes: [{ id: 'm1', name: 'Полный', trackOverrides: {} }], defaultModeId: 'm1' },
    { id: 's2', name: 'Фестиваль', trackIds: ['t1'], modes: [] },
    { id: 's3', name: 'Репетиция', trackIds: [], modes: [] },
  ],
  presets: [],
  presetGroups: [],
  presetDestinations: [],
  effectGroups: [],
  effects: [],
};

// The workspace of the built page in Chromium: pointer reordering with its
// 4 px threshold, the dialogs' focus and keys, the picker's search.
describe('the workspace in Chromium', () => {
  let served: Served;
  let browser: Browser;
  let page: Page;
  let problems: string[];

  beforeAll(async () => {
    if (!existsSync(join(dist, 'index.html'))) throw new Error(`no build in ${dist}: run "npm run build" first`);
    served = await serveDir(dist);
    browser = await launchChromium();
  });

  afterAll(async () => {
    await browser?.close();
    await served?.close();
  });

  beforeEach(async () => {
    // Storage is prepared from a document of the same origin that is not the application.
    ({ page, problems } = await browser.open(served.origin + '/favicon.svg'));
    await page.setViewportSize({ width: 1440, height: 900 });
    await page.evaluate((project) => localStorage.setItem('orvenda-data-v1', JSON.stringify(project)), PROJECT);
    await page.goto(served.origin + '/');
    await page.locator('.track-row').first().waitFor();
    // What the preparing document asked for (its own icon) is not the application's.
    problems.splice(0);
    return async () => {
      await page.evaluate(() => localStorage.clear());
      await page.close();
    };
  });

  const titles = () => page.locator('.track-row .track-title').allInnerTexts();
  const setlistNames = () => page.locator('.rail .setlist .setlist-name').allInnerTexts();
  const open = () => page.locator('.editor .title-input').inputValue();
  const stored = () => page.evaluate(() => JSON.parse(localStorage.getItem('orvenda-data-v1') ?? 'null'));

  /** Presses on one element, moves by dy pixels in small steps, and releases. */
  async function press(target: Locator, dy: number) {
    const box = (await target.boundingBox())!;
    const x = box.x + box.width / 2;
    const y = box.y + box.height / 2;
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.move(x, y + dy, { steps: Math.max(2, Math.ceil(Math.abs(dy) / 4)) });
    await page.mouse.up();
  }

  it('lays the frame out at its sizes', async () => {
    const box = (selector: string) => page.locator(selector).first().boundingBox();
    expect((await box('.topbar'))?.height).toBe(68);
    expect((await box('.rail'))?.width).toBe(244);
    expect((await box('.tracks-col'))?.width).toBe(320);
    const editor = (await box('.editor'))!;
    expect(Math.round(editor.x)).toBe(564);
    expect(Math.round(editor.width)).toBe(1440 - 564);
    expect(problems).toEqual([]);
  });

  it('a press that moves under 4 px selects; a longer one reorders tracks and setlists and is saved', async () => {
    const row = (title: string) => page.locator('.track-row', { hasText: title });
    await press(row('Гамма'), 3);
    expect(await open()).toBe('Гамма');
    expect(await titles()).toEqual(['Альфа', 'Бета', 'Гамма']);

    // Dragged onto the first row: the dragged one takes its place.
    const first = (await row('Альфа').boundingBox())!;
    const third = (await row('Гамма').boundingBox())!;
    await press(row('Гамма'), first.y - third.y);
    await expect.poll(titles).toEqual(['Гамма', 'Альфа', 'Бета']);
    expect(await row('Гамма').getAttribute('class')).toBe('track-row selected');
    // The drag did not open anything else.
    expect(await open()).toBe('Гамма');

    const setlist = (name: string) => page.locator('.rail .setlist', { hasText: name });
    const club = (await setlist('Клуб').boundingBox())!;
    const rehearsal = (await setlist('Репетиция').boundingBox())!;
    await press(setlist('Клуб'), rehearsal.y - club.y);
    await expect.poll(setlistNames).toEqual(['Фестиваль', 'Репетиция', 'Клуб']);
    expect(await setlist('Клуб').getAttribute('class')).toBe('setlist active');

    await expect
      .poll(async () => {
        const doc = await stored();
        return [doc.setlists.map((s: { id: string }) => s.id), doc.setlists[2].trackIds];
      })
      .toEqual([['s2', 's3', 's1'], ['t3', 't1', 't2']]);
    expect(problems).toEqual([]);
  });

  it('a drop back on the same place and a press on the grip change nothing', async () => {
    const row = page.locator('.track-row', { hasText: 'Бета' });
    await press(row, 12);
    await press(row, -12);
    await page.locator('.track-row', { hasText: 'Бета' }).getByRole('button', { name: 'Перетащите, чтобы изменить порядок треков' }).click();
    expect(await titles()).toEqual(['Альфа', 'Бета', 'Гамма']);
    expect(await open()).toBe('Альфа');
  });

  it('the setlist deletion dialog focuses Cancel, Escape closes it, Delete removes the setlist', async () => {
    await page.getByRole('button', { name: 'Удалить сет-лист' }).click();
    const dialog = page.getByRole('alertdialog', { name: 'Удалить сет-лист?' });
    await dialog.waitFor();
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe('Отмена');
    // The page below stays reachable: this dialog does not make it inert.
    expect(await page.evaluate(() => document.getElementById('root')!.hasAttribute('inert'))).toBe(false);
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    expect(await setlistNames()).toEqual(['Клуб', 'Фестиваль', 'Репетиция']);

    await page.getByRole('button', { name: 'Удалить сет-лист' }).click();
    await page.locator('.rack-confirm-scrim').click({ position: { x: 5, y: 5 } });
    await dialog.waitFor({ state: 'detached' });

    await page.getByRole('button', { name: 'Удалить сет-лист' }).click();
    await dialog.getByRole('button', { name: 'Удалить' }).click();
    await expect.poll(setlistNames).toEqual(['Фестиваль', 'Репетиция']);
    expect(await open()).toBe('Альфа');
    expect(await titles()).toEqual(['Альфа']);
  });

  it('the track picker takes the focus, searches without letter case, and gives the focus back on Escape', async () => {
    await page.getByRole('button', { name: '+ Добавить трек' }).click();
    await page.getByRole('menuitem', { name: 'Выбрать существующий трек…' }).click();
    const picker = page.getByRole('dialog', { name: 'Выберите трек' });
    await picker.waitFor();
    expect(await page.evaluate(() => document.activeElement?.className)).toBe('track-search');
    expect(await picker.locator('.track-picker-title').allInnerTexts()).toEqual(['Ночной дождь', 'Утро']);
    await page.keyboard.type('  НОЧНОЙ Дождь ');
    expect(await picker.locator('.track-picker-title').allInnerTexts()).toEqual(['Ночной дождь']);
    await page.keyboard.press('Escape');
    await picker.waitFor({ state: 'detached' });
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe('+ Добавить трек');

    await page.getByRole('button', { name: '+ Добавить трек' }).click();
    await page.getByRole('menuitem', { name: 'Выбрать существующий трек…' }).click();
    // A fresh search each time.
    expect(await page.locator('.track-search').inputValue()).toBe('');
    await page.keyboard.type('ZZZ');
    await picker.getByText('Ничего не найдено').waitFor();
    await page.keyboard.press('Control+A');
    await page.keyboard.type('утро');
    await picker.getByRole('button', { name: /Утро/ }).click();
    await picker.waitFor({ state: 'detached' });
    expect(await titles()).toEqual(['Альфа', 'Бета', 'Гамма', 'Утро']);
    expect(await open()).toBe('Утро');
  });

  it('the add-track menu closes 900 ms after the pointer leaves it, not when it comes back in time', async () => {
    await pauseClock(page);
    const add = page.getByRole('button', { name: '+ Добавить трек' });
    await add.click();
    const menu = page.locator('.add-menu');
    await menu.waitFor();
    await page.mouse.move(900, 600);
    await page.clock.runFor(400);
    await add.hover();
    await page.clock.runFor(700);
    expect(await menu.isVisible()).toBe(true);
    await page.mouse.move(900, 600);
    await page.clock.runFor(880);
    expect(await menu.isVisible()).toBe(true);
    await page.clock.runFor(40);
    await menu.waitFor({ state: 'detached', timeout: 2000 });
  });

  it('a long setlist name scrolls on hover and carries the whole name as its tooltip', async () => {
    const long = 'Очень длинное название сет-листа для большого летнего фестиваля';
    await page.getByRole('button', { name: 'Переименовать', exact: true }).click();
    const input = page.getByRole('textbox', { name: 'Переименовать' });
    await input.fill(long);
    await input.press('Enter');
    const marquee = page.locator('.rail .setlist.active .hover-marquee');
    await expect.poll(() => marquee.getAttribute('title')).toBe(long);
    const motion = await marquee.evaluate((el) => ({
      distance: parseFloat(getComputedStyle(el).getPropertyValue('--marquee-distance')),
      seconds: parseFloat(getComputedStyle(el).getPropertyValue('--marquee-duration')),
      overflow: el.firstElementChild!.scrollWidth - el.clientWidth,
    }));
    expect(motion.distance).toBe(Math.ceil(motion.overflow));
    expect(motion.seconds).toBeCloseTo(Math.min(9, Math.max(3.2, 2.8 + motion.distance / 42)), 5);
  });
});
