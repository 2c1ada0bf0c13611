// The track editor in the real program: a stem of 2.25 s of silence and 3 s of
// a 440 Hz tone, heard on the null sink stage_a together with the click.
// The first load lays the song's bar blocks onto the audio and draws the
// silence flat; a backing offset of +500 ms set in the head popover delays
// the tone by half a second against the click; 75 % speed keeps the pitch
// and lasts 4/3 as long. Run with `node --test tests/e2e/` under the test
// services (null sinks stage_a, stage_b, stage_c).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { ProgramDriver, STAGE_A_SETTINGS, projectOf, skip as noProgram, stemTrack, waitFor } from './harness.mjs';
import { recordMonitor, toneLevel, writeStereoWav } from './sound.mjs';

function sinkPresent(name) {
  try {
    return execFileSync('pactl', ['list', 'short', 'sinks'], { encoding: 'utf8' }).split('\n').some((l) => l.split('\t')[1] === name);
  } catch {
    return false;
  }
}

const skip = noProgram || (!sinkPresent('stage_a') && 'no test sound server with stage_a (scripts/test-services)');
const program = new ProgramDriver();
const exec = (...a) => program.exec(...a);
const RATE = 48000;
let dir;

// A 16-bit stereo WAV: silence, then a sine tone.
function silenceThenTone(path, silentSeconds, toneSeconds, hz) {
  const silent = Math.round(RATE * silentSeconds);
  writeStereoWav(path, RATE, silent + RATE * toneSeconds, (i) =>
    i < silent ? 0 : Math.sin((2 * Math.PI * hz * (i - silent)) / RATE) * 0.4,
  );
}

const record = (sink) => recordMonitor(sink, RATE, 10);

const level = (samples, from, to, hz) => toneLevel(samples, RATE, from, to, hz);

const WINDOW = RATE / 200; // 5 ms
const GAP = 12; // a click over the tone may hide it for up to 60 ms
/** Where the tone runs: its longest run of at least 100 ms, short gaps bridged, to 5 ms. */
function toneSpan(samples, hz) {
  const on = [];
  for (let i = 0; i + WINDOW <= samples.length; i += WINDOW) on.push(level(samples, i, i + WINDOW, hz) > 0.1);
  const runs = [];
  for (let i = 0; i < on.length; ) {
    if (!on[i]) {
      i += 1;
      continue;
    }
    let j = i;
    while (j < on.length && on[j]) j += 1;
    const last = runs.at(-1);
    if (last && i - last[1] <= GAP) last[1] = j;
    else runs.push([i, j]);
    i = j;
  }
  const best = runs.filter(([a, b]) => b - a >= 20).sort((x, y) => y[1] - y[0] - (x[1] - x[0]))[0];
  return best && { start: (best[0] * WINDOW) / RATE, end: (best[1] * WINDOW) / RATE };
}

/** The first sample louder than the noise floor: the first click. */
function firstSound(samples) {
  const i = samples.findIndex((x) => Math.abs(x) > 0.02);
  return i < 0 ? null : i / RATE;
}

const project = (stem) =>
  projectOf(
    {
      t1: stemTrack('t1', 'Tone', stem, [
        { id: 'b1', name: 'One', bars: 1, bpm: 120, sig: [4, 4], presetId: null, overrides: {} },
        { id: 'b2', name: 'Two', bars: 1, bpm: 120, sig: [4, 4], presetId: null, overrides: {} },
      ]),
    },
    [{ id: 's1', name: 'Set', trackIds: ['t1'] }],
  );

const click = (selector) => exec(`const e = document.querySelector(arguments[0]); if (!e || e.disabled) return false; e.click(); return true;`, [selector]);
const stored = async () => JSON.parse(await exec(`return localStorage.getItem('orvenda-data-v1');`));
const playing = async () => (await exec(`return document.querySelector('.wt-play')?.getAttribute('aria-label');`)) === 'Пауза';
/** Empties a field and types the text into it key by key, then Enter; answers what the field shows after. */
const typeKeys = (selector, text) => program.fill(`return document.querySelector(arguments[0]);`, `${text}\uE007`, [selector]);

/** Plays the song from its start and records it until it ends. */
async function playThrough(maxMs) {
  await exec(`[...document.querySelectorAll('.wt-position')][0].click();`);
  const rec = record('stage_a');
  await rec.started();
  assert.equal(await click('.wt-play'), true);
  await waitFor('playing', playing);
  await waitFor('the end', async () => !(await playing()), maxMs);
  await new Promise((r) => setTimeout(r, 300));
  return rec.stop();
}

before(async () => {
  if (skip) return;
  dir = mkdtempSync(join(tmpdir(), 'tessaro-track-editor-'));
  // The tone starts between two beats, so no click lies over its onset.
  silenceThenTone(join(dir, 'tone.wav'), 2.25, 3, 440);
  await program.start();
  await waitFor('the page', () => exec(`return !!document.querySelector('.app-shell');`));
  await exec(
    `localStorage.setItem('orvenda-data-v1', arguments[0]);
     localStorage.setItem('orvenda-audio-settings-v1', arguments[1]);
     localStorage.setItem('orvenda-playback-settings-v1', JSON.stringify({ returnToStart: true }));
     // The page saves its own empty project as it unloads; this page must not.
     Storage.prototype.setItem = function () {};
     location.reload();`,
    [JSON.stringify(project(join(dir, 'tone.wav'))), JSON.stringify(STAGE_A_SETTINGS)],
  );
});

