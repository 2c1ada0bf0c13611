import { existsSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { type Browser, type Served, launchChromium, serveDir } from './serve';

const dist = resolve(fileURLToPath(new URL('../dist', import.meta.url)));

/** A mono 16-bit WAV: `silent` seconds of silence, then `loud` seconds of a 440 Hz tone. */
function wav(silent: number, loud: number, rate = 22050): Buffer {
  const frames = Math.round((silent + loud) * rate);
  const out = Buffer.alloc(44 + frames * 2);
  out.write('RIFF', 0);
  out.writeUInt32LE(36 + frames * 2, 4);
  out.write('WAVEfmt ', 8);
  out.writeUInt32LE(16, 16);
  out.writeUInt16LE(1, 20);
  out.writeUInt16LE(1, 22);
  out.writeUInt32LE(rate, 24);
  out.writeUInt32LE(rate * 2, 28);
  out.writeUInt16LE(2, 32);
  out.writeUInt16LE(16, 34);
  out.write('data', 36);
  out.writeUInt32LE(frames * 2, 40);
  for (let i = 0; i < frames; i += 1) {
    const t = i / rate;
    const v = t < silent ? 0 : Math.sin(2 * Math.PI * 440 * t) * 0.8;
    out.writeInt16LE(Math.round(v * 32767), 44 + i * 2);
  }
  return out;
}

const PROJECT = {
  schemaVersion: 3,
  tracks: { t1: { id: 't1', title: 'Эскиз', hasBacking: false, blocks: [{ id: 'b1', name: 'Блок 1', bars: 4, bpm: 120, sig: [4, 4], presetId: null, overrides: {} }] } },
  setlists: [{ id: 's1', name: 'Клуб', trackIds: ['t1'], modes: [] }],
  presets: [],
  presetGroups: [],
  presetDestinations: [],
  effectGroups: [],
  effects: [],
};

// The built page without the desktop application, as on a phone: a chosen
// file becomes the track's stem and the page's own decoder draws it.
describe('audio chosen in a plain web page', () => {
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

  it('a chosen file replaces the stems; its decoded length lays the blocks out and its waveform is drawn flat over the silence', async () => {
    const { page, problems } = await browser.open(served.origin + '/favicon.svg');
    await page.setViewportSize({ width: 1440, height: 900 });
    await page.evaluate((project) => localStorage.setItem('orvenda-data-v1', JSON.stringify(project)), PROJECT);
    await page.goto(served.origin + '/');
    await page.locator('.attach-btn').waitFor();
    problems.splice(0);

    const chooser = page.waitForEvent('filechooser');
    await page.locator('.attach-btn').click();
    const picker = await chooser;
    expect(picker.isMultiple()).toBe(false);
    expect(await picker.element().getAttribute('accept')).toBe('audio/*');
    await picker.setFiles({ name: 'Эскиз тон.wav', mimeType: 'audio/wav', buffer: wav(2, 2) });

    const stored = () => page.evaluate(() => JSON.parse(localStorage.getItem('orvenda-data-v1') ?? 'null'));
    await expect.poll(async () => (await stored())?.tracks.t1.audioDurSec, { timeout: 10_000 }).toBeCloseTo(4, 2);
    const track = (await stored()).tracks.t1;
    expect(track.hasBacking).toBe(true);
    expect(track.audioStems).toHaveLength(1);
    expect(track.audioStems[0]).toMatchObject({ name: 'Эскиз тон', fileName: 'Эскиз тон.wav', enabled: true, volume: 1, offsetMs: 0 });
    expect(track.audioStems[0].path).toBeUndefined();
    // A bar layout turned into a time layout of the decoded length.
    expect(track.blocks[0].startSec).toBe(0);

    // The outline's top edge is flat over the first half and rises over the tone.
    const d = (await page.locator('.wave-path').getAttribute('d')) ?? '';
    const points = [...d.matchAll(/[ML]([\d.]+) ([\d.]+)/g)].map((m) => [Number(m[1]), Number(m[2])]);
    const top = points.slice(0, points.length / 2);
    const half = top[top.length - 1][0] / 2;
    const silent = top.filter(([x]) => x < half - 5);
    const loud = top.filter(([x]) => x > half + 5);
    expect(silent.length).toBeGreaterThan(100);
    expect(new Set(silent.map(([, y]) => y)).size).toBe(1);
    expect(Math.min(...loud.map(([, y]) => y))).toBeLessThan(silent[0][1]);
    expect(await page.locator('.wt-play').isDisabled()).toBe(true);
    expect(problems).toEqual([]);
    await page.close();
  }, 40_000);
});
