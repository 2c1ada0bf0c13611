// A MIDI input flood in the real program, against JACK MIDI: one port of a
// test controller (tests/e2e/jack_midi_peer.c) sends 100,000 messages a
// second for 10 s (control values, pitch bend, pressure, notes, clock and
// active sensing), while the stage screen is open and the page asks
// "audio_status" over and over. The musician's pedal on another port of the
// controller, mapped to the next block, still moves the stage screen on, and
// the page's commands are answered all along. The answer times are printed
// (min / p50 / p90 / max); `TESSARO_FLOOD_SECONDS` sets the flood's length.
// Run with `node --test tests/e2e/` under the test services (their JACK).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { ProgramDriver, skip as noProgram, waitFor } from './harness.mjs';
import { NO_JACK, Peer, jackRunning, peerBuilt, takeMidiTurn } from './jack_midi.mjs';

const dir = mkdtempSync(join(tmpdir(), 'tessaro-midi-flood-'));
const skip = noProgram || (!jackRunning() && NO_JACK) || (!peerBuilt(dir) && 'the JACK test client does not build (cc with the JACK headers)');
const program = new ProgramDriver();
const exec = (...a) => program.exec(...a);

const RATE = 100_000;
const FLOOD_MS = Number(process.env.TESSARO_FLOOD_SECONDS ?? 10) * 1000;
// A device gone wild: what only its latest value matters for, beside notes.
const FLOOD = [
  [0xb0, 0x01, 0],
  [0xe0, 0x00, 0],
  [0xd0, 0],
  [0xf8],
  [0xa0, 0x40, 0],
  [0xfe],
  [0xb0, 0x07, 0],
  [0x90, 0x3c, 0],
  [0x80, 0x3c, 0],
];

const peer = new Peer(dir, `tessaro-e2e-flood${process.pid}`);
let releaseTurn;

const BLOCKS = ['Intro', 'Verse', 'Chorus', 'Bridge', 'Outro'];
const project = {
  schemaVersion: 3,
  tracks: {
    t1: {
      id: 't1',
      title: 'Song',
      hasBacking: false,
      defaultBpm: 120,
      defaultSig: [4, 4],
      blocks: BLOCKS.map((name, i) => ({ id: `b${i}`, name, bars: 8, bpm: 120, sig: [4, 4], presetId: null, overrides: {} })),
    },
  },
  setlists: [{ id: 's1', name: 'Set', trackIds: ['t1'] }],
  presetDestinations: [],
  presetGroups: [],
  presets: [],
  effectGroups: [],
  effects: [],
};
const controllers = () => [
  // The flooding port is a controller the program listens to as well.
  {
    id: 'controller-1',
    name: 'Keys',
    enabled: true,
    portName: peer.flood,
    mappings: [{ id: 'mapping-1', action: 'transport-stop', trigger: 'press', binding: { messageType: 'cc', channel: 1, number: 80 }, supportsRelease: true }],
  },
  {
    id: 'controller-2',
    name: 'Pedal',
    enabled: true,
    portName: peer.out,
    mappings: [{ id: 'mapping-2', action: 'block-next', trigger: 'press', binding: { messageType: 'cc', channel: 1, number: 64 }, supportsRelease: true }],
  },
];

const block = () => exec(`return document.querySelector('.pf-block')?.textContent ?? null;`);

/** `audio_status` asked again and again from the page for `ms`: each answer's time in ms. */
const statusTimes = (ms) =>
  program.execAsync(
    `const done = arguments[arguments.length - 1];
     const until = performance.now() + arguments[0];
     const times = [];
     (async () => {
       while (performance.now() < until) {
         const asked = performance.now();
         await window.__tessaro.invoke('audio_status');
         times.push(performance.now() - asked);
         await new Promise((r) => setTimeout(r, 10));
       }
     })().then(() => done(times), (e) => done({ error: String(e) }));`,
    [ms],
  );

const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
const figures = (times) => {
  const sorted = [...times].sort((a, b) => a - b);
  const f = (x) => x.toFixed(1);
  return `n ${sorted.length}, min ${f(sorted[0])} / p50 ${f(quantile(sorted, 0.5))} / p90 ${f(quantile(sorted, 0.9))} / max ${f(sorted.at(-1))} ms`;
};

