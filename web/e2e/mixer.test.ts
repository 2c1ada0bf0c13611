import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { openHarness } from './harness';
import type { Browser, Served } from './serve';

declare global {
  interface Window {
    engineCalls: [string, unknown][];
    disk: string[];
    nextPick: string[] | null;
  }
}

// The editor's stem mixer, confirmations and audio problem panel in a real
// browser, over an audio service that answers like the engine.
describe('the stem mixer and the audio problem panel in Chromium', () => {
  let close: (() => Promise<void>) | undefined;
  let served: Served;
  let browser: Browser;

  beforeAll(async () => {
    ({ served, browser, close } = await openHarness('workspace-harness'));
  });

  afterAll(() => close?.());

  async function open(query = '') {
    const { page, problems } = await browser.open(served.origin + '/' + query);
    await page.setViewportSize({ width: 1440, height: 900 });
    await page.locator('.editor').waitFor();
    return { page, problems };
  }

  const calls = (page: Page, name: string) =>
    page.evaluate((n) => window.engineCalls.filter(([c]) => c === n).map(([, a]) => a), name) as Promise<Record<string, unknown>[]>;
  const forget = (page: Page) => page.evaluate(() => window.engineCalls.splice(0));
  const stored = (page: Page) => page.evaluate(() => JSON.parse(localStorage.getItem('orvenda-data-v1') ?? 'null'));
  const row = (page: Page, id: string) => page.locator(`.stem-row[data-stem-id="${id}"]`);

  async function openMixer(page: Page) {
    // The loaded track's length is known once its stems are in the engine.
    await expect.poll(() => calls(page, 'audio_load_stems')).toHaveLength(1);
    await page.locator('.stem-mixer-trigger').click();
    await page.locator('.stem-mixer-panel').waitFor();
  }

  it('rows show what is heard; M and S go to the engine for every stem, the volume for one', async () => {
    const { page, problems } = await open();
    await openMixer(page);
    expect(await page.locator('.stem-row .stem-name input').evaluateAll((inputs) => inputs.map((i) => (i as HTMLInputElement).value))).toEqual(['Drums', 'Bass', 'Keys']);
    expect(await page.locator('.stem-mixer-count').textContent()).toBe('3/3');
    await forget(page);

    await row(page, 'st2').locator('.stem-ms-btn.solo').click();
    expect(await page.locator('.stem-row.on').evaluateAll((rows) => rows.map((r) => (r as HTMLElement).dataset.stemId))).toEqual(['st2']);
    expect(await page.locator('.stem-mixer-count').textContent()).toBe('1/3');
    const soloed = {
      stems: [
        { id: 'st1', enabled: false, volume: 1, offsetMs: 0, outputId: 'output-1' },
        { id: 'st2', enabled: true, volume: 1, offsetMs: 0, outputId: 'output-1' },
        { id: 'st3', enabled: false, volume: 1, offsetMs: 0, outputId: 'output-1' },
      ],
    };
    // The change itself, and the re-application that follows any edit of the loaded track: the same state.
    await expect.poll(() => calls(page, 'audio_set_stems')).toContainEqual(soloed);
    expect(new Set((await calls(page, 'audio_set_stems')).map((c) => JSON.stringify(c)))).toEqual(new Set([JSON.stringify(soloed)]));
    // Soloing a muted stem leaves nothing audible.
    await row(page, 'st2').locator('.stem-ms-btn.mute').click();
    expect(await page.locator('.stem-mixer-count').textContent()).toBe('0/3');
    expect(await row(page, 'st2').getAttribute('class')).toContain('muted');

    await row(page, 'st3').locator('.stem-volume-control input').fill('0.5');
    await expect.poll(() => calls(page, 'audio_set_stem')).toEqual([{ id: 'st3', enabled: false, volume: 0.5, offsetMs: 0, outputId: 'output-1' }]);
    expect(await row(page, 'st3').locator('.stem-volume-control').textContent()).toContain('50%');
    expect(problems).toEqual([]);
    await page.close();
  });

  it('the route menu marks the output in use, a choice routes the stem there and closes it; Escape and a press outside close the menus', async () => {
    const { page, problems } = await open();
    await openMixer(page);
    const drums = row(page, 'st1');
    await drums.locator('.stem-route-trigger').click();
    const menu = drums.locator('.stem-route-pop');
    expect(await menu.locator('button').allTextContents()).toEqual(['● Hall', '○ Monitor', '○ Все выходы']);
    await forget(page);
    await menu.getByRole('menuitemradio', { name: /Monitor/ }).click();
    expect(await menu.count()).toBe(0);
    await expect.poll(() => calls(page, 'audio_set_stem')).toEqual([{ id: 'st1', enabled: true, volume: 1, offsetMs: 0, outputId: 'output-2' }]);
    expect(await drums.locator('.stem-route-trigger').getAttribute('title')).toBe('Выход: Monitor');

    await drums.locator('.stem-route-trigger').click();
    await page.keyboard.press('Escape');
    expect(await menu.count()).toBe(0);
    await drums.locator('.stem-offset-trigger').click();
    expect(await drums.locator('.stem-offset-pop').count()).toBe(1);
    expect(await drums.getAttribute('class')).toContain('offset-open');
    await page.locator('.stem-mixer-head .kicker').click();
    expect(await drums.locator('.stem-offset-pop').count()).toBe(0);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('the offset menu steps a quarter beat at the block tempo and sends the stem its new offset', async () => {
    const { page, problems } = await open();
    await openMixer(page);
    const bass = row(page, 'st2');
    await bass.locator('.stem-offset-trigger').click();
    const pop = bass.locator('.stem-offset-pop');
    await pop.locator('.offset-unit-switch button').nth(1).click();
    await forget(page);
    await pop.getByRole('button', { name: /\+¼/ }).click();
    // 120 bpm in 4/4: a quarter of a 500 ms beat.
    await expect.poll(() => calls(page, 'audio_set_stem')).toEqual([{ id: 'st2', enabled: true, volume: 1, offsetMs: 125, outputId: 'output-1' }]);
    expect(await bass.locator('.stem-offset-trigger').textContent()).toContain('+0.250');
    expect(await pop.locator('input[type="number"]').inputValue()).toBe('0.25');
    await pop.locator('.stem-offset-reset').click();
    await expect.poll(async () => (await calls(page, 'audio_set_stem')).at(-1)).toMatchObject({ id: 'st2', offsetMs: 0 });
    expect(await pop.locator('.stem-offset-reset').isDisabled()).toBe(true);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('removing a stem asks first: No keeps it, Yes stops, unloads and removes it', async () => {
    const { page, problems } = await open();
    await openMixer(page);
    await row(page, 'st3').locator('.stem-remove').click();
    const dialog = page.getByRole('dialog').filter({ hasText: 'Удалить аудиодорожку? Это действие нельзя отменить.' });
    await dialog.waitFor();
    expect(await dialog.textContent()).toContain('Keys');
    await dialog.getByRole('button', { name: 'Отмена' }).click();
    expect(await row(page, 'st3').count()).toBe(1);

    await forget(page);
    await row(page, 'st3').locator('.stem-remove').click();
    await dialog.getByRole('button', { name: 'Удалить' }).click();
    await row(page, 'st3').waitFor({ state: 'detached' });
    expect(await page.locator('.stem-mixer-count').textContent()).toBe('2/2');
    const names = (await page.evaluate(() => window.engineCalls.map(([n]) => n))) as string[];
    expect(names.indexOf('audio_pause')).toBeGreaterThanOrEqual(0);
    expect(names.indexOf('audio_unload')).toBeGreaterThan(names.indexOf('audio_pause'));
    await expect.poll(async () => (await stored(page)).tracks.t1.audioStems.map((s: { id: string }) => s.id)).toEqual(['st1', 'st2']);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('a missing file shows the problem panel; "Найти файл" relinks it, loads the track again and the panel goes', async () => {
    const { page, problems } = await open('?missing=/music/bass.wav');
    const panel = page.locator('.audio-problem');
    await panel.waitFor();
    expect(await panel.getAttribute('role')).toBe('alert');
    expect(await panel.locator('strong').textContent()).toBe('Аудиофайл не найден — Ночной дождь');
    expect(await panel.locator('.audio-problem-files').textContent()).toBe('bass.wav');
    expect(await panel.locator('button').allTextContents()).toEqual(['Открыть песню', 'Найти файл', 'Медиатека']);
    expect(await calls(page, 'audio_load_stems')).toEqual([]);

    await page.evaluate(() => {
      window.disk.push('/elsewhere/Bass.wav');
      window.nextPick = ['/elsewhere/Bass.wav'];
    });
    await panel.getByRole('button', { name: 'Найти файл' }).click();
    await panel.waitFor({ state: 'detached' });
    await expect.poll(() => calls(page, 'audio_load_stems')).toHaveLength(1);
    expect(((await calls(page, 'audio_load_stems'))[0].stems as { path: string }[]).map((s) => s.path)).toEqual([
      '/music/drums.wav',
      '/elsewhere/Bass.wav',
      '/music/keys.wav',
    ]);
    await expect.poll(async () => (await stored(page)).tracks.t1.audioDurSec).toBe(32);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('on a locked track the problem panel offers "Найти файл" disabled and the mixer cannot be opened', async () => {
    const { page, problems } = await open('?missing=/music/keys.wav&locked');
    const panel = page.locator('.audio-problem');
    await panel.waitFor();
    expect(await panel.getByRole('button', { name: 'Найти файл' }).isDisabled()).toBe(true);
    expect(await page.locator('.stem-mixer-trigger').isDisabled()).toBe(true);
    expect(await page.locator('.stem-quick-add').isDisabled()).toBe(true);
    expect(problems).toEqual([]);
    await page.close();
  });
});
