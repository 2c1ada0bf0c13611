// A practice section switched on in the real program just as the engine's
// own setlist player ends the song on stage and takes the next one in: the
// screen keeps its song, and the engine loops that song's section. Two 24 s
// songs at 85 % (a at 400 Hz, b at 800 Hz), the section 8.0–16.0 s of a
// marked by a drag on the practice lane. Run with `node --test tests/e2e/`
// under the test services (null sink stage_a).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { ProgramDriver, STAGE_A_SETTINGS, projectOf, skip as noProgram, stemTrack, waitFor } from './harness.mjs';
import { stageSinkMissing, writeStereoWav } from './sound.mjs';

const skip = noProgram || stageSinkMissing();
const program = new ProgramDriver();
const exec = (...a) => program.exec(...a);
const RATE = 48000;
const SECONDS = 24;
let dir;

const TONES = { a: 400, b: 800 };
const song = (id) =>
  stemTrack(id, `Song ${id}`, join(dir, `${id}.wav`), [{ id: `${id}-a`, name: 'Verse', bars: SECONDS / 2, bpm: 120, sig: [4, 4], presetId: null, overrides: {} }], {
    breakAfterSec: 0,
    playbackRate: 0.85,
  });

const status = async () => (await program.invoke('audio_status', {})).ok;
const playing = async () => (await exec(`return !!document.querySelector('.play-btn.playing');`)) === true;
const repeatPressed = () =>
  exec(`return [...document.querySelectorAll('.practice-timeline-actions button')].find((b) => b.textContent.includes('Повтор участка'))?.getAttribute('aria-pressed') ?? null;`);

before(async () => {
  if (skip) return;
  dir = mkdtempSync(join(tmpdir(), 'tessaro-practice-set-'));
  const songs = Object.keys(TONES).map(song);
  for (const [id, hz] of Object.entries(TONES)) writeStereoWav(join(dir, `${id}.wav`), RATE, RATE * SECONDS, (i) => Math.sin((2 * Math.PI * hz * i) / RATE) * 0.4);
  await program.start();
  await waitFor('the page', () => exec(`return !!document.querySelector('.app-shell');`));
  await exec(
    `localStorage.setItem('orvenda-data-v1', arguments[0]);
     localStorage.setItem('orvenda-audio-settings-v1', arguments[1]);
     localStorage.setItem('orvenda-performance-metro-v1', 'off');
     localStorage.setItem('orvenda-performance-practice-v1', 'on');
     // The page saves what it holds as it unloads: keep the stored repertoire.
     Storage.prototype.setItem = function () {};
     location.reload();`,
    [JSON.stringify(projectOf(Object.fromEntries(songs.map((s) => [s.id, s])), [{ id: 's1', name: 'Set', trackIds: ['a', 'b'] }])), JSON.stringify(STAGE_A_SETTINGS)],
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

test('a section switched on as the engine\'s own player moves to the next song loops on the song on stage', { skip }, async (t) => {
  await waitFor('the song loaded', () => exec(`const b = document.querySelector('.play-btn'); return !!b && !b.disabled && !document.querySelector('.pf-progress.disabled');`), 20_000);
  assert.equal(await exec(`document.querySelector('.play-btn').click(); return true;`), true);
  await waitFor('playing', playing);

  // 8.0–16.0 s marked by a drag on the lane, as a hand would.
  const [left, top, width, height] = await exec(`const r = document.querySelector('.practice-lane-surface').getBoundingClientRect(); return [r.left, r.top, r.width, r.height];`);
  const x = (seconds) => Math.round(left + (width * seconds) / SECONDS);
  const y = Math.round(top + height / 2);
  const moves = Array.from({ length: 10 }, (_, i) => ({ type: 'pointerMove', origin: 'viewport', x: x(8 + (8 * (i + 1)) / 10), y, duration: 20 }));
  await program.actions([{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [{ type: 'pointerMove', origin: 'viewport', x: x(8), y }, { type: 'pointerDown', button: 0 }, ...moves, { type: 'pointerUp', button: 0 }] }]);
  assert.equal(await exec(`return document.querySelector('.practice-timeline-instruction').textContent;`), 'Участок 0:08.0 — 0:16.0');

  // The loop switched on the moment the engine reaches a's end, read in the page itself so that the
  // screen has not yet heard of the player's next song.
  await waitFor('near the end of a', async () => (await status()).position > SECONDS - 1, 30_000);
  const at = await program.execAsync(
    `const done = arguments[arguments.length - 1];
     (async () => {
       for (;;) {
         const s = await window.__tessaro.invoke('audio_status', {});
         if (s.track_id !== 'a' || s.position >= arguments[0]) {
           [...document.querySelectorAll('.practice-timeline-actions button')].find((b) => b.textContent.includes('Повтор участка')).click();
           return done({ engine: s.track_id, position: s.position, shown: document.querySelector('.pf-title').textContent });
         }
       }
     })();`,
    [SECONDS],
  );
  t.diagnostic(`switched on with the engine at ${at.engine} ${at.position.toFixed(3)} s, the screen on ${at.shown}`);
  assert.equal(at.shown, 'Song a');

  // Whatever the player did meanwhile, the switch shows on and the engine loops a there.
  await waitFor('the engine on a in the section', async () => {
    const s = await status();
    return s.track_id === 'a' && s.position >= 8 && s.position < 16;
  }, 10_000).catch(async (e) => {
    throw new Error(`${e.message}: ${JSON.stringify(await status())}, screen ${await exec(`return document.querySelector('.pf-title').textContent + ' / ' + document.querySelector('.pf-timer .rem-k').textContent;`)}`);
  });
  if (!(await playing())) await exec(`document.querySelector('.play-btn').click(); return true;`);
  await waitFor('playing', playing);
  const seen = [];
  const until = Date.now() + 12_000;
  while (Date.now() < until) {
    const s = await status();
    if (s.playing) seen.push(s);
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.equal(await repeatPressed(), 'true');
  assert.equal(await exec(`return document.querySelector('.pf-title').textContent;`), 'Song a');
  assert.ok(seen.length > 50, `status read while playing: ${seen.length}`);
  const outside = seen.filter((s) => s.track_id !== 'a' || !(s.position >= 8 - 1e-6 && s.position < 16));
  assert.deepEqual(outside, [], 'the engine plays a within the section');
  // 12 s at 85 % is past the section's 8 s: it came round at least once.
  assert.ok(seen.some((s, i) => i > 0 && s.position < seen[i - 1].position), 'the section came round');
});
