import { existsSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import type { Locator, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { type Browser, type Served, launchChromium, serveDir } from './serve';

const dist = resolve(fileURLToPath(new URL('../dist', import.meta.url)));

// Two songs of two 16 s blocks (32 s each). The first is played from the
// manual board: two rack presets in the companion host, one on a plain MIDI
// amp, and a pinned rack modification; a second bank starts with a preset
// that no longer exists.
const block = (id: string, name: string, presetId: string | null) => ({ id, name, bars: 8, bpm: 120, sig: [4, 4], presetId, overrides: {} });
const PROJECT = {
  schemaVersion: 3,
  tracks: {
    t1: { id: 't1', title: 'Первая', hasBacking: false, presetControlMode: 'pedalboard', blocks: [block('b1', 'Intro', 'lead'), block('b2', 'Verse', 'lead')] },
    t2: { id: 't2', title: 'Вторая', hasBacking: false, blocks: [block('c1', 'Intro', null), block('c2', 'Verse', null)] },
  },
  setlists: [{ id: 's1', name: 'Клуб', trackIds: ['t1', 't2'], modes: [] }],
  presetDestinations: [
    { id: 'rack', kind: 'quorrel', name: 'Rack', enabled: true, channel: 1, qlinkTargetId: 'rack-1' },
    { id: 'amp', kind: 'midi', name: 'Amp', enabled: true, portName: 'Amp In', channel: 2, deviceProfile: 'generic', qlinkBridgeTargetId: '' },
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
  effectGroups: [{ id: 'e-rack', name: 'Rack effects', targetId: 'rack' }],
  effects: [{ id: 'boost', name: 'Boost', cc: 20, group: 'e-rack' }],
  pedalboardBanks: [
    { id: 'bank-a', name: 'Songs', presetIds: ['lead', 'clean', 'crunch', null] },
    { id: 'bank-b', name: 'Spare', presetIds: ['gone', 'clean', null, null] },
  ],
  pedalboardMode: 'banks',
  pad: ['lead'],
  padMods: ['boost'],
};
const DURATION = 32;
const KEY_A = 'bank-a:0:lead:rack-1:3|1:clean:rack-1:7:unsupported=2:unavailable=';
const SLOTS_A = [
  { slot: 0, targetId: 'rack-1', program: 3, ccs: [] },
  { slot: 1, targetId: 'rack-1', program: 7, ccs: [] },
];
const KEY_B = 'bank-b:1:clean:rack-1:7:unsupported=0:unavailable=0';

interface Shell {
  calls: [string, Record<string, unknown>][];
  /** The engine's play position, as its status reports it. */
  position: number;
  /** The engine's answer to a manual preset claim. */
  claim: boolean;
  /** Bank loads wait until `releaseBanks`. */
  holdBanks: boolean;
  releaseBanks(): void;
  /** Bank loads are refused, with `bankError` as the host's words. */
  bankRefused: boolean;
  bankError: string;
}

declare global {
  interface Window {
    shell: Shell;
  }
}

// The native side as the page sees it: an engine that keeps its position and
// a companion host that holds the last bank it loaded. Installed before the
// page's own scripts, as the desktop shell installs its bridge.
function installShell() {
  let held = '';
  const waiting: (() => void)[] = [];
  const shell: Shell = {
    calls: [],
    position: 0,
    claim: true,
    holdBanks: false,
    releaseBanks: () => waiting.splice(0).forEach((go) => go()),
    bankRefused: false,
    bankError: '',
  };
  window.shell = shell;
  const host = (extra: Record<string, unknown> = {}) => ({
    ok: true,
    protocolVersion: 3,
    ready: true,
    pluginsReady: true,
    audioReady: true,
    instanceId: 'host-1',
    targets: [{ id: 'rack-1', name: 'Rack', ready: true, pluginsReady: true, midiPort: '' }],
    bankReady: held !== '',
    bankId: held,
    error: '',
    ...extra,
  });
  const engine = () => ({
    position: shell.position,
    duration: 32,
    playing: false,
    sample_rate: 48000,
    playback_rate: 1,
    error: null,
    warning: null,
    end_remaining_ms: null,
    track_id: null,
    setlist_active: false,
    pedalboard_preparing: false,
    setlist_index: null,
    setlist_prepared_index: null,
    setlist_plan_id: null,
    setlist_generation: 0,
    transition_wait_ms: null,
    setlist_error: null,
  });
  const invoke = async (name: string, args: Record<string, unknown>) => {
    shell.calls.push([name, args]);
    switch (name) {
      case 'audio_status':
        return engine();
      case 'audio_seek':
        shell.position = Number(args.seconds);
        return null;
      case 'audio_setlist':
        return 1;
      case 'audio_claim_manual_preset':
        return shell.claim;
      case 'kestrin_launch':
      case 'kestrin_open':
        return { launched: true };
      case 'kestrin_status':
      case 'kestrin_control':
        return host();
      case 'kestrin_prepare':
      case 'kestrin_activate':
        return host({ prepared: true, activated: true, generation: 1 });
      case 'kestrin_load_bank':
        if (shell.holdBanks) await new Promise<void>((go) => waiting.push(go));
        if (shell.bankRefused) {
          held = '';
          return host({ error: shell.bankError });
        }
        held = String(args.bankId);
        return host();
      case 'kestrin_activate_bank_slot': {
        const activated = args.bankId === held;
        return host({ activated, error: activated ? '' : 'Quorrel pedalboard bank changed before activation' });
      }
      case 'midi_list_ports':
        return ['Amp In'];
      case 'midi_sync_ports':
        return (args.portNames as string[]).map((portName) => ({ portName, connected: true, error: null }));
      default:
        return null;
    }
  };
  (window as unknown as { __TESSARO_INTERNALS__: unknown }).__TESSARO_INTERNALS__ = { invoke, listen: () => () => {}, registerChannel: () => 0 };
}

// The built page in Chromium with the Perform view open over a faked native
// side: the practice strip edited by pointer and keys, and the manual board's
// states after the musician's presses with the commands they sent.
describe('the stage screen of the built page in Chromium', { timeout: 45_000 }, () => {
  let served: Served;
  let browser: Browser;

  beforeAll(async () => {
    if (!existsSync(join(dist, 'index.html'))) throw new Error(`no build in ${dist}: run "npm run build" first`);
    served = await serveDir(dist);
    browser = await launchChromium();
  });

  afterAll(async () => {
    await browser?.close();
    await served?.close();
  });

  interface Stage {
    page: Page;
    problems: string[];
    /** Commands sent since the last `clear`, without the status polls. */
    calls(): Promise<[string, Record<string, unknown>][]>;
    clear(): Promise<void>;
  }

  /** The Perform view on the first song, loaded into the engine; `storage` is what this device kept. */
  async function openStage(storage: Record<string, string>, before?: (page: Page) => Promise<unknown>, project: object = PROJECT): Promise<Stage> {
    // Storage is prepared from a document of the same origin that is not the application.
    const { page, problems } = await browser.open(served.origin + '/favicon.svg');
    await page.setViewportSize({ width: 1440, height: 900 });
    await page.evaluate(
      ([project, stored]) => {
        localStorage.clear();
        localStorage.setItem('orvenda-data-v1', JSON.stringify(project));
        for (const [key, value] of Object.entries(stored)) localStorage.setItem(key, value);
      },
      [project, storage] as const,
    );
    await page.addInitScript(installShell);
    await before?.(page);
    await page.goto(served.origin + '/?perform');
    await page.locator('.perform').waitFor();
    // Loaded: the engine was handed the song's plan and the transport is no longer busy.
    await page.waitForFunction(() => window.shell.calls.some(([name]) => name === 'audio_performance_plan'));
    await page.locator('.pf-progress:not(.disabled)').waitFor();
    // What the preparing document asked for (its own icon) is not the application's.
    problems.splice(0);
    return {
      page,
      problems,
      calls: () => page.evaluate(() => window.shell.calls.filter(([name]) => name !== 'audio_status' && name !== 'kestrin_status')),
      clear: () => page.evaluate(() => void (window.shell.calls = [])),
    };
  }

  describe('the practice strip', () => {
    const PRACTICE_ON = { 'orvenda-performance-practice-v1': 'on' };
    const withPoints = (points: unknown) => ({ ...PRACTICE_ON, 'tessaro:practice:t1': typeof points === 'string' ? points : JSON.stringify(points) });

    const stored = (page: Page) => page.evaluate(() => JSON.parse(localStorage.getItem('tessaro:practice:t1') ?? 'null') as unknown);

    /** What the strip shows: each boundary's value and label, the band and the summary. */
    async function shown(page: Page) {
      return page.locator('.practice-timeline').evaluate((strip) => {
        const bound = (which: string) => {
          const el = strip.querySelector<HTMLElement>(`.practice-boundary.${which}`);
          return el ? { value: Number(el.getAttribute('aria-valuenow')), label: el.querySelector('.practice-boundary-label')!.textContent } : null;
        };
        const band = strip.querySelector<HTMLElement>('.practice-selection');
        return {
          a: bound('a'),
          b: bound('b'),
          band: band ? [parseFloat(band.style.left), parseFloat(band.style.width)].map((v) => Math.round(v * 100) / 100) : null,
          summary: strip.querySelector('.practice-timeline-instruction')!.textContent,
        };
      });
    }

    const xAt = (box: { x: number; width: number }, seconds: number) => box.x + (box.width * seconds) / DURATION;

    /** Presses on the lane (or on `from`) at a time, moves to other times, and releases. */
    async function gesture(page: Page, at: number | Locator, ...to: number[]) {
      const lane = (await page.locator('.practice-lane').boundingBox())!;
      const y = lane.y + lane.height - 6;
      if (typeof at === 'number') await page.mouse.move(xAt(lane, at), y);
      else {
        const dot = (await at.boundingBox())!;
        await page.mouse.move(dot.x + dot.width / 2, dot.y + dot.height / 2);
      }
      await page.mouse.down();
      for (const t of to) await page.mouse.move(xAt(lane, t), y, { steps: 4 });
      await page.mouse.up();
    }

    const A = (value: number, label: string) => ({ value, label: `Начало ${label}` });
    const B = (value: number, label: string) => ({ value, label: `Конец ${label}` });

    it.each([
      {
        name: 'a drag on an empty lane sets both points',
        before: null,
        act: (page: Page) => gesture(page, 5, 12),
        points: { a: 5, b: 12 },
        shows: { a: A(5, '0:05.0'), b: B(12, '0:12.0'), band: [15.63, 21.88], summary: 'Участок 0:05.0 — 0:12.0' },
      },
      {
        name: 'a drag backwards gives the same section',
        before: null,
        act: (page: Page) => gesture(page, 12, 5),
        points: { a: 5, b: 12 },
        shows: { a: A(5, '0:05.0'), b: B(12, '0:12.0'), band: [15.63, 21.88], summary: 'Участок 0:05.0 — 0:12.0' },
      },
      {
        name: 'a drag over an existing section replaces it',
        before: { a: 2, b: 30 },
        act: (page: Page) => gesture(page, 20, 24),
        points: { a: 20, b: 24 },
        shows: { a: A(20, '0:20.0'), b: B(24, '0:24.0'), band: [62.5, 12.5], summary: 'Участок 0:20.0 — 0:24.0' },
      },
      {
        name: 'a press at 12.34 s sets the start at 12.3 s',
        before: null,
        act: (page: Page) => gesture(page, 12.34),
        points: { a: 12.3, b: null },
        shows: { a: A(12.3, '0:12.3'), b: null, band: null, summary: '' },
      },
      {
        name: 'a second press sets the end',
        before: { a: 12.3, b: null },
        act: (page: Page) => gesture(page, 20),
        points: { a: 12.3, b: 20 },
        shows: { a: A(12.3, '0:12.3'), b: B(20, '0:20.0'), band: [38.44, 24.06], summary: 'Участок 0:12.3 — 0:20.0' },
      },
      {
        name: 'a second press before the start makes it the start',
        before: { a: 20, b: null },
        act: (page: Page) => gesture(page, 8),
        points: { a: 8, b: 20 },
        shows: { a: A(8, '0:08.0'), b: B(20, '0:20.0'), band: [25, 37.5], summary: 'Участок 0:08.0 — 0:20.0' },
      },
      {
        name: 'a second press too close to the start leaves it alone',
        before: { a: 12.3, b: null },
        act: (page: Page) => gesture(page, 12.32),
        points: { a: 12.3, b: null },
        shows: { a: A(12.3, '0:12.3'), b: null, band: null, summary: '' },
      },
      {
        name: 'a press that moves 3 px is a press, not a drag',
        before: null,
        act: async (page: Page) => {
          const lane = (await page.locator('.practice-lane').boundingBox())!;
          const x = xAt(lane, 10);
          await page.mouse.move(x, lane.y + lane.height - 6);
          await page.mouse.down();
          await page.mouse.move(x + 3, lane.y + lane.height - 6, { steps: 3 });
          await page.mouse.up();
        },
        points: { a: 10, b: null },
        shows: { a: A(10, '0:10.0'), b: null, band: null, summary: '' },
      },
      {
        name: 'a drag from a lone start selects from there instead of moving it',
        before: { a: 12.3, b: null },
        act: (page: Page) => gesture(page, page.locator('.practice-boundary.a .practice-boundary-dot'), 20),
        points: { a: 12.3, b: 20 },
        shows: { a: A(12.3, '0:12.3'), b: B(20, '0:20.0'), band: [38.44, 24.06], summary: 'Участок 0:12.3 — 0:20.0' },
      },
      {
        name: 'dragging the start moves only the start',
        before: { a: 5, b: 12 },
        act: (page: Page) => gesture(page, page.locator('.practice-boundary.a .practice-boundary-dot'), 8),
        points: { a: 8, b: 12 },
        shows: { a: A(8, '0:08.0'), b: B(12, '0:12.0'), band: [25, 12.5], summary: 'Участок 0:08.0 — 0:12.0' },
      },
      {
        name: 'dragging the end moves only the end',
        before: { a: 5, b: 12 },
        act: (page: Page) => gesture(page, page.locator('.practice-boundary.b .practice-boundary-dot'), 25),
        points: { a: 5, b: 25 },
        shows: { a: A(5, '0:05.0'), b: B(25, '0:25.0'), band: [15.63, 62.5], summary: 'Участок 0:05.0 — 0:25.0' },
      },
      {
        name: 'the start dragged past the end stops 0.1 s before it',
        before: { a: 5, b: 12 },
        act: (page: Page) => gesture(page, page.locator('.practice-boundary.a .practice-boundary-dot'), 20),
        points: { a: 11.9, b: 12 },
        shows: { a: A(11.9, '0:11.9'), b: B(12, '0:12.0'), band: [37.19, 0.31], summary: 'Участок 0:11.9 — 0:12.0' },
      },
      {
        name: 'the end dragged before the start stops 0.1 s after it',
        before: { a: 5, b: 12 },
        act: (page: Page) => gesture(page, page.locator('.practice-boundary.b .practice-boundary-dot'), 1),
        points: { a: 5, b: 5.1 },
        shows: { a: A(5, '0:05.0'), b: B(5.1, '0:05.1'), band: [15.63, 0.31], summary: 'Участок 0:05.0 — 0:05.1' },
      },
    ])('$name', async ({ before, act, points, shows }) => {
      const { page, problems, calls, clear } = await openStage(before ? withPoints({ marker: null, ...before }) : PRACTICE_ON);
      await clear();
      await act(page);
      await expect.poll(() => stored(page)).toEqual({ marker: null, ...points });
      expect(await shown(page)).toEqual(shows);
      // Editing the points never moves the play position.
      expect((await calls()).filter(([name]) => name === 'audio_seek')).toEqual([]);
      expect(problems).toEqual([]);
      await page.close();
    });

    it('a drag previews the section while the button is held, and a press inside a section seeks instead of editing it', async () => {
      const { page, problems, calls, clear } = await openStage(withPoints({ marker: 7, a: 5, b: 12 }));
      const lane = (await page.locator('.practice-lane').boundingBox())!;
      const y = lane.y + lane.height - 6;
      await page.mouse.move(xAt(lane, 20), y);
      await page.mouse.down();
      await page.mouse.move(xAt(lane, 26), y, { steps: 4 });
      expect((await shown(page)).summary).toBe('Участок 0:20.0 — 0:26.0');
      expect(await page.getByRole('button', { name: 'Повтор участка' }).isDisabled()).toBe(true);
      // Nothing is stored before the release.
      expect(await stored(page)).toEqual({ marker: 7, a: 5, b: 12 });
      await page.mouse.up();
      // The marker is kept as it was.
      await expect.poll(() => stored(page)).toEqual({ marker: 7, a: 20, b: 26 });

      await clear();
      await gesture(page, 9);
      await expect.poll(async () => (await calls()).filter(([name]) => name === 'audio_seek')).toEqual([['audio_seek', { seconds: 9 }]]);
      expect(await stored(page)).toEqual({ marker: 7, a: 20, b: 26 });
      expect(await page.locator('.practice-lane-surface').getAttribute('aria-valuetext')).toBe('0:09.0');
      expect(problems).toEqual([]);
      await page.close();
    });

    it('a drag the system cancels leaves the stored points as they were', async () => {
      const { page, problems } = await openStage(withPoints({ marker: null, a: 2, b: 4 }));
      const lane = (await page.locator('.practice-lane').boundingBox())!;
      const y = lane.y + lane.height - 6;
      await page.mouse.move(xAt(lane, 20), y);
      await page.mouse.down();
      await page.mouse.move(xAt(lane, 26), y, { steps: 4 });
      expect((await shown(page)).summary).toBe('Участок 0:20.0 — 0:26.0');
      // The mouse is pointer 1 in Chromium.
      await page.locator('.practice-lane').dispatchEvent('pointercancel', { pointerId: 1, isPrimary: true, bubbles: true });
      await expect.poll(() => shown(page)).toMatchObject({ a: A(2, '0:02.0'), b: B(4, '0:04.0'), summary: 'Участок 0:02.0 — 0:04.0' });
      await page.mouse.up();
      expect(await stored(page)).toEqual({ marker: null, a: 2, b: 4 });
      expect(await shown(page)).toMatchObject({ a: A(2, '0:02.0'), b: B(4, '0:04.0') });
      expect(problems).toEqual([]);
      await page.close();
    });

    it.each([
      { key: 'ArrowRight', which: 'a', points: { a: 6, b: 12 } },
      { key: 'ArrowUp', which: 'a', points: { a: 6, b: 12 } },
      { key: 'ArrowLeft', which: 'a', points: { a: 4, b: 12 } },
      { key: 'ArrowDown', which: 'a', points: { a: 4, b: 12 } },
      { key: 'PageUp', which: 'a', points: { a: 10, b: 12 } },
      { key: 'PageDown', which: 'a', points: { a: 0, b: 12 } },
      { key: 'Home', which: 'a', points: { a: 0, b: 12 } },
      { key: 'End', which: 'a', points: { a: 11.9, b: 12 } },
      { key: 'Enter', which: 'a', points: { a: 3, b: 12 } },
      { key: 'ArrowRight', which: 'b', points: { a: 5, b: 13 } },
      { key: 'ArrowLeft', which: 'b', points: { a: 5, b: 11 } },
      { key: 'PageUp', which: 'b', points: { a: 5, b: 17 } },
      { key: 'PageDown', which: 'b', points: { a: 5, b: 7 } },
      { key: 'Home', which: 'b', points: { a: 5, b: 5.1 } },
      { key: 'End', which: 'b', points: { a: 5, b: 32 } },
      { key: 'Enter', which: 'b', points: { a: 5, b: 5.1 } },
    ])('$key on the $which boundary', async ({ key, which, points }) => {
      const { page, problems, calls, clear } = await openStage(withPoints({ marker: null, a: 5, b: 12 }));
      // The play position for Enter: 3 s, as the engine reports it.
      await page.evaluate(() => void (window.shell.position = 3));
      await expect.poll(() => page.locator('.practice-lane-surface').getAttribute('aria-valuenow')).toBe('3');
      await clear();
      await page.locator(`.practice-boundary.${which}`).focus();
      await page.keyboard.press(key);
      await expect.poll(() => stored(page)).toEqual({ marker: null, ...points });
      expect((await shown(page))[which as 'a' | 'b']?.value).toBe(points[which as 'a' | 'b']);
      // The strip keeps its keys: the screen neither changed the song nor sought.
      expect(await page.locator('.pf-title').textContent()).toBe('Первая');
      expect((await calls()).filter(([name]) => name === 'audio_seek')).toEqual([]);
      expect(problems).toEqual([]);
      await page.close();
    });

    it('keys on the lane seek by 1 s and 5 s, to the start and the end, and keep them from the screen', async () => {
      const { page, problems, calls, clear } = await openStage(PRACTICE_ON);
      await page.evaluate(() => void (window.shell.position = 10));
      await expect.poll(() => page.locator('.practice-lane-surface').getAttribute('aria-valuenow')).toBe('10');
      await clear();
      await page.locator('.practice-lane-surface').focus();
      const steps = [
        ['ArrowRight', 11],
        ['ArrowUp', 12],
        ['ArrowLeft', 11],
        ['ArrowDown', 10],
        ['PageUp', 15],
        ['PageDown', 10],
        ['End', 32],
        ['Home', 0],
      ] as const;
      for (const [key, seconds] of steps) {
        await page.keyboard.press(key);
        await expect.poll(() => page.locator('.practice-lane-surface').getAttribute('aria-valuenow'), { message: key }).toBe(String(seconds));
      }
      expect((await calls()).filter(([name]) => name === 'audio_seek').map(([, args]) => args.seconds)).toEqual(steps.map(([, seconds]) => seconds));
      expect(await page.locator('.pf-title').textContent()).toBe('Первая');
      expect(await stored(page)).toBeNull();
      expect(problems).toEqual([]);
      await page.close();
    });

    it.each([
      { name: 'sets the start at the play position', before: null, position: 3, points: { a: 3, b: null } },
      { name: 'sets the end after a start', before: { a: 3, b: null }, position: 7, points: { a: 3, b: 7 } },
      { name: 'makes a position before the start the start', before: { a: 7, b: null }, position: 3, points: { a: 3, b: 7 } },
      { name: 'leaves a start too close to the position alone', before: { a: 3, b: null }, position: 3.05, points: { a: 3, b: null } },
      { name: 'starts over from a whole section', before: { a: 3, b: 7 }, position: 9, points: { a: 9, b: null } },
    ])('Enter on the lane $name', async ({ before, position, points }) => {
      const { page, problems } = await openStage(before ? withPoints({ marker: null, ...before }) : PRACTICE_ON);
      await page.evaluate((p) => void (window.shell.position = p), position);
      await expect.poll(() => page.locator('.practice-lane-surface').getAttribute('aria-valuenow')).toBe(String(position));
      await page.locator('.practice-lane-surface').focus();
      await page.keyboard.press('Enter');
      await expect.poll(() => stored(page)).toEqual({ marker: null, ...points });
      expect(problems).toEqual([]);
      await page.close();
    });

    it.each([
      { name: 'a section 0.05 s long is none', points: { marker: null, a: 10, b: 10.05 }, shows: { a: A(10, '0:10.0'), b: B(10.05, '0:10.1'), band: null, summary: '' }, repeat: false },
      { name: 'a section 0.1 s long is one', points: { marker: null, a: 10, b: 10.1 }, shows: { a: A(10, '0:10.0'), b: B(10.1, '0:10.1'), band: [31.25, 0.31], summary: 'Участок 0:10.0 — 0:10.1' }, repeat: true },
      { name: 'points outside the song are kept inside it', points: { marker: null, a: -3, b: 99 }, shows: { a: A(0, '0:00.0'), b: B(32, '0:32.0'), band: [0, 100], summary: 'Участок 0:00.0 — 0:32.0' }, repeat: true },
      { name: 'points that are not numbers are none', points: { marker: null, a: '5', b: null }, shows: { a: null, b: null, band: null, summary: '' }, repeat: false },
      { name: 'unreadable stored points are none', points: '{"a": 5,', shows: { a: null, b: null, band: null, summary: '' }, repeat: false },
    ])('stored points: $name', async ({ points, shows, repeat }) => {
      const { page, problems } = await openStage(withPoints(points));
      expect(await shown(page)).toEqual(shows);
      expect(await page.getByRole('button', { name: 'Повтор участка' }).isEnabled()).toBe(repeat);
      expect(await page.locator('.practice-timeline [role="alert"]').count()).toBe(0);
      expect(problems).toEqual([]);
      await page.close();
    });

    it.each([
      { name: 'before the start seeks to the start', position: 2, seek: [5] },
      { name: 'inside the section stays', position: 7, seek: [] },
      { name: 'at the end seeks to the start', position: 12, seek: [5] },
      { name: 'after the end seeks to the start', position: 20, seek: [5] },
    ])('the loop switched on with the position $name', async ({ position, seek }) => {
      const { page, problems, calls, clear } = await openStage(withPoints({ marker: null, a: 5, b: 12 }));
      await page.evaluate((p) => void (window.shell.position = p), position);
      await expect.poll(() => page.locator('.practice-lane-surface').getAttribute('aria-valuenow')).toBe(String(position));
      await clear();
      const repeat = page.getByRole('button', { name: 'Повтор участка' });
      await repeat.click();
      await expect.poll(() => repeat.getAttribute('aria-pressed')).toBe('true');
      expect(await page.locator('.practice-timeline.looping').count()).toBe(1);
      // The engine gets the section as a loop, the native setlist is stopped and auto-advance is off.
      await expect
        .poll(async () => (await calls()).filter(([name]) => name === 'audio_performance_plan').map(([, args]) => (args.plan as Record<string, unknown>)).at(-1))
        .toMatchObject({ durationSeconds: 12, loopStartSeconds: 5, blocks: [{ seconds: 0 }] });
      const sent = await calls();
      expect(sent.filter(([name]) => name === 'audio_seek').map(([, args]) => args.seconds)).toEqual(seek);
      expect(sent.map(([name]) => name)).toContain('audio_cancel_setlist');
      await page.locator('.pf-gear').click();
      expect(await page.getByRole('switch', { name: 'Ручной переход' }).isDisabled()).toBe(true);
      expect(problems).toEqual([]);
      await page.close();
    });

    it('a seek outside the looping section ends the loop, keeps the points and sends the whole song again; clearing forgets them', async () => {
      const { page, problems, calls, clear } = await openStage(withPoints({ marker: null, a: 5, b: 12 }));
      const repeat = page.getByRole('button', { name: 'Повтор участка' });
      await repeat.click();
      await expect.poll(() => repeat.getAttribute('aria-pressed')).toBe('true');
      await clear();
      await gesture(page, 25);
      await expect.poll(() => repeat.getAttribute('aria-pressed')).toBe('false');
      expect(await page.locator('.practice-timeline.looping').count()).toBe(0);
      await expect.poll(async () => (await calls()).filter(([name]) => name === 'audio_performance_plan').map(([, args]) => args.plan as Record<string, unknown>).at(-1)).toMatchObject({ durationSeconds: 32 });
      const sent = await calls();
      expect(sent.filter(([name]) => name === 'audio_performance_plan').at(-1)![1].plan).not.toHaveProperty('loopStartSeconds');
      expect(sent.filter(([name]) => name === 'audio_seek').map(([, args]) => args.seconds)).toEqual([25]);
      expect(await stored(page)).toEqual({ marker: null, a: 5, b: 12 });

      await page.getByRole('button', { name: 'Убрать участок' }).click();
      await expect.poll(() => stored(page)).toEqual({ marker: null, a: null, b: null });
      expect(await shown(page)).toEqual({ a: null, b: null, band: null, summary: '' });
      expect(await page.getByRole('button', { name: 'Убрать участок' }).isDisabled()).toBe(true);
      expect(problems).toEqual([]);
      await page.close();
    });

    it('a save that fails keeps the points on screen and says so', async () => {
      const { page, problems } = await openStage(PRACTICE_ON, (p) =>
        p.addInitScript(() => {
          const real = Storage.prototype.setItem;
          Storage.prototype.setItem = function (key: string, value: string) {
            if (key.startsWith('tessaro:practice:')) throw new DOMException('full', 'QuotaExceededError');
            real.call(this, key, value);
          };
        }),
      );
      await gesture(page, 5, 12);
      await expect.poll(() => page.locator('.practice-timeline [role="alert"]').textContent()).toBe('Не удалось сохранить границы. Они доступны до закрытия экрана.');
      expect(await shown(page)).toMatchObject({ a: A(5, '0:05.0'), b: B(12, '0:12.0'), summary: 'Участок 0:05.0 — 0:12.0' });
      expect(await stored(page)).toBeNull();
      // The section still loops.
      const repeat = page.getByRole('button', { name: 'Повтор участка' });
      await repeat.click();
      await expect.poll(() => repeat.getAttribute('aria-pressed')).toBe('true');
      expect(problems).toEqual([]);
      await page.close();
    });
  });

  describe('the manual board', () => {
    /** The stage with auto-advance off (no native setlist owns the song) and the first bank loaded. */
    async function openBoard() {
      const stage = await openStage({});
      const { page } = stage;
      await page.locator('.pf-gear').click();
      await page.getByRole('switch', { name: 'Авто-переход треков' }).click();
      await page.getByRole('switch', { name: 'Ручной переход' }).waitFor();
      await page.locator('.pf-gear').click();
      await page.locator('.pf-manual-effect:not([disabled])').waitFor();
      await page.waitForFunction(() => window.shell.calls.some(([name]) => name === 'kestrin_activate_bank_slot'));
      return stage;
    }

    const slots = (page: Page) =>
      page.locator('.pf-manual-slot').evaluateAll((buttons) =>
        buttons.map((b) => {
          const lit = b.querySelector('img')?.getAttribute('src') === '/assets/pedalboard/footswitch-active.png';
          const flags = [b.classList.contains('active') ? 'selected' : '', lit ? 'lit' : '', (b as HTMLButtonElement).disabled ? 'disabled' : ''].filter(Boolean);
          const title = b.getAttribute('title');
          return `${b.querySelector('kbd')!.textContent} ${b.querySelector('.pb-slot-name')!.textContent}${flags.length ? ` [${flags.join(' ')}]` : ''}${title ? ` (${title})` : ''}`;
        }),
      );
    const bankBar = (page: Page) =>
      page.locator('.pf-manual-bank').evaluate((bar) => ({
        name: bar.querySelector('.pf-manual-bank-name')!.textContent,
        count: bar.querySelector('.pf-manual-bank-count')!.textContent,
        tooltip: bar.querySelector('.pf-manual-bank-count')!.getAttribute('title'),
      }));
    const modifications = (page: Page) =>
      page.locator('.pf-manual-effect').evaluateAll((buttons) =>
        buttons.map((b) => {
          const lit = b.querySelector('img')?.getAttribute('src') === '/assets/pedalboard/footswitch-active.png';
          const flags = [b.getAttribute('aria-pressed') === 'true' ? 'pressed' : '', b.classList.contains('active') ? 'active' : '', lit ? 'lit' : '', (b as HTMLButtonElement).disabled ? 'disabled' : ''].filter(Boolean);
          return `${b.querySelector('.pb-program')!.textContent} ${b.querySelector('.pb-slot-name')!.textContent} ${b.querySelector('.pb-mod-state')!.textContent}${flags.length ? ` [${flags.join(' ')}]` : ''}`;
        }),
      );

    const expected = { expectedTrackId: 't1', expectedEntryIndex: 0 };
    const claim = ['audio_claim_manual_preset', { trackId: 't1', entryIndex: 0 }];
    const activate = (bankId: string, slot: number) => ['kestrin_activate_bank_slot', { bankId, slot, ...expected }];
    const control = (value: number) => ['kestrin_control', { targetId: 'rack-1', ccs: [{ cc: 20, value }], ...expected }];
    const crunch = ['audio_manual_midi', { trackId: 't1', entryIndex: 0, portName: 'Amp In', messages: [{ kind: 'pc', channel: 1, program: 4 }] }];
    const loadB = ['kestrin_load_bank', { bankId: KEY_B, slots: [{ slot: 1, targetId: 'rack-1', program: 7, ccs: [] }], ...expected }];
    const press = (selector: string) => (page: Page) => page.locator(selector).click();
    const next = (page: Page) => page.getByRole('button', { name: 'Следующий' }).click();
    const previous = (page: Page) => page.getByRole('button', { name: 'Предыдущий' }).click();
    const boost = press('.pf-manual-effect');

    const FIRST_BANK = { name: 'Songs', count: '1/2', tooltip: 'Не все пресеты банка направлены в Quorrel.' };
    const SPARE_BANK = { name: 'Spare', count: '2/2', tooltip: 'Не все пресеты банка направлены в Quorrel.' };
    const OFF = 'CC 20 Boost выкл';
    const ON = 'CC 20 Boost вкл [pressed active lit]';

    /**
     * What the page sent, a run of claims counted once: a selection may start
     * a bank load that the next one supersedes after its claim.
     */
    const claimsOnce = (calls: Stage['calls']) => async () => (await calls()).filter(([name], i, all) => name !== 'audio_claim_manual_preset' || all[i + 1]?.[0] !== name);

    it.each([
      {
        name: 'a rack slot is switched in the loaded bank',
        steps: [press('[data-slot="B"]')],
        bank: FIRST_BANK,
        slots: ['A Lead', 'B Clean [selected lit]', 'C Crunch', 'D пусто [disabled]'],
        mods: [OFF],
        sent: [claim, activate(KEY_A, 1)],
      },
      {
        name: 'the selected slot pressed again is switched again',
        steps: [press('[data-slot="A"]')],
        bank: FIRST_BANK,
        slots: ['A Lead [selected lit]', 'B Clean', 'C Crunch', 'D пусто [disabled]'],
        mods: [OFF],
        sent: [claim, activate(KEY_A, 0)],
      },
      {
        name: 'the amp slot goes out as MIDI bound to the song, never to the host',
        steps: [press('[data-slot="C"]')],
        bank: FIRST_BANK,
        slots: ['A Lead', 'B Clean', 'C Crunch [selected lit]', 'D пусто [disabled]'],
        mods: [],
        sent: [claim, crunch],
      },
      {
        name: 'the next bank is loaded and its first existing preset switched',
        steps: [next],
        bank: SPARE_BANK,
        slots: ['A пусто [disabled] (Плагин для этого слота не загружен.)', 'B Clean [selected lit]', 'C пусто [disabled]', 'D пусто [disabled]'],
        mods: [OFF],
        sent: [claim, loadB, claim, activate(KEY_B, 1)],
      },
      {
        name: 'the previous bank wraps round from the first to the last',
        steps: [previous],
        bank: SPARE_BANK,
        slots: ['A пусто [disabled] (Плагин для этого слота не загружен.)', 'B Clean [selected lit]', 'C пусто [disabled]', 'D пусто [disabled]'],
        mods: [OFF],
        sent: [claim, loadB, claim, activate(KEY_B, 1)],
      },
      {
        name: 'a modification pressed is switched on at the loaded slot’s rack',
        steps: [boost],
        bank: FIRST_BANK,
        slots: ['A Lead [selected lit]', 'B Clean', 'C Crunch', 'D пусто [disabled]'],
        mods: [ON],
        sent: [claim, control(127)],
      },
      {
        name: 'a modification pressed twice is off again',
        steps: [boost, boost],
        bank: FIRST_BANK,
        slots: ['A Lead [selected lit]', 'B Clean', 'C Crunch', 'D пусто [disabled]'],
        mods: [OFF],
        sent: [claim, control(127), claim, control(0)],
      },
      {
        name: 'a modification that is on is switched off before a preset elsewhere is sent',
        steps: [boost, press('[data-slot="C"]')],
        bank: FIRST_BANK,
        slots: ['A Lead', 'B Clean', 'C Crunch [selected lit]', 'D пусто [disabled]'],
        mods: [],
        // Both claims go out at the press; the switch-off is sent first.
        sent: [claim, control(127), claim, control(0), crunch],
      },
    ])('$name', async ({ steps, bank, slots: shows, mods, sent }) => {
      const { page, problems, calls, clear } = await openBoard();
      await clear();
      for (const step of steps) {
        const before = (await calls()).length;
        await step(page);
        // Each press is sent before the next one.
        await expect.poll(async () => (await calls()).length).toBeGreaterThan(before);
      }
      await expect.poll(claimsOnce(calls)).toEqual(sent);
      expect(await bankBar(page)).toEqual(bank);
      expect(await slots(page)).toEqual(shows);
      expect(await modifications(page)).toEqual(mods);
      expect(problems).toEqual([]);
      await page.close();
    });

    it('a bank still loading holds its slot and its modifications until the host has it', async () => {
      const { page, problems, calls, clear } = await openBoard();
      await page.evaluate(() => void (window.shell.holdBanks = true));
      await clear();
      await next(page);
      await expect.poll(claimsOnce(calls)).toEqual([claim, loadB]);
      expect(await slots(page)).toEqual(['A пусто [disabled] (Плагин для этого слота не загружен.)', 'B Clean [selected lit]', 'C пусто [disabled]', 'D пусто [disabled]']);
      expect(await modifications(page)).toEqual([`${OFF} [disabled]`]);
      // The slot pressed again while loading waits too.
      await press('[data-slot="B"]')(page);
      await expect.poll(async () => (await calls()).filter(([name]) => name === 'kestrin_load_bank').length).toBe(2);
      expect((await calls()).map(([name]) => name)).not.toContain('kestrin_activate_bank_slot');

      await page.evaluate(() => {
        window.shell.holdBanks = false;
        window.shell.releaseBanks();
      });
      await expect.poll(async () => (await calls()).filter(([name]) => name === 'kestrin_activate_bank_slot')).toEqual([activate(KEY_B, 1)]);
      await expect.poll(() => modifications(page)).toEqual([OFF]);
      expect(await bankBar(page)).toEqual(SPARE_BANK);
      expect(problems).toEqual([]);
      await page.close();
    });

    it.each([
      { name: 'a host that does not answer in time', error: 'Quorrel response timed out', tooltip: 'Quorrel не ответил вовремя. Дождитесь загрузки плагинов и повторите действие. Если загрузка завершена, проверьте, отвечает ли Quorrel.' },
      { name: 'a host that is closing', error: 'Quorrel host is shutting down', tooltip: 'Quorrel закрывается. Подождите несколько секунд и повторите действие.' },
      { name: 'any other failure', error: 'plug-in crashed', tooltip: 'plug-in crashed' },
      { name: 'a failure without words', error: '', tooltip: 'Загруженный банк недоступен.' },
    ])('a bank the host could not load ($name) makes its rack slots unavailable and leaves the amp slot playable', async ({ error, tooltip }) => {
      const { page, problems, calls, clear } = await openBoard();
      await page.evaluate((text) => {
        window.shell.bankError = text;
        window.shell.bankRefused = true;
      }, error);
      await clear();
      await next(page);
      await expect.poll(() => bankBar(page)).toEqual({ ...SPARE_BANK, tooltip });
      expect(await slots(page)).toEqual([
        'A пусто [disabled] (Плагин для этого слота не загружен.)',
        'B Clean [selected lit disabled] (Плагин для этого слота не загружен.)',
        'C пусто [disabled]',
        'D пусто [disabled]',
      ]);
      await previous(page);
      await expect.poll(() => bankBar(page)).toEqual({ ...FIRST_BANK, tooltip });
      expect(await slots(page)).toEqual([
        'A Lead [selected lit disabled] (Плагин для этого слота не загружен.)',
        'B Clean [disabled] (Плагин для этого слота не загружен.)',
        'C Crunch',
        'D пусто [disabled]',
      ]);
      await press('[data-slot="C"]')(page);
      // A new selection tries the bank again; the amp preset goes out meanwhile.
      const loadA = ['kestrin_load_bank', { bankId: KEY_A, slots: SLOTS_A, ...expected }];
      await expect.poll(async () => (await calls()).filter(([name]) => name !== 'audio_claim_manual_preset')).toEqual([loadB, loadA, crunch, loadA]);
      expect((await calls())[0]).toEqual(claim);
      await expect.poll(() => slots(page)).toEqual([
        'A Lead [disabled] (Плагин для этого слота не загружен.)',
        'B Clean [disabled] (Плагин для этого слота не загружен.)',
        'C Crunch [selected lit]',
        'D пусто [disabled]',
      ]);
      expect(problems).toEqual([]);
      await page.close();
    });

    it.each([
      { name: 'a slot', step: press('[data-slot="B"]') },
      { name: 'the amp slot', step: press('[data-slot="C"]') },
      { name: 'a modification', step: boost },
    ])('with the engine on another song, $name pressed sends nothing', async ({ step }) => {
      const { page, problems, calls, clear } = await openBoard();
      await page.evaluate(() => void (window.shell.claim = false));
      await clear();
      await step(page);
      await expect.poll(calls).toEqual([claim]);
      // Nothing follows a refused claim: the next press, claimed, is the next thing sent.
      await page.evaluate(() => void (window.shell.claim = true));
      await press('[data-slot="A"]')(page);
      await expect.poll(async () => (await calls()).length).toBe(3);
      expect(await calls()).toEqual([claim, claim, activate(KEY_A, 0)]);
      expect(problems).toEqual([]);
      await page.close();
    });

    it.each([
      { name: 'a pad preset pressed is sent at once', steps: [press('.pf-manual-classic-grid >> text=Crunch')], grid: ['Lead', 'Crunch [selected]'], sent: [claim, crunch] },
      { name: 'previous from the first pad preset wraps to the last', steps: [previous], grid: ['Lead', 'Crunch [selected]'], sent: [claim, crunch] },
      {
        name: 'next twice comes round to the rack preset again',
        steps: [next, next],
        grid: ['Lead [selected]', 'Crunch'],
        sent: [
          claim,
          crunch,
          claim,
          ['kestrin_prepare', { targetId: 'rack-1', program: 3, ccs: [], ...expected }],
          ['kestrin_activate', { targetId: 'rack-1', generation: 1, ...expected }],
        ],
      },
    ])('the classic layout: $name', async ({ steps, grid, sent }) => {
      const { page, problems, calls, clear } = await openStage({}, undefined, { ...PROJECT, pedalboardMode: 'classic', pad: ['lead', 'crunch', 'gone'] });
      await page.locator('.pf-gear').click();
      await page.getByRole('switch', { name: 'Авто-переход треков' }).click();
      await page.getByRole('switch', { name: 'Ручной переход' }).waitFor();
      await page.locator('.pf-gear').click();
      // The song's first preset is sent once the song is the engine's.
      await page.waitForFunction(() => window.shell.calls.some(([name]) => name === 'kestrin_activate'));
      await clear();
      for (const step of steps) {
        const before = (await calls()).length;
        await step(page);
        await expect.poll(async () => (await calls()).length).toBeGreaterThan(before);
      }
      await expect.poll(claimsOnce(calls)).toEqual(sent);
      expect(await page.locator('.pf-manual-bank-name').textContent()).toBe('Классический · 2 пресетов');
      const shownGrid = await page.locator('.pf-manual-classic-grid button').evaluateAll((buttons) => buttons.map((b) => `${b.textContent}${b.classList.contains('active') ? ' [selected]' : ''}`));
      expect(shownGrid).toEqual(grid);
      expect(problems).toEqual([]);
      await page.close();
    });
  });
});
