// The stage screen's manual pedalboard in the real program, heard by a JACK
// MIDI test device: while a song plays, a slot press sends its program change
// bound to that song, and a send bound to a song the engine no longer plays
// never reaches the device. Run with `node --test tests/e2e/` under the test
// services (null sink stage_a, their JACK server).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { ProgramDriver, skip as noProgram, stemTrack, waitFor } from './harness.mjs';
import { MidiDump, NO_JACK, jackRunning, takeMidiTurn } from './jack_midi.mjs';
import { writeStereoWav } from './sound.mjs';

function available(command, args) {
  try {
    return execFileSync(command, args, { encoding: 'utf8', timeout: 5000 });
  } catch {
    return null;
  }
}
const sinks = () => (available('pactl', ['list', 'short', 'sinks']) ?? '').split('\n').map((l) => l.split('\t')[1]);

const skip =
  noProgram ||
  (!jackRunning() && NO_JACK) ||
  (!sinks().includes('stage_a') && 'no test sound server with stage_a (scripts/test-services)');
const program = new ProgramDriver();
const exec = (...a) => program.exec(...a);
const RATE = 48000;
let dir;

const CLIENT = `tessaro-e2e-pm${process.pid}`;

let releaseTurn;

// The amplifier: a JACK client with one MIDI input.
const amp = new MidiDump(CLIENT);
const PORT = amp.port;

// Two long quiet songs whose presets the musician picks on the board.
const song = (id) =>
  stemTrack(id, `Song ${id}`, join(dir, `${id}.wav`), [{ id: `${id}-a`, name: 'Part', bars: 30, bpm: 120, sig: [4, 4], presetId: null, overrides: {} }], {
    presetControlMode: 'pedalboard',
  });
const project = () => ({
  schemaVersion: 3,
  tracks: { t1: song('t1'), t2: song('t2') },
  setlists: [{ id: 's1', name: 'Set', trackIds: ['t1', 't2'] }],
  presetDestinations: [{ id: 'amp', kind: 'midi', name: 'Amp', enabled: true, portName: PORT, channel: 2, deviceProfile: 'generic' }],
  presetGroups: [{ id: 'g-amp', name: 'Amp', targetId: 'amp' }],
  presets: [
    { id: 'clean', name: 'Clean', program: 7, group: 'g-amp' },
    { id: 'crunch', name: 'Crunch', program: 12, group: 'g-amp' },
  ],
  effectGroups: [],
  effects: [],
  pedalboardBanks: [{ id: 'bank-a', name: 'Songs', presetIds: ['clean', 'crunch', null, null] }],
  pedalboardMode: 'banks',
});
const audioSettings = {
  outputs: [{ id: 'output-1', name: 'Hall', device: 'stage_a', mode: 'stereo', channels: [0, 1] }],
  metroOutputId: 'output-1',
  defaultStemOutputId: 'output-1',
  outputMode: 'direct',
};

const click = (selector) => exec(`const e = document.querySelector(arguments[0]); if (!e || e.disabled) return false; e.click(); return true;`, [selector]);
const playing = async () => (await exec(`return !!document.querySelector('.play-btn.playing');`)) === true;
const ready = () => exec(`const b = document.querySelector('.play-btn'); return !!b && !b.disabled && !document.querySelector('.pf-progress.disabled, .pf-intermission');`);

before(async () => {
  if (skip) return;
  dir = mkdtempSync(join(tmpdir(), 'tessaro-perform-midi-'));
  for (const id of ['t1', 't2']) writeStereoWav(join(dir, `${id}.wav`), RATE, RATE * 60, (i) => Math.sin((2 * Math.PI * 440 * i) / RATE) * 0.05);
  releaseTurn = await takeMidiTurn();
  await amp.start();
  process.env.TESSARO_MIDI_API = 'jack';
  await program.start();
  await waitFor('the page', () => exec(`return !!document.querySelector('.app-shell');`));
  await exec(
    `localStorage.setItem('orvenda-data-v1', arguments[0]);
     localStorage.setItem('orvenda-audio-settings-v1', arguments[1]);
     localStorage.setItem('orvenda-performance-metro-v1', 'off');
     Storage.prototype.setItem = function () {};
     location.reload();`,
    [JSON.stringify(project()), JSON.stringify(audioSettings)],
  );
  await waitFor('the Perform button', () => exec(`return [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Концерт' && !b.disabled);`), 60_000);
  await exec(`[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Концерт').click();`);
  await waitFor('the stage screen', () => exec(`return !!document.querySelector('.perform');`));
});

after(async () => {
  if (skip) return;
  await program.stop();
  await amp.stop();
  releaseTurn?.();
  rmSync(dir, { recursive: true, force: true });
});

test('a slot pressed while the song plays reaches the device; a send bound to another song does not', { skip }, async () => {
  await waitFor('the first song loaded', ready, 60_000);
  assert.equal(await click('.play-btn'), true);
  await waitFor('playing', playing, 20_000);

  const from = amp.packets.length;
  await waitFor('slot B', () => click('.pf-manual-slot[data-slot="B"]'), 10_000);
  // Crunch: program 12 (sent as 11) on channel 2.
  await waitFor('the program change at the amplifier', () => amp.packets.slice(from).includes('c1 0b'), 10_000);
  assert.equal(await exec(`return document.querySelector('.pf-manual-problem')?.textContent ?? null;`), null);

  // The engine plays the first song of the set: a send bound to the second is refused and never sent.
  const stale = amp.packets.length;
  const refused = await program.invoke('audio_manual_midi', {
    trackId: 't2', entryIndex: 1, portName: PORT, messages: [{ kind: 'pc', channel: 1, program: 30 }],
  });
  assert.deepEqual(refused, { ok: false });
  const bound = await program.invoke('audio_manual_midi', {
    trackId: 't1', entryIndex: 0, portName: PORT, messages: [{ kind: 'pc', channel: 1, program: 31 }],
  });
  assert.deepEqual(bound, { ok: true });
  await waitFor('the bound send', () => amp.packets.length > stale, 10_000);
  assert.deepEqual(amp.packets.slice(stale), ['c1 1f'], 'only the send bound to the song that plays');
});