after(async () => {
  if (skip) return;
  await program.stop();
  rmSync(dir, { recursive: true, force: true });
});

test('the first load lays the bar blocks onto the audio, and the outline is flat over the silence', { skip }, async () => {
  const track = await waitFor(
    'the length recorded',
    async () => {
      const t = (await stored())?.tracks?.t1;
      return typeof t?.audioDurSec === 'number' && t;
    },
    20_000,
  );
  assert.ok(Math.abs(track.audioDurSec - 5.25) < 0.02, `length ${track.audioDurSec}`);
  assert.deepEqual(track.blocks.map((b) => b.startSec), [0, 2]);
  const d = await waitFor('the waveform', () => exec(`return document.querySelector('.wave-path')?.getAttribute('d') ?? null;`), 10_000);
  // The outline runs along the top, then back along the bottom.
  const points = [...d.matchAll(/[ML]([\d.-]+) ([\d.-]+)/g)].map(([, x, y]) => [Number(x), Number(y)]);
  const top = points.slice(0, points.length / 2);
  const silent = top.filter(([x]) => x < 395);
  assert.ok(silent.length > 0.35 * top.length, `${silent.length} of ${top.length} points over the silence`);
  assert.ok(silent.every(([, y]) => y === 70), 'flat over the first 40 %');
  assert.ok(top.some(([x, y]) => x > 410 && y < 60), 'the tone is drawn');
});

test('a backing offset of +500 ms set in the popover delays the tone by half a second', { skip }, async () => {
  await waitFor('the console', () => exec(`return !!document.querySelector('.editor-audio-console .wt-play:not([disabled])');`), 20_000);
  if (!(await exec(`return !!document.querySelector('.wt-metro-quick.on');`))) await click('.wt-metro-quick');
  const plain = await playThrough(15_000);
  const before = { click: firstSound(plain), tone: toneSpan(plain, 440) };
  assert.ok(before.click !== null && before.tone, JSON.stringify(before));

  assert.equal(await exec(`const b = document.querySelector('.head-btn[aria-label="Сдвиг минуса"]'); b?.click(); return !!b;`), true);
  assert.equal(await typeKeys('.offset-pop input[type="number"]', '500'), '500');
  await waitFor('the offset stored', async () => (await stored()).tracks.t1.offsetMs === 500);
  const late = await playThrough(15_000);
  const after = { click: firstSound(late), tone: toneSpan(late, 440) };
  assert.ok(after.click !== null && after.tone, JSON.stringify(after));
  const delay = after.tone.start - after.click - (before.tone.start - before.click);
  assert.ok(Math.abs(delay - 0.5) <= 0.01, `the tone moved by ${delay.toFixed(4)} s: ${JSON.stringify({ before, after })}`);
});

test('at 75 % the tone keeps its pitch and lasts 4/3 as long', { skip }, async () => {
  // Without the offset, so the song's end does not cut the tone.
  assert.equal(await typeKeys('.offset-pop input[type="number"]', '0'), '0');
  await waitFor('the offset stored', async () => (await stored()).tracks.t1.offsetMs === 0);
  assert.equal(await exec(`const b = document.querySelector('.head-btn[aria-label="Скорость воспроизведения"]'); b?.click(); return !!b;`), true);
  assert.equal(await exec(`const b = [...document.querySelectorAll('.speed-pop button')].find((e) => e.textContent === '75%'); b?.click(); return !!b;`), true);
  await waitFor('the rate applied', async () => (await stored()).tracks.t1.playbackRate === 0.75 && !(await exec(`return document.querySelector('.speed-pop')?.textContent.includes('обработка') ?? false;`)));
  const slow = await playThrough(20_000);
  const span = toneSpan(slow, 440);
  assert.ok(span, 'the tone is heard at 440 Hz');
  const length = span.end - span.start;
  assert.ok(Math.abs(length - 4) < 0.08, `the tone lasted ${length.toFixed(3)} s`);
  const mid = Math.floor(((span.start + span.end) / 2) * RATE);
  const pitch = { a440: level(slow, mid, mid + RATE / 4, 440), a330: level(slow, mid, mid + RATE / 4, 330) };
  assert.ok(pitch.a440 > 0.1 && pitch.a330 < 0.02, JSON.stringify(pitch));
});

test('a block start typed key by key in the precise editor is stored on Enter, within its neighbours', { skip }, async () => {
  assert.equal(await exec(`const b = [...document.querySelectorAll('.ribbon .block-chip')].find((e) => e.textContent.includes('Two')); b?.click(); return !!b;`), true);
  assert.equal(await click('.inspector button[aria-label="Настройки: Two"]'), true);
  assert.equal(await exec(`const b = [...document.querySelectorAll('[role="menuitem"], .inspector button')].find((e) => e.textContent === 'Точная настройка блока…'); b?.click(); return !!b;`), true);
  const start = '.bp-panel input[aria-label="Начало, мс"]';
  await waitFor('the precise editor', () => exec(`return !!document.querySelector(arguments[0]);`, [start]));
  // Its first key alone, 1 ms, lies below the start's least (50 ms after the block before).
  assert.equal(await typeKeys(start, '1500'), '1500');
  await waitFor('the start stored', async () => (await stored()).tracks.t1.blocks[1].startSec === 1.5);
  // Past the end of the audio the start stops 50 ms before it.
  assert.equal(await typeKeys(start, '9000'), '5200');
  await waitFor('the start stored', async () => (await stored()).tracks.t1.blocks[1].startSec === 5.2);
});
