// Block presets on the stage screen in the real program, against JACK MIDI:
// a click-only song of three 2 s blocks with presets 10, 20 and 10 on one
// device. With auto-advance off the screen arms the engine's preset
// timeline, and each block's program change reaches the test client at its
// block's start. Run with `node --test tests/e2e/` under the test services
// (their JACK server and a null sink stage_a for the click).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { ProgramDriver, STAGE_A_SETTINGS, projectOf, skip as noProgram, waitFor } from './harness.mjs';
import { MidiDump, NO_JACK, jackRunning, takeMidiTurn } from './jack_midi.mjs';

const skip = noProgram || (!jackRunning() && NO_JACK);
const program = new ProgramDriver();
const exec = (...a) => program.exec(...a);

const CLIENT = `tessaro-e2e-pf${process.pid}`;

let releaseTurn;

const device = new MidiDump(CLIENT);
const PORT = device.port;

const block = (id, presetId) => ({ id, name: `Part ${id}`, bars: 1, bpm: 120, sig: [4, 4], presetId, overrides: {} });
const project = projectOf(
  {
    t1: { id: 't1', title: 'Presets', hasBacking: false, defaultBpm: 120, defaultSig: [4, 4], playbackRate: 1, blocks: [block('b1', 'p-ten'), block('b2', 'p-twenty'), block('b3', 'p-ten')] },
  },
  [{ id: 's1', name: 'Set', trackIds: ['t1'] }],
  {
    presetDestinations: [{ id: 'dest-amp', kind: 'midi', name: 'Amp', enabled: true, portName: PORT, channel: 2, deviceProfile: 'generic', pcDisplayBase: 1 }],
    presetGroups: [{ id: 'g-amp', name: 'Amp sounds', targetId: 'dest-amp' }],
    presets: [
      { id: 'p-ten', name: 'Ten', program: 10, group: 'g-amp' },
      { id: 'p-twenty', name: 'Twenty', program: 20, group: 'g-amp' },
    ],
  },
);

const playing = async () => (await exec(`return !!document.querySelector('.play-btn.playing');`)) === true;
const ready = () =>
  exec(`const b = document.querySelector('.play-btn');
        return !!b && !b.disabled && !document.querySelector('.pf-progress.disabled, .pf-intermission');`);

before(async () => {
  if (skip) return;
  releaseTurn = await takeMidiTurn();
  await device.start();
  process.env.TESSARO_MIDI_API = 'jack';
  await program.start();
  await waitFor('the page', () => exec(`return !!document.querySelector('.app-shell');`));
  await exec(
    `localStorage.setItem('orvenda-data-v1', arguments[0]);
     localStorage.setItem('orvenda-audio-settings-v1', arguments[1]);
     localStorage.setItem('orvenda-performance-metro-v1', 'off');
     Storage.prototype.setItem = function () {};
     location.reload();`,
    [JSON.stringify(project), JSON.stringify(STAGE_A_SETTINGS)],
  );
  await waitFor('the Perform button', () => exec(`return [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Концерт' && !b.disabled);`), 20_000);
  await exec(`[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Концерт').click();`);
  await waitFor('the stage screen', () => exec(`return !!document.querySelector('.perform');`));
});

after(async () => {
  if (skip) return;
  await program.stop();
  await device.stop().catch(() => {});
  releaseTurn?.();
});

test('with the engine preset timeline, each block preset arrives at its block start', { skip }, async () => {
  // Auto-advance off: the song plays alone and the screen arms the engine's preset timeline for it.
  await exec(`document.querySelector('.pf-gear').click();`);
  await waitFor('the settings', () => exec(`return !!document.querySelector('.pf-set-pop');`));
  await exec(`[...document.querySelectorAll('.pf-set-pop .auto-toggle')].find((b) => b.textContent.includes('Авто-переход') && b.getAttribute('aria-checked') === 'true')?.click();`);
  await exec(`document.querySelector('.pf-gear').click();`);
  await waitFor('the song loaded', ready, 20_000);
  // Block 1's preset goes out when the song is opened.
  await waitFor('the first preset', () => device.packets.includes('c1 09'), 10_000);
  await new Promise((r) => setTimeout(r, 500));
  const from = device.packets.length;

  assert.equal(await exec(`document.querySelector('.play-btn').click(); return true;`), true);
  await waitFor('playing', playing);
  // The song's start against this process's clock, from the engine's own position, read all
  // through the song: the engine says it plays from the moment the start is set, and its
  // position stands still until the start is heard (a few hundred milliseconds on a busy
  // machine), so reads from the first moments alone would put the start early. A read's
  // moment is the middle of its round trip; near each change, the shortest trip is the truest.
  const reads = [];
  for (let idle = 0; idle < 100; ) {
    const before = performance.now();
    const status = await program.invoke('audio_status', {});
    const after = performance.now();
    if (!status.ok?.playing) {
      if (reads.length > 0) break;
      idle++;
      continue;
    }
    const at = (before + after) / 2;
    reads.push({ at, trip: after - before, start: at - 1000 * status.ok.position });
  }
  assert.ok(reads.length >= 5, 'the engine reports playing');
  const startNear = (moment) =>
    reads.filter((r) => Math.abs(r.at - moment) < 1000).sort((a, b) => a.trip - b.trip)[0]?.start ?? reads[0].start;
  await waitFor('the end of the song', async () => !(await playing()), 15_000);
  const heard = device.packets
    .slice(from)
    .map((bytes, i) => ({ bytes, at: device.times[from + i] }))
    .map((p) => ({ ...p, at: (p.at - startNear(p.at)) / 1000 }));
  const changes = heard.filter((p) => p.bytes.startsWith('c1'));
  assert.deepEqual(changes.map((p) => p.bytes), ['c1 13', 'c1 09'], JSON.stringify(heard));
  // Each at its block start, 2 s and 4 s into the song: the status round trip and the dump's
  // output pipe move what is measured here by a few tens of milliseconds either way.
  const offsets = changes.map((p, i) => p.at - 2 * (i + 1));
  const drift = reads.map((r) => r.start - reads[0].start);
  assert.ok(
    offsets.every((d) => Math.abs(d) < 0.3),
    `program changes at ${changes.map((p) => p.at.toFixed(3)).join(', ')} s; the start read from ` +
      `${Math.min(...drift).toFixed(0)} to ${Math.max(...drift).toFixed(0)} ms after its first read`,
  );
});
