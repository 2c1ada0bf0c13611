import type { Locator, Page } from 'playwright-core';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { openHarness } from './harness';
import type { Browser, Served } from './serve';

declare global {
  interface Window {
    midiPorts: string[];
    midiCalls: [string, unknown][];
  }
}

const block = (id: string, name: string) => ({ id, name, bars: 4, bpm: 120, sig: [4, 4], presetId: null, overrides: {} });
const group = (id: string, name: string, parentId?: string) => ({ id, name, targetId: 'amp', ...(parentId ? { parentId } : {}) });
const PROJECT = {
  schemaVersion: 3,
  tracks: { t1: { id: 't1', title: 'Song', hasBacking: false, defaultBpm: 120, defaultSig: [4, 4], blocks: [block('b1', 'Intro')] } },
  setlists: [{ id: 's1', name: 'Set', trackIds: ['t1'] }],
  presetDestinations: [
    { id: 'amp', kind: 'midi', name: 'Amp', enabled: true, portName: 'Amp In', channel: 1, deviceProfile: 'generic', pcDisplayBase: 0 },
    { id: 'old', kind: 'midi', name: 'Old', enabled: true, portName: 'Unplugged', channel: 4, deviceProfile: 'generic', pcDisplayBase: 1 },
  ],
  presetGroups: [group('r1', 'Rock'), group('r1a', 'Verse', 'r1'), group('r1b', 'Chorus', 'r1'), group('r2', 'Jazz'), group('r3', 'Pop')],
  presets: [{ id: 'p1', name: 'Crunch', program: 5, group: 'r1' }],
  effectGroups: [],
  effects: [],
};

