// The editor's audio in the real program: two stems made here (440 Hz and
// 660 Hz) are found by their paths, loaded and heard on the null sinks'
// monitors; the mixer's mute takes one away and its route moves it to the
// second output; playing to the end returns to where playback started; the
// block repeat keeps the playhead in its block; a file renamed away shows
// the audio problem. Run with `node --test tests/e2e/` under the test
// services (null sinks stage_a, stage_b, stage_c).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, renameSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { ProgramDriver, projectOf, skip as noProgram, waitFor } from './harness.mjs';
import { recordMonitor, writeStereoWav } from './sound.mjs';

function sinkPresent(name) {
  try {
    return execFileSync('pactl', ['list', 'short', 'sinks'], { encoding: 'utf8' }).split('\n').some((l) => l.split('\t')[1] === name);
  } catch {
    return false;
  }
}

const skip = noProgram || (!sinkPresent('stage_b') && 'no test sound server with stage_b (scripts/test-services)');
const program = new ProgramDriver();
const exec = (...a) => program.exec(...a);
const RATE = 48000;
const SECONDS = 12;
let dir;

// A 16-bit stereo WAV of one sine tone.
function toneWav(path, hz) {
  writeStereoWav(path, RATE, RATE * SECONDS, (i) => Math.sin((2 * Math.PI * hz * i) / RATE) * 0.4);
}

const record = (sink) => recordMonitor(sink, RATE, 20);

