import type { Page } from 'playwright-core';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { openHarness } from './harness';
import type { Browser, Served } from './serve';

declare global {
  interface Window {
    midiInputPorts: string[];
    midiInput: (portName: string, data: number[]) => void;
    audioCalls: [string, unknown][];
  }
}

const PORT = 'Foot Controller';
const block = (id: string, name: string, bars: number) => ({ id, name, bars, bpm: 120, sig: [4, 4], presetId: null, overrides: {} });
const PROJECT = {
  schemaVersion: 3,
  tracks: {
    t1: { id: 't1', title: 'Song', hasBacking: false, defaultBpm: 120, defaultSig: [4, 4], presetControlMode: 'midi-script', blocks: [block('b1', 'Intro', 5), block('b2', 'Verse', 4)], midiCues: [] },
  },
  setlists: [{ id: 's1', name: 'Set', trackIds: ['t1'] }],
  presetDestinations: [{ id: 'amp', kind: 'midi', name: 'Amp', enabled: true, portName: 'Amp In', channel: 1, deviceProfile: 'generic', pcDisplayBase: 0 }],
  presetGroups: [],
  presets: [],
  effectGroups: [],
  effects: [],
};

// Learning a controller button in the Pedals pane and editing MIDI cues, in a
// real browser: the real workspace over a scripted native MIDI side whose
// input messages the test plays in.
describe('MIDI controllers and cues in Chromium', () => {
  let close: (() => Promise<void>) | undefined;
  let served: Served;
  let browser: Browser;
  let page: Page;
  let problems: string[];

  beforeAll(async () => {
    ({ served, browser, close } = await openHarness('controllers-harness'));
  });

  afterAll(() => close?.());

  beforeEach(async () => {
    ({ page, problems } = await browser.open(served.origin + '/'));
    await page.evaluate((doc) => {
      localStorage.setItem('orvenda-data-v1', JSON.stringify(doc));
      // The page saves its own empty project as it unloads; this page must not.
      Storage.prototype.setItem = function () {};
    }, PROJECT);
    await page.reload();
    await page.locator('.midi-cue-editor').waitFor();
    return async () => {
      await page.evaluate(() => localStorage.clear());
      await page.close();
    };
  });

  const input = (data: number[]) => page.evaluate(([port, bytes]) => window.midiInput(port as string, bytes as number[]), [PORT, data] as const);
  const audioCalls = (name: string) => page.evaluate((n) => window.audioCalls.filter(([c]) => c === n).length, name);

  it('learns a pedal pressed and released, shows it in the monitor, and the pedal plays once the console is closed', async () => {
    await page.locator('.topbar').getByRole('button', { name: 'Настройки' }).click();
    await page.getByRole('button', { name: 'Педали и кнопки' }).click();
    await page.getByRole('button', { name: 'Подключить MIDI-контроллер' }).click();
    await page.getByRole('button', { name: 'Назначить' }).click();
    await page.getByText('Нажмите кнопку или педаль…').waitFor();
    await input([0xb0, 64, 127]);
    await page.getByText('Отпустите кнопку…').waitFor();
    expect(await page.locator('.midi-monitor.receiving .midi-monitor-message').innerText()).toBe(`${PORT} — CC64 — ch 1 — value 127`);
    await input([0xb0, 64, 0]);
    await page.locator('.pedals-binding', { hasText: 'CC64 — ch 1' }).waitFor();
    expect(await page.locator('.pedals-port select').inputValue()).toBe(PORT);
    await expect.poll(() => page.locator('.pedals-status').innerText()).toBe('подключён');
    // Nothing plays while the console is open.
    await input([0xb0, 64, 127]);
    expect(await audioCalls('audio_play')).toBe(0);

    await page.getByRole('button', { name: 'Готово' }).click();
    await input([0xb0, 64, 127]);
    await input([0xb0, 64, 0]);
    await expect.poll(() => audioCalls('audio_play')).toBe(1);
    expect(problems).toEqual([]);
  });

  it('adds a cue here once, and applies a script only when every line reads', async () => {
    const here = page.locator('.mce-add-here');
    expect(await here.innerText()).toBe('+ Метка здесь 00:00.000');
    await here.click();
    await here.click();
    expect(await page.locator('.mce-card').count()).toBe(1);
    expect(await page.locator('.mce-count').innerText()).toBe('1 событие');

    await page.getByRole('tab', { name: 'Командный сценарий' }).click();
    const text = page.getByRole('textbox', { name: 'MIDI-команды сценария' });
    expect(await text.inputValue()).toMatch(/^\[midi@00:00\.000: PC0\] \/\/ /);
    await text.fill('[midi@00:10.000: CC7.100]\n\n[hold: CC1.127 => CC1.0 => CC2.0]');
    await page.getByRole('button', { name: 'Применить сценарий' }).click();
    expect(await page.locator('.mce-errors').innerText()).toBe('Строка 2: в hold допускается только одна стрелка =>');
    expect(await page.locator('.mce-count').innerText()).toBe('1 событие');
    await text.fill('[midi@00:10.000: CC7.100]\n[load: PC4]');
    await page.getByRole('button', { name: 'Применить сценарий' }).click();
    await expect.poll(() => page.locator('.mce-count').innerText()).toBe('2 события');
    await page.getByRole('tab', { name: 'Шкала MIDI-сценария' }).click();
    expect(await page.locator('.mce-group h4').allInnerTexts()).toEqual(['При выборе песни', 'Во время воспроизведения']);
    expect(problems).toEqual([]);
  });
});
