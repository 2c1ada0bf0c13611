// A practice section in the real program: a 4 s click stem whose clicks
// inside 1.0–2.0 s sound at 800 Hz and all others at 1600 Hz. Looping the
// section, the engine's position stays within it and the null sink stage_a
// hears the section's clicks again and again and never a click after it.
// Run with `node --test tests/e2e/` under the test services.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { ProgramDriver, STAGE_A_SETTINGS, projectOf, skip as noProgram, stemTrack, waitFor } from './harness.mjs';
import { recordMonitor, stageSinkMissing, toneLevel, writeStereoWav } from './sound.mjs';

const skip = noProgram || stageSinkMissing();
const program = new ProgramDriver();
const exec = (...a) => program.exec(...a);
const RATE = 48000;
const INSIDE_HZ = 800;
const OUTSIDE_HZ = 1600;
const CLICK = 0.03;
// A click every quarter second: four in the section, twelve outside it.
const CLICKS = Array.from({ length: 16 }, (_, i) => i * 0.25);
let dir;

function clickAt(i) {
  const t = i / RATE;
  const start = CLICKS.find((c) => t >= c && t < c + CLICK);
  if (start === undefined) return 0;
  const hz = start >= 1 && start < 2 ? INSIDE_HZ : OUTSIDE_HZ;
  return Math.sin((2 * Math.PI * hz * (t - start))) * 0.5;
}

const level = (samples, from, to, hz) => toneLevel(samples, RATE, from, to, hz);

const WINDOW = RATE / 100; // 10 ms: whole cycles of both tones
/** How many separate clicks of a tone were heard. */
function clicksHeard(samples, hz) {
  let count = 0;
  let quiet = true;
  for (let i = 0; i + WINDOW <= samples.length; i += WINDOW) {
    const loud = level(samples, i, i + WINDOW, hz) > 0.1;
    if (loud && quiet) count++;
    quiet = !loud;
  }
  return count;
}

const project = (stem) =>
  projectOf(
    {
      p1: stemTrack('p1', 'Clicks', stem, [{ id: 'p1-a', name: 'Verse', bars: 2, bpm: 120, sig: [4, 4], presetId: null, overrides: {} }], {
        breakAfterSec: 0,
      }),
    },
    [{ id: 's1', name: 'Set', trackIds: ['p1'] }],
  );

const playing = async () => (await exec(`return !!document.querySelector('.play-btn.playing');`)) === true;
const ready = () =>
  exec(`const b = document.querySelector('.play-btn');
        return !!b && !b.disabled && !document.querySelector('.pf-progress.disabled, .pf-intermission');`);

before(async () => {
  if (skip) return;
  dir = mkdtempSync(join(tmpdir(), 'tessaro-practice-'));
  const stem = join(dir, 'click.wav');
  writeStereoWav(stem, RATE, RATE * 4, clickAt);
  await program.start();
  await waitFor('the page', () => exec(`return !!document.querySelector('.app-shell');`));
  await exec(
    `localStorage.setItem('orvenda-data-v1', arguments[0]);
     localStorage.setItem('orvenda-audio-settings-v1', arguments[1]);
     localStorage.setItem('orvenda-performance-metro-v1', 'off');
     localStorage.setItem('orvenda-performance-practice-v1', 'on');
     localStorage.setItem('tessaro:practice:p1', JSON.stringify({ marker: null, a: 1, b: 2 }));
     // The page saves what it holds as it unloads: keep the stored repertoire.
     Storage.prototype.setItem = function () {};
     location.reload();`,
    [JSON.stringify(project(stem)), JSON.stringify(STAGE_A_SETTINGS)],
  );
  await waitFor('the Perform button', () => exec(`return [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Концерт' && !b.disabled);`), 20_000);
  await exec(`[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Концерт').click();`);
  await waitFor('the stage screen', () => exec(`return !!document.querySelector('.perform');`));
});

after(async () => {
  if (skip) return;
  await program.stop();
  rmSync(dir, { recursive: true, force: true });
});

test('a practice section of 1.0–2.0 s loops in the engine and is heard again and again', { skip }, async () => {
  await waitFor('the song loaded', ready, 20_000);
  await waitFor('the section', async () => (await exec(`return document.querySelector('.practice-timeline-instruction')?.textContent ?? '';`)) === 'Участок 0:01.0 — 0:02.0');
  // The loop switch seeks into the section.
  // The switch is off while the song is (re)loading: pressed once it can be.
  await waitFor('the loop switch pressed', () => exec(`const b = [...document.querySelectorAll('.practice-timeline-actions button')].find((x) => x.textContent.includes('Повтор участка')); if (!b || b.disabled) return false; b.click(); return true;`));
  await waitFor('looping', () => exec(`return !!document.querySelector('.practice-timeline.looping');`));
  let last = null;
  await waitFor('the engine at the section start', async () => {
    const status = await program.invoke('audio_status', {});
    last = status;
    return Math.abs((status.ok?.position ?? -1) - 1) < 0.01;
  }, 10_000).catch((e) => {
    throw new Error(`${e.message} (last status: ${JSON.stringify(last?.ok ?? last)})`);
  });

  const rec = recordMonitor('stage_a', RATE, 10);
  await rec.started();
  assert.equal(await exec(`document.querySelector('.play-btn').click(); return true;`), true);
  await waitFor('playing', playing);
  const positions = [];
  const until = Date.now() + 3500;
  while (Date.now() < until) {
    const status = await program.invoke('audio_status', {});
    if (status.ok?.playing) positions.push(status.ok.position);
    await new Promise((r) => setTimeout(r, 40));
  }
  await exec(`document.querySelector('.play-btn').click(); return true;`);
  await waitFor('paused', async () => !(await playing()));
  const heard = await rec.stop();

  assert.ok(positions.length > 20, `status read while playing: ${positions.length}`);
  const outside = positions.filter((p) => !(p >= 1 - 1e-6 && p < 2));
  assert.deepEqual(outside, [], 'every position within the section');
  // 3.5 s of a 1 s section: at least two whole passes of four clicks each.
  const inside = clicksHeard(heard, INSIDE_HZ);
  assert.ok(inside >= 8, `section clicks heard: ${inside}`);
  assert.equal(clicksHeard(heard, OUTSIDE_HZ), 0, 'no click from outside the section');
});
