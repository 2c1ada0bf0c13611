import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { openHarness } from './harness';
import type { Browser, Served } from './serve';

// The stage screen in a real browser: three songs of two 8 s blocks, played
// on the screen's own clock.
describe('the stage screen in Chromium', () => {
  let close: (() => Promise<void>) | undefined;
  let served: Served;
  let browser: Browser;

  beforeAll(async () => {
    ({ served, browser, close } = await openHarness('perform-harness', true));
  });

  afterAll(() => close?.());

  async function openScreen() {
    const { page, problems } = await browser.open(served.origin + '/');
    await page.setViewportSize({ width: 1440, height: 900 });
    await page.locator('.perform').waitFor();
    return { page, problems };
  }

  const valueNow = (page: Page) => page.locator('.pf-progress').getAttribute('aria-valuenow').then(Number);

  it('lays the regions out from top to bottom with their classes, the focus on the screen', async () => {
    const { page, problems } = await openScreen();
    const tops = await page.evaluate(() =>
      ['.pf-top', '.pf-system-status', '.pf-center', '.pf-strip', '.pf-transport'].map((s) => document.querySelector(s)!.getBoundingClientRect().top),
    );
    expect([...tops].sort((a, b) => a - b)).toEqual(tops);
    expect(await page.evaluate(() => document.activeElement?.classList.contains('perform'))).toBe(true);
    expect(await page.locator('.perform-rack-screw.nw').evaluate((img: HTMLImageElement) => img.naturalWidth)).toBeGreaterThan(0);
    expect(await page.locator('.pf-cell').allTextContents()).toEqual(['Intro', 'Verse']);
    expect(await page.locator('.pf-cell.cur').textContent()).toBe('Intro');
    expect(await page.locator('.pf-performance-id').textContent()).toBe('Club1/3');
    expect(await page.locator('.pf-track-prev').getAttribute('title')).toBe('Предыдущий трек (←)');
    expect(await page.locator('.play-btn').getAttribute('title')).toBe('Воспроизведение и пауза (Пробел)');
    await page.locator('.pf-gear').click();
    expect(await page.locator('.pf-set-pop .auto-toggle').count()).toBe(5);
    // The popover closes a while after the pointer leaves it.
    await page.mouse.move(5, 890);
    await page.locator('.pf-set-pop').waitFor({ state: 'detached', timeout: 3000 });
    expect(problems).toEqual([]);
    await page.close();
  });

  it('the progress slider scrubs while dragged, seeks on release, and steps by keys', async () => {
    const { page, problems } = await openScreen();
    const box = (await page.locator('.pf-progress').boundingBox())!;
    const y = box.y + box.height / 2;
    await page.mouse.move(box.x + box.width * 0.25, y);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width * 0.75, y, { steps: 5 });
    expect(await page.locator('.pf-progress.scrubbing').count()).toBe(1);
    expect(await valueNow(page)).toBeCloseTo(12, 0);
    await page.mouse.up();
    expect(await page.locator('.pf-progress.scrubbing').count()).toBe(0);
    expect(await valueNow(page)).toBeCloseTo(12, 0);
    expect(await page.locator('.pf-cell.cur').textContent()).toBe('Verse');
    expect(await page.locator('.pf-cell.done').textContent()).toBe('Intro');
    await page.locator('.pf-progress').focus();
    await page.keyboard.press('Home');
    expect(await valueNow(page)).toBe(0);
    await page.keyboard.press('PageUp');
    await page.keyboard.press('ArrowRight');
    expect(await valueNow(page)).toBe(6);
    await page.keyboard.press('End');
    expect(await valueNow(page)).toBe(16);
    expect(await page.locator('.pf-progress').getAttribute('aria-valuetext')).toBe('0:16 / 0:16');
    expect(problems).toEqual([]);
    await page.close();
  });

  it('keys work on the screen and on the strip, and not while a modal dialog is open', async () => {
    const { page, problems } = await openScreen();
    await page.evaluate(() => {
      const modal = document.createElement('div');
      modal.id = 'modal';
      modal.setAttribute('aria-modal', 'true');
      document.body.append(modal);
    });
    await page.keyboard.press('Space');
    await page.keyboard.press('ArrowRight');
    expect(await page.locator('.play-btn.playing').count()).toBe(0);
    expect(await page.locator('.pf-title').textContent()).toBe('First');
    await page.evaluate(() => document.getElementById('modal')!.remove());
    await page.keyboard.press('ArrowRight');
    expect(await page.locator('.pf-title').textContent()).toBe('Second');
    await page.locator('.pf-cell').nth(1).focus();
    await page.keyboard.press('Space');
    expect(await page.locator('.play-btn.playing').count()).toBe(1);
    expect(await page.locator('.pf-playback-status').textContent()).toBe('Эфир');
    await page.keyboard.press('Space');
    expect(await page.locator('.play-btn.playing').count()).toBe(0);
    expect(problems).toEqual([]);
    await page.close();
  });
});
