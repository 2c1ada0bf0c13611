import type { Page } from 'playwright-core';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { openHarness } from './harness';
import type { Browser, Served } from './serve';

declare global {
  interface Window {
    audioCalls: [string, unknown][];
  }
}

// The settings console in a real browser: the real application shell, whose
// audio service answers from a scripted engine that records every command.
describe('the settings in Chromium', () => {
  let close: (() => Promise<void>) | undefined;
  let served: Served;
  let browser: Browser;
  let page: Page;
  let problems: string[];

  beforeAll(async () => {
    ({ served, browser, close } = await openHarness('settings-harness'));
  });

  afterAll(() => close?.());

  beforeEach(async () => {
    ({ page, problems } = await browser.open(served.origin + '/'));
    return async () => {
      await page.evaluate(() => localStorage.clear());
      await page.close();
    };
  });

  const consoleDialog = () => page.getByRole('dialog', { name: 'Настройки' });
  const calls = (name: string) =>
    page.evaluate((n) => window.audioCalls.filter(([c]) => c === n).map(([, a]) => a), name) as Promise<Record<string, unknown>[]>;

  async function openPane(name: string) {
    await page.getByRole('button', { name: 'Настройки' }).click();
    await consoleDialog().waitFor();
    await consoleDialog().getByRole('button', { name }).click();
  }

  it('opens at Devices from the button and Control+Comma; Escape keeps it, a click outside or Done closes it', async () => {
    const opener = page.getByRole('button', { name: 'Настройки' });
    await opener.click();
    await consoleDialog().waitFor();
    const nav = consoleDialog().getByRole('navigation', { name: 'Разделы настроек' });
    expect(await nav.getByRole('button').allInnerTexts()).toEqual(['Устройства', 'Педали и кнопки', 'Горячие клавиши', 'Звук', 'Приложение', 'Данные']);
    expect(await nav.getByRole('button', { name: 'Устройства' }).getAttribute('aria-current')).toBe('page');
    expect(await nav.innerText()).toContain('Нет MIDI-подключений');
    await nav.getByRole('button', { name: 'Приложение' }).click();
    await page.keyboard.press('Escape');
    expect(await consoleDialog().isVisible()).toBe(true);
    await page.mouse.click(4, 4);
    await consoleDialog().waitFor({ state: 'detached' });
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe('Настройки');

    await page.keyboard.press('Control+Comma');
    await consoleDialog().waitFor();
    // Each opening starts at Devices again.
    expect(await nav.getByRole('button', { name: 'Устройства' }).getAttribute('aria-current')).toBe('page');
    // Tab stays inside the console.
    for (let i = 0; i < 12; i++) await page.keyboard.press('Tab');
    expect(await page.evaluate(() => !!document.activeElement?.closest('.settings-console'))).toBe(true);
    await consoleDialog().getByRole('button', { name: 'Готово' }).click();
    await consoleDialog().waitFor({ state: 'detached' });
    expect(problems).toEqual([]);
  });

  it('records shortcuts by their rules', async () => {
    await openPane('Горячие клавиши');
    const binding = (label: string) => page.getByRole('button', { name: new RegExp(`^${label} — `) });
    const status = page.locator('.shortcut-status');
    const stop = binding('Стоп и в начало');

    await stop.click();
    expect(await stop.innerText()).toBe('Нажмите клавиши…');
    await page.keyboard.press('Shift');
    expect(await stop.innerText()).toBe('Нажмите клавиши…');
    expect(await status.count()).toBe(0);

    for (const chord of ['Control+Comma', 'Meta+Comma', 'm', 'Shift+M', 'Enter']) {
      await page.keyboard.press(chord);
      expect(await status.innerText()).toBe('Выберите другую клавишу или сочетание');
    }
    // The conflict names the other action and changes nothing.
    await page.keyboard.press('Space');
    expect(await status.innerText()).toBe('Пробел уже назначено на «Воспроизведение и пауза»');
    expect(await stop.innerText()).toBe('Нажмите клавиши…');
    await page.keyboard.press('Escape');
    expect(await stop.innerText()).toBe('Не назначено');
    expect(await status.count()).toBe(0);
    expect(await consoleDialog().isVisible()).toBe(true);

    await stop.click();
    await page.keyboard.press('Shift+KeyL');
    expect(await stop.getAttribute('aria-label')).toBe('Стоп и в начало — Shift+L');
    expect(JSON.parse((await page.evaluate(() => localStorage.getItem('tessaro.keyboardShortcuts')))!).stop).toBe('Shift+KeyL');

    // Space taken from play/pause: its release does not press the button again.
    await page.getByRole('button', { name: 'Снять назначение — Воспроизведение и пауза' }).click();
    await stop.click();
    await page.keyboard.press('Space');
    expect(await stop.getAttribute('aria-label')).toBe('Стоп и в начало — Пробел');
    expect(await stop.innerText()).toBe('Пробел');

    // Leaving the button or the pane ends a recording.
    await binding('Следующий трек').click();
    await page.keyboard.press('Tab');
    expect(await binding('Следующий трек').innerText()).toBe('→');
    await binding('Предыдущий трек').click();
    await consoleDialog().getByRole('button', { name: 'Звук' }).click();
    await consoleDialog().getByRole('button', { name: 'Горячие клавиши' }).click();
    expect(await binding('Предыдущий трек').innerText()).toBe('←');

    await page.getByRole('button', { name: 'Вернуть по умолчанию' }).click();
    expect(await stop.innerText()).toBe('Не назначено');
    expect(await page.getByRole('button', { name: 'Вернуть по умолчанию' }).isDisabled()).toBe(true);
    expect(problems).toEqual([]);
  });

  it('offers the Sound pane’s choices and reconfigures the engine on each', async () => {
    await openPane('Звук');
    const pane = consoleDialog().locator('.sound-pane');
    await pane.getByText('Выходов: 1').waitFor();
    const device = pane.getByRole('combobox', { name: 'Аудиоустройство' });
    await pane.getByRole('option', { name: 'stage_b' }).waitFor({ state: 'attached' });
    expect(await device.locator('option').allInnerTexts()).toEqual(['— Системное по умолчанию —', 'stage_a', 'stage_b', 'talkback']);

    await device.selectOption('stage_b');
    const pair = pane.getByRole('combobox', { name: 'Пара каналов' });
    expect(await pair.locator('option').allInnerTexts()).toEqual(['1–2', '3–4']);
    await pair.selectOption({ label: '3–4' });
    await expect.poll(async () => (await calls('audio_init')).at(-1)).toMatchObject({
      outputs: [{ id: 'output-1', device: 'stage_b', mode: 'stereo', channels: [2, 3] }],
      metroOutputId: 'output-1',
      force: true,
    });

    await pane.getByRole('combobox', { name: 'Режим' }).selectOption('mono');
    const channel = pane.getByRole('combobox', { name: 'Канал' });
    expect(await channel.locator('option').allInnerTexts()).toEqual(['1', '2', '3', '4']);
    expect(await channel.locator('option:checked').innerText()).toBe('3');

    await device.selectOption('talkback');
    expect(await pane.getByRole('option', { name: 'Стерео' }).isDisabled()).toBe(true);
    expect(await channel.locator('option').allInnerTexts()).toEqual(['1']);

    await device.selectOption('stage_b');
    await pane.getByRole('combobox', { name: 'Режим' }).selectOption('stereo');
    await pane.getByRole('button', { name: 'Добавить выход' }).click();
    await pane.getByText('Выходов: 2').waitFor();
    const cards = pane.locator('.audio-output-card');
    expect(await cards.nth(1).getByRole('textbox', { name: 'Название выхода' }).inputValue()).toBe('Выход 2');
    expect(await cards.nth(1).getByRole('combobox', { name: 'Пара каналов' }).locator('option:checked').innerText()).toBe('3–4');
    expect(await pane.getByRole('combobox', { name: 'Выход новых дорожек по умолчанию' }).locator('option').allInnerTexts()).toEqual([
      'Выход 1',
      'Выход 2',
      'Все выходы',
    ]);
    await pane.getByRole('button', { name: 'Удалить выход — Выход 1' }).click();
    await pane.getByText('Выходов: 1').waitFor();
    expect(await pane.getByRole('button', { name: 'Удалить выход — Выход 2' }).isDisabled()).toBe(true);
    await expect.poll(async () => (await calls('audio_init')).at(-1)).toMatchObject({
      outputs: [{ device: 'stage_b', channels: [2, 3] }],
      metroOutputId: expect.stringMatching(/^output-\d+-1$/),
    });
    expect(problems).toEqual([]);
  });

  it('zooms the page itself for another interface size, still filling the window', async () => {
    await openPane('Приложение');
    await consoleDialog().getByRole('combobox', { name: 'Размер интерфейса' }).selectOption({ label: 'Компактный — 85%' });
    const state = await page.evaluate(() => ({
      zoom: getComputedStyle(document.documentElement).zoom,
      extent: document.documentElement.style.getPropertyValue('--ui-scale-extent'),
      flag: document.documentElement.dataset.uiScaleFallback,
      stored: localStorage.getItem('tessaro.uiScale'),
      corner: document.elementFromPoint(window.innerWidth - 2, window.innerHeight - 2)?.closest('#root, .modal-scrim') !== null,
    }));
    expect(state).toMatchObject({ zoom: '0.85', flag: 'true', stored: 'compact', corner: true });
    expect(parseFloat(state.extent)).toBeCloseTo(117.647, 3);
    await consoleDialog().getByRole('button', { name: 'Готово' }).click();
    const frame = await page.evaluate(() => document.elementFromPoint(window.innerWidth - 2, window.innerHeight - 2)?.closest('#root') !== null);
    expect(frame).toBe(true);
    await page.getByRole('button', { name: 'Настройки' }).click();
    await consoleDialog().getByRole('button', { name: 'Приложение' }).click();
    await consoleDialog().getByRole('button', { name: 'EN' }).click();
    await page.getByRole('dialog', { name: 'Settings' }).getByRole('heading', { name: 'Application' }).waitFor();
    expect(await page.getByRole('button', { name: 'EN' }).getAttribute('aria-pressed')).toBe('true');
    expect(problems).toEqual([]);
  });
});
