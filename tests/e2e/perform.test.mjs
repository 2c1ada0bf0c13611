// The stage screen in the real program, heard on the null sink stage_a:
// with auto-advance off a song plays and its end loads the next one paused;
// a removed sink stops the screen and Reconnect audio brings it back; with
// the native setlist player, three 1.5 s songs with 2 s breaks run through
// by themselves to the program's end. Run with `node --test tests/e2e/` under the test services
// (null sinks stage_a, stage_b, stage_c).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { ProgramDriver, STAGE_A_SETTINGS, projectOf, skip as noProgram, stemTrack, waitFor } from './harness.mjs';
import { recordMonitor, stageSinkMissing, toneSpan as spanAt, writeStereoWav } from './sound.mjs';

const skip = noProgram || stageSinkMissing();
const program = new ProgramDriver();
const exec = (...a) => program.exec(...a);
const RATE = 48000;
// Whole cycles in a 10 ms window, so one tone never reads as another.
const TONES = { t1: 400, t2: 800, t3: 1200 };
let dir;

function stageAModule() {
  const line = execFileSync('pactl', ['list', 'short', 'modules'], { encoding: 'utf8' })
    .split('\n')
    .find((l) => l.includes('module-null-sink') && /sink_name=stage_a(\s|$)/.test(l));
  return line?.split('\t')[0];
}
const loadStageA = () => execFileSync('pactl', ['load-module', 'module-null-sink', 'sink_name=stage_a', 'rate=48000', 'channels=2']);

const toneSpan = (samples, hz) => spanAt(samples, RATE, hz);

const block = (id) => ({ id, name: `Part ${id}`, bars: 1, bpm: 120, sig: [3, 4], presetId: null, overrides: {} });
const song = (id, stem, breakAfterSec) => stemTrack(id, `Song ${id}`, stem, [block(`${id}-a`)], { defaultSig: [3, 4], breakAfterSec });

const project = () =>
  projectOf(
    Object.fromEntries(Object.keys(TONES).map((id) => [id, song(id, join(dir, `${id}.wav`), 2)])),
    [{ id: 's1', name: 'Set', trackIds: Object.keys(TONES) }],
  );

const click = (selector) => exec(`const e = document.querySelector(arguments[0]); if (!e || e.disabled) return false; e.click(); return true;`, [selector]);
const textOf = (selector) => exec(`return document.querySelector(arguments[0])?.textContent ?? null;`, [selector]);
const playing = async () => (await exec(`return !!document.querySelector('.play-btn.playing');`)) === true;
// Loaded and paused (the status word may be covered by the stage-power notice under a test display).
const ready = () =>
  exec(`const b = document.querySelector('.play-btn');
        return !!b && !b.disabled && b.textContent === 'Плей' && !document.querySelector('.pf-progress.disabled, .pf-intermission');`);

async function openPerform() {
  await waitFor('the Perform button', () => exec(`return [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Концерт' && !b.disabled);`), 20_000);
  await exec(`[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Концерт').click();`);
  await waitFor('the stage screen', () => exec(`return !!document.querySelector('.perform');`));
}

async function switchTo(label, on) {
  await click('.pf-gear');
  await waitFor('the settings popover', () => exec(`return !!document.querySelector('.pf-set-pop');`));
  const state = await exec(
    `const s = [...document.querySelectorAll('.pf-set-pop .auto-toggle')].find((b) => b.textContent.includes(arguments[0]));
     return s ? s.getAttribute('aria-checked') : null;`,
    [label],
  );
  if ((state === 'true') !== on) {
    await exec(`[...document.querySelectorAll('.pf-set-pop .auto-toggle')].find((b) => b.textContent.includes(arguments[0])).click();`, [label]);
  }
  await click('.pf-gear');
}

before(async () => {
  if (skip) return;
  dir = mkdtempSync(join(tmpdir(), 'tessaro-perform-'));
  for (const [id, hz] of Object.entries(TONES)) writeStereoWav(join(dir, `${id}.wav`), RATE, RATE * 1.5, (i) => Math.sin((2 * Math.PI * hz * i) / RATE) * 0.4);
  await program.start();
  await waitFor('the page', () => exec(`return !!document.querySelector('.app-shell');`));
  await exec(
    `localStorage.setItem('orvenda-data-v1', arguments[0]);
     localStorage.setItem('orvenda-audio-settings-v1', arguments[1]);
     // Only the songs are heard: no click.
     localStorage.setItem('orvenda-performance-metro-v1', 'off');
     Storage.prototype.setItem = function () {};
     location.reload();`,
    [JSON.stringify(project()), JSON.stringify(STAGE_A_SETTINGS)],
  );
  await openPerform();
});

after(async () => {
  if (skip) return;
  if (stageSinkMissing()) loadStageA();
  await program.stop();
  rmSync(dir, { recursive: true, force: true });
});

