import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Track } from '../src/model/types';
import { openHarness } from './harness';
import type { Browser, Served } from './serve';

declare global {
  interface Window {
    editedTrack: Track;
  }
}

interface EditedBlock {
  id: string;
  name: string;
  startSec?: number;
}

// The track editor in a real browser: a track of three blocks at 0, 10 and
// 20 s over 30 s of audio, its waveform drawn over the whole width.
describe('the track editor in Chromium', () => {
  let close: (() => Promise<void>) | undefined;
  let served: Served;
  let browser: Browser;

  beforeAll(async () => {
    ({ served, browser, close } = await openHarness('editor-harness'));
  });

  afterAll(() => close?.());

  async function openEditor(query = '', width = 1200) {
    const { page, problems } = await browser.open(served.origin + '/' + query);
    await page.setViewportSize({ width, height: 900 });
    await page.locator('.wave-box').waitFor();
    return { page, problems };
  }

  const blocks = (page: Page) => page.evaluate(() => (window as unknown as { editedTrack: { blocks: EditedBlock[] } }).editedTrack.blocks.map((b) => ({ id: b.id, name: b.name, startSec: b.startSec }))) as Promise<EditedBlock[]>;
  /** The page position of a time on the waveform, at mid height. */
  async function at(page: Page, seconds: number) {
    const box = (await page.locator('.wave-box').boundingBox())!;
    return { x: box.x + (seconds / 30) * box.width, y: box.y + box.height / 2, box };
  }

  it('a boundary dragged past its neighbour stops 0.02 s before it, and at 0.02 s at the left edge', async () => {
    const { page, problems } = await openEditor('?nosnap');
    const from = await at(page, 10);
    await page.mouse.move(from.x, from.y);
    await page.mouse.down();
    await page.mouse.move((await at(page, 25)).x, from.y, { steps: 8 });
    expect((await blocks(page))[1].startSec).toBeCloseTo(19.98, 6);
    expect(await page.locator('.wave-bnd.active').count()).toBe(1);
    // Anywhere in the window, even left of the waveform.
    await page.mouse.move(from.box.x - 60, from.y, { steps: 8 });
    expect((await blocks(page))[1].startSec).toBeCloseTo(0.02, 6);
    await page.mouse.up();
    expect(await page.locator('.wave-bnd.active').count()).toBe(0);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('a double-click splits on the nearby beat; a double-click on a boundary deletes its block after asking', async () => {
    const { page, problems } = await openEditor();
    // 15.1 s is 3.3 drawing units from the beat at 15 s over a 30 s view: it snaps.
    const point = await at(page, 15.1);
    await page.mouse.dblclick(point.x, point.y);
    expect(await blocks(page)).toEqual([
      { id: 'a', name: 'Intro', startSec: 0 },
      { id: 'b', name: 'Verse', startSec: 10 },
      { id: expect.stringMatching(/^b\d+/), name: 'Блок 3', startSec: 15 },
      { id: 'c', name: 'Chorus', startSec: 20 },
    ]);
    const boundary = await at(page, 20);
    await page.mouse.dblclick(boundary.x, boundary.y);
    const dialog = page.getByRole('dialog', { name: /Удалить блок/ });
    await dialog.waitFor();
    await dialog.getByRole('button', { name: 'Удалить' }).click();
    await dialog.waitFor({ state: 'detached' });
    expect((await blocks(page)).map((b) => b.name)).toEqual(['Intro', 'Verse', 'Блок 3']);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('a locked track shows no handles, and neither a drag nor a double-click changes it', async () => {
    const { page, problems } = await openEditor('?locked');
    expect(await page.locator('.wave-handle').count()).toBe(0);
    expect(await page.locator('.wave-bnd').count()).toBe(2);
    const before = await blocks(page);
    const from = await at(page, 10);
    await page.mouse.move(from.x, from.y);
    await page.mouse.down();
    await page.mouse.move((await at(page, 14)).x, from.y, { steps: 5 });
    await page.mouse.up();
    await page.mouse.dblclick((await at(page, 5)).x, from.y);
    await page.mouse.dblclick(from.x, from.y);
    expect(await page.getByRole('dialog').count()).toBe(0);
    expect(await blocks(page)).toEqual(before);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('a head popover stays 8 px inside the editor and the window, shifted when it would stick out', async () => {
    const { page, problems } = await openEditor('', 520);
    const shifts: number[] = [];
    for (const name of ['Темп трека / Размер', 'Скорость воспроизведения', 'Пауза после трека', 'Сдвиг минуса', 'Настройки']) {
      await page.getByRole('button', { name, exact: true }).first().click();
      const pop = page.locator('.head-pop');
      await pop.waitFor();
      const placed = await pop.evaluate((element) => {
        const r = element.getBoundingClientRect();
        const editor = element.closest('.editor')!.getBoundingClientRect();
        return { left: r.left, right: r.right, low: Math.max(editor.left, 0) + 8, high: Math.min(editor.right, window.innerWidth) - 8, shift: Number((element as HTMLElement).dataset.shift) };
      });
      expect(placed.left).toBeGreaterThanOrEqual(placed.low - 0.5);
      expect(placed.right).toBeLessThanOrEqual(placed.high + 0.5);
      shifts.push(placed.shift);
      await page.getByRole('button', { name, exact: true }).first().click();
      await pop.waitFor({ state: 'detached' });
    }
    // At this width some popover had to move to stay inside.
    expect(shifts.some((s) => s !== 0)).toBe(true);
    expect(problems).toEqual([]);
    await page.close();
  });
});
