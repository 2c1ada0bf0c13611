import type { Page } from 'playwright-core';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { openHarness } from './harness';
import type { Browser, Served } from './serve';

declare global {
  interface Window {
    nativeCalls: [string, Record<string, unknown>][];
    hostActivates: boolean;
    hostInstance: string;
  }
}

// Two rack presets in the companion host and one on a plain MIDI device
// (never bridged), in one bank with an empty fourth slot.
const PROJECT = {
  schemaVersion: 3,
  tracks: { t1: { id: 't1', title: 'Song', hasBacking: false, defaultBpm: 120, defaultSig: [4, 4], blocks: [] } },
  setlists: [{ id: 's1', name: 'Set', trackIds: ['t1'] }],
  presetDestinations: [
    { id: 'rack', kind: 'quorrel', name: 'Rack', enabled: true, channel: 1, qlinkTargetId: 'rack-1' },
    { id: 'amp', kind: 'midi', name: 'Amp', enabled: true, portName: 'Amp In', channel: 1, deviceProfile: 'generic', qlinkBridgeTargetId: '' },
  ],
  presetGroups: [
    { id: 'g-rack', name: 'Rack', targetId: 'rack' },
    { id: 'g-amp', name: 'Amp', targetId: 'amp' },
  ],
  presets: [
    { id: 'lead', name: 'Lead', program: 3, group: 'g-rack' },
    { id: 'clean', name: 'Clean', program: 7, group: 'g-rack' },
    { id: 'crunch', name: 'Crunch', program: 5, group: 'g-amp' },
  ],
  effectGroups: [],
  effects: [],
  pedalboardBanks: [{ id: 'bank-a', name: 'Songs', presetIds: ['lead', 'clean', 'crunch', null] }],
  pedalboardMode: 'banks',
  pad: ['lead'],
  padMods: [],
};
const KEY = 'bank-a:0:lead:rack-1:3|1:clean:rack-1:7:unsupported=2:unavailable=';
const SLOTS = [
  { slot: 0, targetId: 'rack-1', program: 3, ccs: [] },
  { slot: 1, targetId: 'rack-1', program: 7, ccs: [] },
];

// The standalone pedalboard in a real browser over a scripted companion host:
// what the host is asked, in which order and with which bank.
describe('the pedalboard screen in Chromium', { timeout: 45_000 }, () => {
  let close: (() => Promise<void>) | undefined;
  let served: Served;
  let browser: Browser;
  let page: Page;

  beforeAll(async () => {
    ({ served, browser, close } = await openHarness('pedalboard-harness', true));
  });

  afterAll(() => close?.());

  beforeEach(async () => {
    ({ page } = await browser.open(served.origin + '/'));
    await page.evaluate((doc) => {
      localStorage.setItem('lang', 'en');
      localStorage.setItem('orvenda-data-v1', JSON.stringify(doc));
      Storage.prototype.setItem = function () {};
    }, PROJECT);
    await page.reload();
    await page.getByRole('button', { name: 'Pedalboard', exact: true }).click();
    await page.waitForFunction(() => window.nativeCalls.some(([name]) => name === 'kestrin_load_bank'));
    return async () => {
      await page.evaluate(() => localStorage.clear());
      await page.close();
    };
  });

  const calls = () => page.evaluate(() => window.nativeCalls.filter(([name]) => name !== 'kestrin_status' && name !== 'audio_status' && !name.startsWith('midi_sync')));
  const clear = () => page.evaluate(() => void (window.nativeCalls = []));
  const slot = (letter: string) => page.locator(`[data-slot="${letter}"]`);

  it('loads the bank under its key with the rack slots only, and switches a slot by that key', async () => {
    const loads = (await calls()).filter(([name]) => name === 'kestrin_load_bank');
    expect(loads).toEqual([['kestrin_load_bank', { bankId: KEY, slots: SLOTS }]]);
    await clear();
    await slot('B').click();
    await page.waitForFunction(() => window.nativeCalls.some(([name]) => name === 'kestrin_activate_bank_slot'));
    expect(await calls()).toEqual([['kestrin_activate_bank_slot', { bankId: KEY, slot: 1 }]]);
    await expect.poll(() => slot('B').locator('img').getAttribute('src')).toBe('/assets/pedalboard/footswitch-active.png');
  });

  it('a refused switch brings the selection back, and the MIDI slot goes out over MIDI, not to the host', async () => {
    await slot('A').click();
    await expect.poll(() => slot('A').locator('img').getAttribute('src')).toBe('/assets/pedalboard/footswitch-active.png');
    await page.evaluate(() => void (window.hostActivates = false));
    await slot('B').click();
    await expect.poll(async () => (await calls()).filter(([name]) => name === 'kestrin_activate_bank_slot').length).toBe(2);
    await expect.poll(() => slot('A').locator('img').getAttribute('src')).toBe('/assets/pedalboard/footswitch-active.png');
    await clear();
    await slot('C').click();
    await expect.poll(async () => (await calls()).map(([name]) => name)).toContain('midi_program_change');
    expect((await calls()).filter(([name]) => name.startsWith('kestrin_'))).toEqual([]);
  });

  it('a host that restarts (a new instance) gets the bank again', async () => {
    await clear();
    await page.evaluate(() => void (window.hostInstance = 'host-2'));
    await page.waitForFunction(() => window.nativeCalls.some(([name]) => name === 'kestrin_load_bank'), undefined, { timeout: 10_000 });
    // The new instance and the recovery it raises each change what the bank stands on: it may be sent once for each.
    const loads = (await calls()).filter(([name]) => name === 'kestrin_load_bank');
    expect(loads.length).toBeGreaterThan(0);
    for (const load of loads) expect(load).toEqual(['kestrin_load_bank', { bankId: KEY, slots: SLOTS }]);
  });
});