test('with auto-advance off a song is heard and its end loads the next one paused', { skip }, async () => {
  await switchTo('Авто-переход', false);
  await waitFor('the first song loaded', ready, 20_000);
  assert.equal(await textOf('.pf-title'), 'Song t1');
  const rec = recordMonitor('stage_a', RATE, 10);
  await rec.started();
  assert.equal(await click('.play-btn'), true);
  await waitFor('playing', playing);
  await waitFor('the next song', async () => (await textOf('.pf-title')) === 'Song t2', 10_000);
  await new Promise((r) => setTimeout(r, 300));
  const heard = await rec.stop();
  const span = toneSpan(heard, TONES.t1);
  assert.ok(span && span.end - span.start > 1.4 && span.heard > 1, `the first song heard: ${JSON.stringify(span)}`);
  assert.equal(toneSpan(heard, TONES.t2), null, 'the second song waits');
  await waitFor('paused on the second song', ready, 10_000);
  assert.equal(await playing(), false);
  assert.equal(await textOf('.pf-timer .rem-k'), 'пауза между треками — нажми Плей для следующего');
});

test('a removed sink stops the screen and Reconnect audio brings it back', { skip }, async () => {
  await waitFor('the second song loaded', ready, 20_000);
  assert.equal(await click('.play-btn'), true);
  await waitFor('playing', playing);
  const module = stageAModule();
  assert.ok(module, 'the stage_a module');
  execFileSync('pactl', ['unload-module', module]);
  await waitFor('the audio notice', () => exec(`return !!document.querySelector('.pf-audio-notice');`), 10_000);
  await waitFor('stopped', async () => !(await playing()), 5000);
  // Play is refused while the output is gone.
  await click('.play-btn');
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(await playing(), false);

  loadStageA();
  assert.equal(await click('.pf-audio-notice button'), true);
  await waitFor('the notice to clear', async () => !(await exec(`return !!document.querySelector('.pf-audio-notice');`)), 15_000);
  // Back at the start of the song: play it again and hear it.
  await exec(`document.querySelector('.pf-progress').focus();`);
  await program.chord('\uE011'); // Home
  const rec = recordMonitor('stage_a', RATE, 10);
  await rec.started();
  await waitFor('playing again', async () => {
    if (!(await playing())) await click('.play-btn');
    return playing();
  }, 10_000);
  await waitFor('the song ends', async () => !(await playing()), 10_000);
  await new Promise((r) => setTimeout(r, 300));
  const heard = await rec.stop();
  const span = toneSpan(heard, TONES.t2);
  assert.ok(span && span.heard > 0.5, `the second song heard again: ${JSON.stringify(span)}`);
});

test('three songs with 2 s breaks run through the native setlist player', { skip }, async (t) => {
  const table = await program.invoke('audio_setlist', { songs: [] });
  if (typeof table.err === 'string' && table.err.includes('not found')) {
    t.skip('the native setlist player (audio_setlist) is not registered in this build');
    return;
  }
  await exec(`location.reload();`);
  await openPerform();
  await waitFor('the first song loaded', ready, 20_000);
  await click('.pf-gear');
  assert.equal(await exec(`return document.querySelector('.pf-set-pop .auto-toggle[aria-checked="true"]')?.textContent.includes('Авто-переход') ?? false;`), true);
  await click('.pf-gear');
  assert.equal(await textOf('.pf-title'), 'Song t1');
  const rec = recordMonitor('stage_a', RATE, 10);
  await rec.started();
  assert.equal(await click('.play-btn'), true);
  // The screen follows: the break before the second song names it.
  await waitFor('the first break', async () => (await textOf('.pf-intermission-next')) === 'Song t2', 10_000);
  assert.equal(await textOf('.pf-next-k'), 'След. трек');
  await waitFor('the third song', async () => (await textOf('.pf-title')) === 'Song t3' && !(await exec(`return !!document.querySelector('.pf-intermission');`)), 15_000);
  assert.equal(await textOf('.pf-next-name'), 'конец сета');
  await waitFor('the end of the set', async () => !(await playing()), 10_000);
  // The screen says the program is finished, and offers no next track.
  assert.equal(await textOf('.pf-timer .rem-k'), 'программа отыграна');
  assert.equal(await exec(`return document.querySelector('.pf-track-next').disabled;`), true);
  await new Promise((r) => setTimeout(r, 300));
  const heard = await rec.stop();
  const spans = Object.values(TONES).map((hz) => toneSpan(heard, hz));
  assert.ok(spans.every((s) => s && s.end - s.start > 1.4 && s.heard > 1), JSON.stringify(spans));
  // Each break as heard, from the last sound of a song to the first of the
  // next. How close a start comes to its moment is bench_setlist_start's to
  // measure: on a loaded machine the sound server itself moves a start by
  // tens of milliseconds, while a break taken from the wrong moment is off
  // by far more.
  const gaps = spans.slice(1).map((s, k) => s.start - spans[k].end);
  t.diagnostic(`breaks heard: ${gaps.map((g) => g.toFixed(3)).join(', ')} s`);
  assert.ok(gaps.every((gap) => Math.abs(gap - 2) <= 0.1), `breaks heard: ${gaps.map((g) => g.toFixed(3)).join(', ')} s`);
});
