// A live-mixer change made while a set call is still on its way to the
// engine holds once the set lands, heard in the real program at the null
// sink stage_a. A song of two stems (400 Hz and 1200 Hz) plays; a fresh
// arming's set, built with both stems on, is held at the page's bridge, and
// meanwhile the musician mutes both stems, or solos one. The change is
// heard at once although the set is held; the set then lands with its own
// older plan, and so does each set the change itself armed, which waited
// behind the held one; the page sends the change again after each, and
// from then on the stems the change silenced stay silent. What of them is
// heard while the sets land is reported, not asserted: whole requests of
// the sound server (45 ms each) that fell between a set's adoption in the
// engine and the change's arrival there, if any did. Run with
// `node --test tests/e2e/` under a display and the test services.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { ProgramDriver, STAGE_A_SETTINGS, projectOf, skip as noProgram, stemTrack, waitFor } from './harness.mjs';
import { stageSinkMissing, toneLevel, writeStereoWav } from './sound.mjs';

const skip = noProgram || stageSinkMissing();
const program = new ProgramDriver();
const exec = (...a) => program.exec(...a);
const RATE = 48000;
const SECONDS = 90;
// Whole cycles in a 10 ms window, so one tone never reads as the other.
const TONES = [400, 1200];
// What a change is allowed to take to be heard: the sound server's queue
// and the engine's swap of its own, with room for a loaded machine.
const SETTLE_MS = 1000;
const WINDOW = RATE / 100;
let dir;

const wall = () => performance.timeOrigin + performance.now();
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// The next audio_setlist the page sends is held at its bridge until the
// test lets it go; every call is logged with the page's times of its
// sending and its answer.
const HOLD_HOOK = `
  if (!window.__heldSet) {
    const port = window.webkit.messageHandlers.tessaro;
    const post = port.postMessage.bind(port);
    const now = () => performance.timeOrigin + performance.now();
    window.__heldSet = { armed: false, log: [] };
    port.postMessage = (message) => {
      const parsed = JSON.parse(message);
      if (parsed.name === 'audio_status' || parsed.name === 'audio_clock') return post(message);
      const entry = { name: parsed.name, called: now() };
      if (parsed.name === 'audio_setlist') entry.enabled = parsed.args.songs[0]?.plan.blocks[0]?.stems.map((s) => s.enabled);
      const state = window.__heldSet;
      state.log.push(entry);
      entry.held = parsed.name === 'audio_setlist' && state.armed;
      if (entry.held) state.armed = false;
      const go = () => {
        entry.posted = now();
        return post(message).then((reply) => {
          entry.answered = now();
          return reply;
        });
      };
      return entry.held ? new Promise((r) => { state.release = r; }).then(go) : go();
    };
  }
  return true;`;

// The left channel of stage_a's monitor, with the wall-clock moment each
// recorded sample was heard: the earliest the chunks' arrivals allow.
function recordStage() {
  const chunks = [];
  let frames = 0;
  let origin = Infinity;
  const parec = spawn('parec', ['-d', 'stage_a.monitor', '--format=float32le', '--channels=2', `--rate=${RATE}`, '--raw', '--latency-msec=5', '--no-remap']);
  parec.stdout.on('data', (d) => {
    chunks.push(d);
    frames += d.length / 8;
    origin = Math.min(origin, wall() - (frames / RATE) * 1000);
  });
  return {
    started: () => waitFor('the stage_a recording', () => chunks.length > 0, 5000),
    stop: () =>
      new Promise((done) => {
        parec.once('close', () => {
          const bytes = Buffer.concat(chunks);
          const all = new Float32Array(bytes.buffer, bytes.byteOffset, Math.floor(bytes.length / 4));
          done({ left: all.filter((_, i) => i % 2 === 0), origin });
        });
        parec.kill('SIGTERM');
      }),
  };
}

/** Milliseconds of 10 ms windows in [from, to) (wall clock) where a tone was heard, and the spans they form, in ms after `since`. */
function heardBetween({ left, origin }, hz, from, to, since = from) {
  const spans = [];
  let ms = 0;
  for (let i = 0; i + WINDOW <= left.length; i += WINDOW) {
    const at = origin + (i / RATE) * 1000;
    if (at < from || at + 10 > to || toneLevel(left, RATE, i, i + WINDOW, hz) <= 0.1) continue;
    ms += 10;
    const last = spans.at(-1);
    if (last && at - last[1] < 0.5) last[1] = at + 10;
    else spans.push([at, at + 10]);
  }
  return { ms, spans: spans.map(([a, b]) => [Math.round(a - since), Math.round(b - since)]) };
}