before(async () => {
  if (skip) return;
  releaseTurn = await takeMidiTurn();
  await peer.start();
  process.env.TESSARO_MIDI_API = 'jack';
  await program.start();
  await waitFor('the page', () => exec(`return !!document.querySelector('.app-shell');`));
  await waitFor('both controller ports among the inputs', async () => {
    const listed = (await program.invoke('midi_list_input_ports', {})).ok ?? [];
    return listed.includes(peer.out) && listed.includes(peer.flood);
  });
  await exec(
    `localStorage.setItem('orvenda-data-v1', arguments[0]);
     localStorage.setItem('orvenda-midi-controllers-v1', arguments[1]);
     localStorage.setItem('orvenda-performance-metro-v1', 'off');
     Storage.prototype.setItem = function () {};
     location.reload();`,
    [JSON.stringify(project), JSON.stringify(controllers())],
  );
  await waitFor('the Perform button', () => exec(`return [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Концерт' && !b.disabled);`), 60_000);
  await exec(`[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Концерт').click();`);
  await waitFor('the stage screen at the first block', async () => (await block()) === 'Intro', 30_000);
  // Both inputs open (the page opens them within a second): a press from
  // the pedal moves the screen on, tried again while nothing has moved.
  let pressedAt = 0;
  await waitFor('the pedal connected', async () => {
    const now = await block();
    if (now !== 'Intro') return now;
    if (Date.now() - pressedAt > 1500) {
      pressedAt = Date.now();
      peer.send(0xb0, 64, 127);
      await new Promise((r) => setTimeout(r, 50));
      peer.send(0xb0, 64, 0);
    }
    return false;
  }, 20_000);
  assert.equal(await block(), 'Verse');
});

after(async () => {
  if (!skip) {
    await program.stop();
    await peer.stop().catch(() => {});
    releaseTurn?.();
  }
  rmSync(dir, { recursive: true, force: true });
});

test('under a flood on one port, a pedal press on another reaches the stage screen and commands are answered', { skip }, async () => {
  const quiet = await statusTimes(1000);
  assert.ok(Array.isArray(quiet), JSON.stringify(quiet));
  console.log(`audio_status before the flood: ${figures(quiet)}`);

  // How many input events the page takes in meanwhile, for the record.
  await exec(`window.__floodEvents = 0; void window.__tessaro.listen('midi-input-message', () => window.__floodEvents++);`);
  const flooded = peer.floodWith(RATE, FLOOD_MS, FLOOD);
  const presses = [];
  // Presses a foot makes, one a third and one two thirds into the flood.
  for (const at of [FLOOD_MS / 3, (2 * FLOOD_MS) / 3]) {
    presses.push(
      new Promise((r) => setTimeout(r, at)).then(async () => {
        peer.send(0xb0, 64, 127);
        await new Promise((r) => setTimeout(r, 80));
        peer.send(0xb0, 64, 0);
      }),
    );
  }
  const times = [];
  for (let left = FLOOD_MS; left > 0; left -= 2000) {
    const chunk = await statusTimes(Math.min(2000, left));
    assert.ok(Array.isArray(chunk), `audio_status during the flood: ${JSON.stringify(chunk)}`);
    times.push(...chunk);
  }
  await Promise.all(presses);
  const { sent, lost } = await flooded;
  console.log(`flood: ${sent} messages sent in ${FLOOD_MS} ms (${lost} the cycles had no room for)`);
  console.log(`audio_status during the flood: ${figures(times)}`);
  console.log(`input events the page took in: ${await exec('return window.__floodEvents;')}`);
  assert.ok(sent >= (RATE * FLOOD_MS) / 1000 * 0.9, `the flood ran: ${sent} sent`);
  // Each press moved the screen one block on; none was lost to the flood.
  await waitFor('both presses on the stage screen', async () => (await block()) === 'Bridge', 5000);
  // Answered all along. The bound is far above what the program takes (a
  // few milliseconds at the p90; hundreds when every message of the flood
  // went to the page), so a loaded machine does not reach it.
  const sorted = [...times].sort((a, b) => a - b);
  assert.ok(quantile(sorted, 0.9) < 250, `audio_status during the flood: ${figures(times)}`);
  assert.ok(times.length >= FLOOD_MS / 100, `only ${times.length} answers in ${FLOOD_MS} ms`);
  const after = await statusTimes(500);
  console.log(`audio_status after the flood: ${figures(after)}`);
});