// The strength of one frequency in a signal (Goertzel), relative to a full-scale sine.
function level(samples, hz) {
  const k = (2 * Math.PI * hz) / RATE;
  const c = 2 * Math.cos(k);
  let s1 = 0;
  let s2 = 0;
  for (const x of samples) {
    const s0 = x + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return (2 * Math.sqrt(s1 * s1 + s2 * s2 - c * s1 * s2)) / samples.length;
}

async function listen(sinks, ms) {
  const recs = sinks.map(record);
  for (const r of recs) await r.started();
  await new Promise((r) => setTimeout(r, ms));
  const heard = await Promise.all(recs.map((r) => r.stop()));
  return Object.fromEntries(sinks.map((s, i) => [s, { a: level(heard[i], 440), e: level(heard[i], 660), n: heard[i].length }]));
}

// The sound server plays out what it already holds (up to 100 ms) after a
// change, so a change counts as heard once a whole listening window holds
// only what followed it: listen again until it does, or the limit passes.
async function listenUntil(sinks, ms, heardRight, limitMs = 4000) {
  const end = Date.now() + limitMs;
  for (;;) {
    const heard = await listen(sinks, ms);
    if (heardRight(heard) || Date.now() > end) return heard;
  }
}

const project = (a, e) =>
  projectOf(
    {
      t1: {
        id: 't1',
        title: 'Tones',
        hasBacking: true,
        audioStems: [
          { id: 'sa', name: 'A 440', fileName: 'a440.wav', path: a, enabled: true, volume: 1, offsetMs: 0, outputId: 'output-1' },
          { id: 'se', name: 'E 660', fileName: 'e660.wav', path: e, enabled: true, volume: 1, offsetMs: 0, outputId: 'output-1' },
        ],
        audioPath: a,
        audioName: 'a440.wav',
        blocks: [
          { id: 'b1', name: 'One', bars: 2, bpm: 120, sig: [4, 4], presetId: null, overrides: {} },
          { id: 'b2', name: 'Two', bars: 1, bpm: 120, sig: [4, 4], presetId: null, overrides: {} },
          { id: 'b3', name: 'Three', bars: 3, bpm: 120, sig: [4, 4], presetId: null, overrides: {} },
        ],
      },
      t2: { id: 't2', title: 'Click', hasBacking: false, blocks: [{ id: 'c1', name: 'One', bars: 2, bpm: 120, sig: [4, 4], presetId: null, overrides: {} }] },
    },
    [{ id: 's1', name: 'Set', trackIds: ['t1', 't2'] }],
  );

const audioSettings = {
  outputs: [
    { id: 'output-1', name: 'Hall', device: 'stage_a', mode: 'stereo', channels: [0, 1] },
    { id: 'output-2', name: 'Monitor', device: 'stage_b', mode: 'stereo', channels: [0, 1] },
  ],
  metroOutputId: 'output-2',
  defaultStemOutputId: 'output-1',
  outputMode: 'direct',
};

const text = (selector) => exec(`return document.querySelector(arguments[0])?.textContent ?? null;`, [selector]);
const click = (selector) => exec(`const e = document.querySelector(arguments[0]); if (!e || e.disabled) return false; e.click(); return true;`, [selector]);
const stored = async () => JSON.parse(await exec(`return localStorage.getItem('orvenda-data-v1');`));
const seconds = (time) => {
  const [m, s] = time.split(':');
  return Number(m) * 60 + Number(s);
};
const position = async () => seconds(await text('.wt-time'));
const playing = async () => (await exec(`return document.querySelector('.wt-play')?.getAttribute('aria-label');`)) === 'Пауза';

before(async () => {
  if (skip) return;
  dir = mkdtempSync(join(tmpdir(), 'tessaro-stems-'));
  toneWav(join(dir, 'a440.wav'), 440);
  toneWav(join(dir, 'e660.wav'), 660);
  await program.start();
  await waitFor('the page', () => exec(`return !!document.querySelector('.app-shell');`));
  await exec(
    `localStorage.setItem('orvenda-data-v1', arguments[0]);
     localStorage.setItem('orvenda-audio-settings-v1', arguments[1]);
     localStorage.setItem('orvenda-playback-settings-v1', JSON.stringify({ returnToStart: true }));
     // The page saves its own empty project as it unloads; this page must not.
     Storage.prototype.setItem = function () {};
     location.reload();`,
    [JSON.stringify(project(join(dir, 'a440.wav'), join(dir, 'e660.wav'))), JSON.stringify(audioSettings)],
  );
});

after(async () => {
  if (skip) return;
  await program.stop();
  rmSync(dir, { recursive: true, force: true });
});

test('both stems load, their length is recorded, and both tones are heard on the first output', { skip }, async () => {
  await waitFor('the console', () => exec(`return !!document.querySelector('.editor-audio-console .wt-play:not([disabled])');`), 20_000);
  const track = await waitFor('the length recorded', async () => {
    const t = (await stored())?.tracks?.t1;
    return typeof t?.audioDurSec === 'number' && t;
  });
  assert.ok(Math.abs(track.audioDurSec - SECONDS) < 0.05, `length ${track.audioDurSec}`);
  assert.deepEqual(track.blocks.map((b) => b.startSec), [0, 4, 6]);
  assert.equal(await text('.app-statusbar .status-group:nth-of-type(2) .status-value'), '2/2');
  // Only the stems are listened to: the click goes off.
  assert.equal(await click('.wt-metro-quick'), true);
  await waitFor('the metronome off', () => exec(`return !document.querySelector('.wt-metro-quick.on');`));

  assert.equal(await click('.wt-play'), true);
  await waitFor('playing', playing);
  const heard = await listen(['stage_a', 'stage_b'], 700);
  assert.ok(heard.stage_a.a > 0.1 && heard.stage_a.e > 0.1, `stage_a: ${JSON.stringify(heard.stage_a)}`);
  assert.ok(heard.stage_b.a < 0.01 && heard.stage_b.e < 0.01, `stage_b: ${JSON.stringify(heard.stage_b)}`);
});

test('M takes the 660 Hz stem away; routed to the second output it is heard there', { skip }, async () => {
  assert.equal(await click('.stem-mixer-trigger'), true);
  await waitFor('the mixer', () => exec(`return document.querySelectorAll('.stem-row').length === 2;`));
  assert.equal(await click('.stem-row[data-stem-id="se"] .stem-ms-btn.mute'), true);
  await waitFor('the count', async () => (await text('.stem-mixer-count')) === '1/2');
  const muted = (h) => h.stage_a.a > 0.1 && h.stage_a.e < 0.01;
  let heard = await listenUntil(['stage_a'], 500, muted);
  assert.ok(muted(heard), `muted: ${JSON.stringify(heard.stage_a)}`);

  assert.equal(await click('.stem-row[data-stem-id="se"] .stem-ms-btn.mute'), true);
  assert.equal(await click('.stem-row[data-stem-id="se"] .stem-route-trigger'), true);
  assert.equal(
    await exec(`const b = [...document.querySelectorAll('.stem-route-pop button')].find((e) => e.textContent.includes('Monitor')); b?.click(); return !!b;`),
    true,
  );
  const routed = (h) => h.stage_a.a > 0.1 && h.stage_a.e < 0.01 && h.stage_b.e > 0.1 && h.stage_b.a < 0.01;
  heard = await listenUntil(['stage_a', 'stage_b'], 500, routed);
  assert.ok(heard.stage_a.a > 0.1 && heard.stage_a.e < 0.01, `stage_a: ${JSON.stringify(heard.stage_a)}`);
  assert.ok(heard.stage_b.e > 0.1 && heard.stage_b.a < 0.01, `stage_b: ${JSON.stringify(heard.stage_b)}`);
  assert.equal((await stored()).tracks.t1.audioStems[1].outputId, 'output-2');
});

test('played to the end, playback stops and returns to where it started', { skip }, async () => {
  if (await playing()) await click('.wt-play');
  await waitFor('paused', async () => !(await playing()));
  // The pause reads the engine's own position last.
  let from = -1;
  await waitFor('the paused position', async () => {
    const before = from;
    await new Promise((r) => setTimeout(r, 300));
    from = await position();
    return from === before;
  });
  assert.ok(from > 0.3 && from < SECONDS - 1, `paused at ${from}`);
  await click('.wt-play');
  await waitFor('playing', playing);
  await waitFor('the end of the song', async () => !(await playing()), 20_000);
  await waitFor(`the return to ${from}`, async () => Math.abs((await position()) - from) < 0.02, 3000);
  assert.equal(await playing(), false);
});

test('the block repeat keeps the playhead inside the block', { skip }, async () => {
  // The second block: 4 s to 6 s.
  await exec(`[...document.querySelectorAll('.wt-position')][0].click();`);
  await waitFor('at the start', async () => (await position()) === 0);
  await click('.wt-play');
  await waitFor('in the second block', async () => (await position()) > 4.1, 8000);
  assert.equal(await click('.wt-position[aria-label="Повтор текущего блока"]'), true);
  await waitFor('repeating', async () => (await exec(`return document.querySelector('.wt-position.on') !== null;`)) && (await playing()));
  const seen = [];
  const until = Date.now() + 3000;
  while (Date.now() < until) {
    seen.push(await position());
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.ok(await playing());
  assert.ok(seen.every((p) => p >= 3.999 && p < 6), `positions ${seen}`);
  // It really went round: the playhead came back to the block's start.
  assert.ok(seen.some((p, i) => i > 0 && p < seen[i - 1]), `positions ${seen}`);
  await click('.wt-play');
});

test('a stem file renamed away shows the audio problem', { skip }, async () => {
  renameSync(join(dir, 'e660.wav'), join(dir, 'moved.wav'));
  await exec(`[...document.querySelectorAll('.track-row')][1].click();`);
  await waitFor('the click-only track', () => exec(`return document.querySelector('.editor .title-input')?.value === 'Click';`));
  assert.equal(await text('.app-statusbar .status-group:nth-of-type(2) .status-value'), 'Только клик');
  await exec(`[...document.querySelectorAll('.track-row')][0].click();`);
  const problem = await waitFor('the audio problem', () => text('.audio-problem'), 10_000);
  assert.match(problem, /Аудиофайл не найден — Tones/);
  assert.match(problem, /e660\.wav/);
});