const count = () => exec(`return document.querySelector('.pf-live-mixer-count')?.textContent.trim() ?? null;`);
const log = () => exec(`return window.__heldSet.log;`);
const settled = async () => (await log()).every((e) => e.answered);
const autoAdvance = () => exec(`return document.querySelectorAll('.pf-set-pop .auto-toggle')[1]?.getAttribute('aria-checked') ?? null;`);

/** Presses a stem's M or S in the live mixer until it shows `on`. */
async function press(kind, index, on) {
  await exec(`document.querySelectorAll('.pf-ms-btn').forEach((b) => delete b.dataset.pressed); return true;`);
  await waitFor(`${kind} of stem ${index} ${on ? 'on' : 'off'}`, () =>
    exec(
      `const pop = document.querySelector('.pf-live-mixer-pop');
       if (!pop) { document.querySelector('.pf-live-mixer')?.click(); return false; }
       const b = pop.querySelectorAll('.pf-live-stem .pf-ms-btn.' + arguments[0])[arguments[1]];
       if (!b) return false;
       if (b.classList.contains('active') === arguments[2]) return true;
       if (!b.dataset.pressed) { b.dataset.pressed = '1'; b.click(); }
       return false;`,
      [kind, index, on],
    ),
  );
}

/** Auto-advance switched to `on` in the stage screen's settings. */
async function switchAutoAdvance(on) {
  await exec(`document.querySelectorAll('.pf-set-pop .auto-toggle').forEach((b) => delete b.dataset.pressed); return true;`);
  await waitFor(`auto-advance ${on ? 'on' : 'off'}`, async () => {
    const shown = await autoAdvance();
    if (shown === null) await exec(`document.querySelector('.pf-gear').click(); return true;`);
    else if (shown !== String(on)) await exec(`const b = document.querySelectorAll('.pf-set-pop .auto-toggle')[1]; if (!b.dataset.pressed) { b.dataset.pressed = '1'; b.click(); } return true;`);
    return (await autoAdvance()) === String(on);
  });
}

before(async () => {
  if (skip) return;
  dir = mkdtempSync(join(tmpdir(), 'tessaro-held-set-'));
  for (const hz of TONES) writeStereoWav(join(dir, `${hz}.wav`), RATE, RATE * SECONDS, (i) => Math.sin((2 * Math.PI * hz * i) / RATE) * 0.4);
  const base = stemTrack('t', 'Song t', join(dir, '400.wav'), [{ id: 't-a', name: 'Verse', bars: SECONDS / 2, bpm: 120, sig: [4, 4], presetId: null, overrides: {} }], { breakAfterSec: 0 });
  const track = {
    ...base,
    audioStems: TONES.map((hz) => ({ ...base.audioStems[0], id: `st-${hz}`, name: `Tone ${hz}`, fileName: `${hz}.wav`, path: join(dir, `${hz}.wav`) })),
  };
  await program.start();
  await waitFor('the page', () => exec(`return !!document.querySelector('.app-shell');`));
  await exec(
    `localStorage.setItem('orvenda-data-v1', arguments[0]);
     localStorage.setItem('orvenda-audio-settings-v1', arguments[1]);
     // Only the stems are heard: no click.
     localStorage.setItem('orvenda-performance-metro-v1', 'off');
     // The page saves what it holds as it unloads: keep the stored repertoire.
     Storage.prototype.setItem = function () {};
     location.reload();`,
    [JSON.stringify(projectOf({ t: track }, [{ id: 's1', name: 'Set', trackIds: ['t'] }])), JSON.stringify(STAGE_A_SETTINGS)],
  );
  await waitFor('the Perform button', () => exec(`return [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Концерт' && !b.disabled);`), 20_000);
  await exec(HOLD_HOOK);
  await exec(`[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Концерт').click();`);
  await waitFor('the stage screen', () => exec(`return !!document.querySelector('.perform');`));
  await waitFor('the song loaded', () => exec(`const b = document.querySelector('.play-btn'); return !!b && !b.disabled && !document.querySelector('.pf-progress.disabled, .pf-intermission');`), 20_000);
  await exec(`document.querySelector('.play-btn').click(); return true;`);
  await waitFor('playing', () => exec(`return !!document.querySelector('.play-btn.playing');`));
});

