import type { Page } from 'playwright-core';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { openHarness } from './harness';
import { type Browser, type Served, pauseClock } from './serve';

// The notices, the error page and the confirmations in a real browser, on a
// page built here from the real components.
describe('the frame in Chromium', () => {
  let close: (() => Promise<void>) | undefined;
  let served: Served;
  let browser: Browser;
  let page: Page;
  let problems: string[];

  beforeAll(async () => {
    ({ served, browser, close } = await openHarness('harness'));
  });

  afterAll(() => close?.());

  beforeEach(async () => {
    ({ page, problems } = await browser.open(served.origin + '/'));
    return async () => {
      await page.evaluate(() => localStorage.clear());
      await page.close();
    };
  });

  it('a toast is a polite status message that is gone a second after it appears', async () => {
    await pauseClock(page);
    await page.getByRole('button', { name: 'toast' }).click();
    const toast = page.locator('.toast');
    await toast.waitFor();
    expect(await page.locator('.toast-region').getAttribute('aria-live')).toBe('polite');
    expect(await toast.innerText()).toBe('Сохранено');
    await page.clock.runFor(980);
    expect(await toast.isVisible()).toBe(true);
    await page.clock.runFor(40);
    await toast.waitFor({ state: 'detached', timeout: 5000 });
    expect(problems).toEqual([]);
  });

  it('the work indicator shows its label under the top and leaves when the work ends', async () => {
    await page.getByRole('button', { name: 'work', exact: true }).click();
    const box = page.locator('.work-indicator.visible');
    await box.waitFor();
    expect(await box.innerText()).toContain('Декодируем');
    expect(Math.round((await box.boundingBox())!.y)).toBe(68);
    expect(await page.evaluate(() => document.documentElement.hasAttribute('data-busy'))).toBe(true);
    await page.getByRole('button', { name: 'end work' }).click();
    await page.locator('.work-indicator').waitFor({ state: 'detached' });
    expect(await page.evaluate(() => document.documentElement.hasAttribute('data-busy'))).toBe(false);
  });

  it('confirmations come one at a time: focus on Cancel, Tab stays inside, Escape cancels, the page below is inert', async () => {
    await page.getByRole('button', { name: 'confirm twice' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.waitFor();
    expect(await dialog.count()).toBe(1);
    expect(await dialog.getAttribute('aria-labelledby')).toBeTruthy();
    await expect(page.getByRole('dialog', { name: 'first' }).isVisible()).resolves.toBe(true);
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe('Отмена');
    expect(await page.evaluate(() => document.getElementById('root')!.hasAttribute('inert'))).toBe(true);
    await page.keyboard.press('Tab');
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe('Удалить');
    await page.keyboard.press('Tab');
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe('Отмена');
    await page.keyboard.press('Escape');
    await page.getByRole('dialog', { name: 'second' }).waitFor();
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe('Отмена');
    // The page under the dialog cannot be reached: the backdrop covers it.
    const hit = await page.getByRole('button', { name: 'toast', includeHidden: true }).evaluate((button) => {
      const r = button.getBoundingClientRect();
      return document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2)?.className;
    });
    expect(hit).toBe('confirm-backdrop');
    await page.getByRole('button', { name: 'Удалить' }).click();
    await dialog.waitFor({ state: 'detached' });
    expect(await page.getByTestId('answers').innerText()).toBe('first:false,second:true');
    expect(await page.getByTestId('keys').innerText()).toBe('0');
    expect(await page.evaluate(() => document.getElementById('root')!.hasAttribute('inert'))).toBe(false);
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe('confirm twice');
  });

  it('after a click on its text no key reaches the page, and Escape still cancels', async () => {
    await page.getByRole('button', { name: 'confirm twice' }).click();
    await page.getByRole('dialog', { name: 'first' }).waitFor();
    await page.getByText('first name').click();
    for (const key of ['k', 'Enter', 'Space', 'ArrowDown']) await page.keyboard.press(key);
    expect(await page.getByRole('dialog', { name: 'first' }).isVisible()).toBe(true);
    await page.keyboard.press('Escape');
    await page.getByRole('dialog', { name: 'second' }).waitFor();
    await page.getByRole('heading', { name: 'second' }).click();
    await page.keyboard.press('Escape');
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    expect(await page.getByTestId('answers').innerText()).toBe('first:false,second:false');
    expect(await page.getByTestId('global-keys').innerText()).toBe('0');
    expect(await page.getByTestId('keys').innerText()).toBe('0');
  });

  it('a click on the backdrop cancels; texts follow the language', async () => {
    await page.getByRole('button', { name: 'english' }).click();
    await page.getByRole('button', { name: 'confirm twice' }).click();
    await page.getByRole('dialog', { name: 'first' }).waitFor();
    expect(await page.getByRole('dialog').innerText()).toContain('Cancel');
    await page.mouse.click(5, 5);
    await page.getByRole('dialog', { name: 'second' }).waitFor();
    await page.mouse.click(5, 5);
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    expect(await page.getByTestId('answers').innerText()).toBe('first:false,second:false');
    expect(await page.evaluate(() => localStorage.getItem('lang'))).toBe('en');
  });

  it.each([
    [false, ['Перезагрузить']],
    [true, ['Перезагрузить', 'Восстановить предыдущую версию']],
  ])('a rendering failure shows the Russian error page (previous copy: %s)', async (withPrevious, buttons) => {
    await page.evaluate((previous) => {
      if (previous) localStorage.setItem('orvenda-data-v1-backup', '{"setlists":[],"tracks":{},"presets":[]}');
    }, withPrevious);
    await page.getByRole('button', { name: 'english' }).click();
    await page.getByRole('button', { name: 'crash' }).click();
    await page.getByRole('heading', { name: 'Что-то сломалось' }).waitFor();
    expect(await page.locator('pre').innerText()).toBe('the view could not be drawn');
    expect(await page.locator('pre').evaluate((el) => getComputedStyle(el).color)).toBe('rgb(224, 90, 90)');
    expect(await page.getByRole('button').allInnerTexts()).toEqual(buttons);
    if (withPrevious) {
      await page.getByRole('button', { name: 'Восстановить предыдущую версию' }).click();
      await page.getByRole('button', { name: 'crash' }).waitFor();
      expect(await page.evaluate(() => localStorage.getItem('orvenda-data-v1'))).toBe('{"setlists":[],"tracks":{},"presets":[]}');
    }
  });
});