// The Devices pane and the Library in a real browser: the real workspace over a
// scripted native MIDI side that records every command.
describe('MIDI devices and the Library in Chromium', () => {
  let close: (() => Promise<void>) | undefined;
  let served: Served;
  let browser: Browser;
  let page: Page;
  let problems: string[];

  beforeAll(async () => {
    ({ served, browser, close } = await openHarness('devices-harness'));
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
    await page.locator('.block-chip').first().waitFor();
    return async () => {
      await page.evaluate(() => localStorage.clear());
      await page.close();
    };
  });

  const calls = (name: string) => page.evaluate((n) => window.midiCalls.filter(([c]) => c === n).map(([, a]) => a), name) as Promise<Record<string, unknown>[]>;
  const card = (title: string) => page.locator('.device-card').filter({ has: page.locator('.device-card-title', { hasText: new RegExp(`^${title}$`) }) });
  const status = (c: Locator) => c.locator('.device-card-status').innerText();

  async function openDevices() {
    await page.locator('.topbar').getByRole('button', { name: 'Настройки' }).click();
    await page.locator('.devices-pane').waitFor();
  }

  it('shows the cards with their status, keeps a missing port, and adds one unsaved device that saves under its port', async () => {
    await openDevices();
    await expect.poll(() => status(card('Amp'))).toBe('подключён');
    expect(await status(card('Old'))).toBe('не подключено');
    expect(await card('Old').getByLabel('Выходной MIDI-порт').locator('option').allInnerTexts()).toEqual(['— выберите порт —', 'Unplugged (порт не найден)', 'Amp In', 'Plugin Port']);
    expect(await page.locator('.settings-status').innerText()).toContain('MIDI подключён');

    await page.getByRole('button', { name: 'Добавить устройство' }).click();
    expect(await page.getByRole('button', { name: 'Добавить устройство' }).isDisabled()).toBe(true);
    const fresh = card('Новое устройство');
    expect(await status(fresh)).toBe('Выберите порт');
    expect(await fresh.getByRole('button', { name: 'Сохранить устройство' }).isDisabled()).toBe(true);
    await fresh.getByLabel('Выходной MIDI-порт').selectOption('Plugin Port');
    expect(await fresh.count()).toBe(0);
    // The card being added is the last one, whatever its title.
    const plugin = page.locator('.device-card').last();
    expect(await plugin.locator('.device-card-title').innerText()).toBe('Plugin Port');
    await plugin.getByLabel('Модель устройства').selectOption('mvave-mk300');
    expect(await plugin.locator('.device-card-title').innerText()).toBe('MK-300');
    expect(await plugin.getByLabel('Program Change').count()).toBe(0);
    await plugin.getByLabel('Модель устройства').selectOption('generic');
    // Nothing is synced for an unsaved device.
    expect((await calls('midi_sync_ports')).some((c) => (c.portNames as string[]).includes('Plugin Port'))).toBe(false);
    await plugin.getByRole('button', { name: 'Сохранить устройство' }).click();
    await expect.poll(async () => (await calls('midi_sync_ports')).at(-1)).toEqual({ portNames: ['Amp In', 'Unplugged', 'Plugin Port'], reopen: false });
    await expect.poll(() => status(card('Plugin Port'))).toBe('подключён');
    expect(await card('Plugin Port').getByRole('button', { name: 'Сохранить устройство' }).count()).toBe(0);

    // A disabled device shows only its head and leaves the sync.
    await card('Old').getByLabel('Включить MIDI-порт').uncheck();
    expect(await status(card('Old'))).toBe('выключен');
    expect(await card('Old').locator('.device-card-fields').count()).toBe(0);
    await expect.poll(async () => (await calls('midi_sync_ports')).at(-1)).toEqual({ portNames: ['Amp In', 'Plugin Port'], reopen: false });
    expect(problems).toEqual([]);
  });

  it('tests a device on its displayed numbering and asks whether it changed; Refresh reopens every port', async () => {
    await openDevices();
    const amp = card('Amp');
    await amp.getByLabel('Пресет для проверки').fill('0');
    await amp.getByRole('button', { name: 'Проверить' }).click();
    await expect.poll(() => amp.locator('.device-card-feedback span').innerText()).toBe('Команда отправлена. Пресет переключился?');
    expect(await calls('midi_program_change')).toEqual([{ portName: 'Amp In', channel: 0, program: 0 }]);
    await amp.getByRole('button', { name: 'Да, переключился' }).click();
    expect(await amp.locator('.device-card-feedback').innerText()).toBe('Отлично, переключение проверено.');

    await card('Old').getByRole('button', { name: 'Проверить' }).click();
    await expect.poll(() => card('Old').locator('.device-card-feedback').innerText()).toBe('MIDI output port not found: Unplugged');

    await page.evaluate(() => (window.midiPorts = []));
    await page.getByRole('button', { name: 'Обновить' }).click();
    await page.getByText('MIDI-выходы не найдены').waitFor();
    expect((await calls('midi_sync_ports')).at(-1)).toEqual({ portNames: ['Amp In', 'Unplugged'], reopen: true });
    await expect.poll(() => status(card('Amp'))).toBe('не подключено');
    expect(problems).toEqual([]);
  });

  it('the Library opens the first root only, drags a group among its siblings, and adds a preset in the device’s numbering', async () => {
    await page.getByRole('button', { name: 'Библиотека' }).click();
    const library = page.locator('.library-view');
    await library.waitFor();
    const roots = () => library.locator('.library-tree > .library-group > .library-group-head input.library-group-name').evaluateAll((inputs) => inputs.map((i) => (i as HTMLInputElement).value));
    expect(await roots()).toEqual(['Rock', 'Jazz', 'Pop']);
    expect(await library.getByRole('button', { name: 'Свернуть группу Rock' }).count()).toBe(1);
    expect(await library.getByRole('button', { name: 'Развернуть группу Jazz' }).count()).toBe(1);
    // Subgroups start closed.
    expect(await library.getByRole('button', { name: 'Развернуть группу Verse' }).count()).toBe(1);

    // Pop dropped on Rock's subgroup Chorus takes Rock's place: Chorus is no sibling, Rock is.
    const grip = library.locator('[data-group-id="r3"] > header .library-grip');
    const target = library.locator('[data-group-id="r1b"] > header');
    const from = (await grip.boundingBox())!;
    const to = (await target.boundingBox())!;
    await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2);
    await page.mouse.down();
    for (let k = 1; k <= 12; k += 1) await page.mouse.move(from.x + from.width / 2, from.y + ((to.y + to.height / 2 - from.y) * k) / 12);
    await page.mouse.up();
    await expect.poll(roots).toEqual(['Pop', 'Rock', 'Jazz']);

    // The Amp device counts from 0: 0..127 are accepted and stored as 1..128.
    const form = library.getByRole('group', { name: 'Новый пресет' });
    const name = form.getByPlaceholder('Название пресета');
    const number = form.locator('input.library-number');
    await form.getByRole('combobox').selectOption({ label: 'Rock' });
    await number.fill('128');
    expect(await form.getByRole('button', { name: 'Проверить' }).isDisabled()).toBe(true);
    await number.fill('0');
    expect(await form.getByRole('button', { name: 'Добавить' }).isDisabled()).toBe(true);
    await form.getByRole('button', { name: 'Проверить' }).click();
    await expect.poll(() => calls('midi_program_change')).toEqual([{ portName: 'Amp In', channel: 0, program: 0 }]);
    await name.fill('Lead');
    await number.press('End');
    await name.press('Enter');
    const row = library.locator('.preset-row').filter({ has: page.locator('input[value="Lead"]') });
    await row.waitFor();
    expect(await row.locator('input.library-number').inputValue()).toBe('0');
    expect(await number.inputValue()).toBe('');

    // A subgroup form: Escape cancels, Enter adds, and its parent opens.
    await library.locator('[data-group-id="r2"] > header').getByRole('button', { name: 'Добавить подгруппу' }).click();
    await page.keyboard.type('Ballads');
    await page.keyboard.press('Enter');
    await library.locator('.library-group-name[value="Ballads"]').waitFor();
    expect(await library.getByRole('button', { name: 'Развернуть группу Ballads' }).count()).toBe(1);

    // The modifications tab without groups points at the devices there are.
    await library.getByRole('button', { name: /^Модификации/ }).click();
    expect(await library.innerText()).toContain('Групп модификаций пока нет');
    expect(await library.innerText()).toContain('Создайте группу для MIDI-устройства, чтобы добавить модификации');
    expect(problems).toEqual([]);
  });
});