after(async () => {
  if (skip) return;
  await program.stop();
  rmSync(dir, { recursive: true, force: true });
});

for (const { name, change, shows, silenced } of [
  { name: 'both stems muted', change: [['mute', 0], ['mute', 1]], shows: '0/2', silenced: [400, 1200] },
  { name: 'one stem soloed', change: [['solo', 0]], shows: '1/2', silenced: [1200] },
]) {
  test(`${name} while a set is held at the bridge: silenced before the set lands and after it`, { skip }, async (t) => {
    // Both stems on and nothing soloed, every call answered, auto-advance on.
    for (const kind of ['mute', 'solo']) for (const index of [0, 1]) await press(kind, index, false);
    await waitFor('both stems playing', async () => (await count()) === '2/2');
    await switchAutoAdvance(true);
    await waitFor('every call answered', settled, 20_000);
    await pause(1000);

    // A new arming (auto-advance off and on), its set built with both stems on and held.
    await exec(`window.__heldSet.log = []; window.__heldSet.armed = true; return true;`);
    await switchAutoAdvance(false);
    await switchAutoAdvance(true);
    const set = await waitFor('the held set', async () => (await log()).find((e) => e.held), 10_000);
    assert.deepEqual(set.enabled, [true, true], 'the held set was built with both stems on');

    const rec = recordStage();
    await rec.started();
    await pause(400);
    const changedAt = wall();
    for (const [kind, index] of change) await press(kind, index, true);
    await waitFor(`the mixer showing ${shows}`, async () => (await count()) === shows);
    // Held on for a second more once the change has been answered and has had its time to be heard.
    await waitFor('the change answered', async () => (await log()).every((e) => e.answered || e.held), 20_000);
    await pause(SETTLE_MS);
    const quietFrom = wall();
    await pause(1000);
    await exec(`window.__heldSet.release(); return true;`);
    const landed = await waitFor('the held set answered', async () => (await log()).find((e) => e.held && e.answered), 20_000);
    // The sets the change armed follow the held one, each followed by the change again.
    const quiet = async () => {
      if (!(await settled())) return false;
      await pause(300);
      return settled();
    };
    await waitFor('every call answered', quiet, 20_000);
    const resent = Math.max(...(await log()).filter((e) => e.called >= landed.answered - 1).map((e) => e.answered), landed.answered);
    await pause(SETTLE_MS + 1500);
    const end = wall();
    const heard = await rec.stop();

    const heardOf = (hz, from, to, since) => heardBetween(heard, hz, from, to, since);
    for (const hz of TONES) {
      const before = heardOf(hz, changedAt - 400, changedAt);
      assert.ok(before.ms >= 200, `${hz} Hz heard before the change: ${JSON.stringify(before)}`);
    }
    for (const hz of TONES) {
      const held = heardOf(hz, quietFrom, landed.posted);
      const after = heardOf(hz, resent + SETTLE_MS, end);
      if (silenced.includes(hz)) {
        assert.equal(held.ms, 0, `${hz} Hz silenced while the set is held: ${JSON.stringify(held)}`);
        assert.equal(after.ms, 0, `${hz} Hz silenced once the set has landed: ${JSON.stringify(after)}`);
        const landing = heardOf(hz, landed.posted, resent + SETTLE_MS, landed.answered);
        t.diagnostic(
          `${hz} Hz while the sets landed: ${landing.ms} ms, at ${JSON.stringify(landing.spans)} ms from the held set's answer; ` +
            `the last call after it answered ${Math.round(resent - landed.answered)} ms after it`,
        );
      } else {
        assert.ok(held.ms >= 0.5 * (landed.posted - quietFrom), `${hz} Hz plays on while the set is held: ${JSON.stringify(held)}`);
        assert.ok(after.ms >= 0.5 * (end - resent - SETTLE_MS), `${hz} Hz plays on once the set has landed: ${JSON.stringify(after)}`);
      }
    }
  });
}
