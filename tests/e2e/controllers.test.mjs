// MIDI controllers and cues in the real program, against JACK MIDI: a test
// client (tests/e2e/jack_midi_peer.c, built here) is both a sustain pedal the
// program listens to and a device it sends cues to. A stored controller with
// CC 64 mapped to play/pause starts the editor's playback (heard on the null
// sink stage_a) on the pedal's press and release; with the settings console
// open the same press only shows in the MIDI monitor; the song's timeline cue
// at 1.0 s reaches the device about a second after play, and a held song
// button sends its press messages, then its release messages. Run with
// `node --test tests/e2e/` under the test services (JACK, stage_a).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { ProgramDriver, STAGE_A_SETTINGS, projectOf, skip as noProgram, stemTrack, waitFor } from './harness.mjs';
import { NO_JACK, Peer, jackRunning, peerBuilt, takeMidiTurn } from './jack_midi.mjs';
import { recordMonitor, writeStereoWav } from './sound.mjs';

const dir = mkdtempSync(join(tmpdir(), 'tessaro-controllers-'));

function sinkPresent(name) {
  try {
    return execFileSync('pactl', ['list', 'short', 'sinks'], { encoding: 'utf8' }).split('\n').some((l) => l.split('\t')[1] === name);
  } catch {
    return false;
  }
}
const skip =
  noProgram ||
  (!jackRunning() && NO_JACK) ||
  (!sinkPresent('stage_a') && 'no test sound server with stage_a (scripts/test-services)') ||
  (!peerBuilt(dir) && 'the JACK test client does not build (cc with the JACK headers)');
const program = new ProgramDriver();
const exec = (...a) => program.exec(...a);
const RATE = 48000;

const CLIENT = `tessaro-e2e-pedal${process.pid}`;

const monotonicMs = () => Number(process.hrtime.bigint()) / 1e6;

// The test client: writes packets out of "out"; records what arrives at "in"
// with the monotonic time it arrived.
const peer = new Peer(dir, CLIENT);
let releaseTurn;

const DEVICE = { id: 'dest-fx', kind: 'midi', name: 'Effects', enabled: true, portName: `${CLIENT}:in`, channel: 1, deviceProfile: 'generic', pcDisplayBase: 1 };
const project = (stem) =>
  projectOf(
    {
      t1: stemTrack('t1', 'Tone', stem, [{ id: 'b1', name: 'One', bars: 4, bpm: 120, sig: [4, 4], presetId: null, overrides: {} }], {
        presetControlMode: 'midi-script',
        midiCues: [{ id: 'cue-1', name: 'Delay on', destinationId: 'dest-fx', trigger: 'timeline', atSec: 1, messages: [{ kind: 'cc', controller: 20, value: 127 }] },
          {
            id: 'cue-2',
            name: 'Freeze',
            destinationId: 'dest-fx',
            trigger: 'manual',
            pedalId: 'mapping-2',
            manualBehavior: 'hold',
            messages: [{ kind: 'cc', controller: 30, value: 127 }, { kind: 'pc', program: 5 }],
            releaseMessages: [{ kind: 'cc', controller: 30, value: 0 }],
          },
        ],
      }),
    },
    [{ id: 's1', name: 'Set', trackIds: ['t1'] }],
    {
      presetDestinations: [DEVICE],
    },
  );
const controllers = (portName) => [
  {
    id: 'controller-1',
    name: 'Sustain',
    enabled: true,
    portName,
    mappings: [{ id: 'mapping-1', action: 'transport-play-pause', trigger: 'press', binding: { messageType: 'cc', channel: 1, number: 64 }, supportsRelease: true },
      { id: 'mapping-2', action: 'song-pedal:mapping-2', trigger: 'press', name: 'Freeze', binding: { messageType: 'cc', channel: 1, number: 65 }, supportsRelease: true },
    ],
  },
];

const clickText = (text, scope) =>
  exec(
    `const b = [...(${scope}?.querySelectorAll('button') ?? [])].find((e) => e.textContent.trim() === arguments[0] && !e.disabled);
     if (!b) return false; b.click(); return true;`,
    [text],
  );
const playing = async () => (await exec(`return document.querySelector('.wt-play')?.getAttribute('aria-label');`)) === 'Пауза';
const monitorText = () => exec(`return document.querySelector('.midi-monitor-message')?.textContent ?? null;`);
const peak = (samples) => samples.reduce((m, x) => Math.max(m, Math.abs(x)), 0);
/** A pedal press and release, apart as a foot makes them. */
async function pedal() {
  peer.send(0xb0, 64, 127);
  await new Promise((r) => setTimeout(r, 80));
  peer.send(0xb0, 64, 0);
}

/**
 * The left channel of a sink's monitor with the monotonic time of each
 * chunk's arrival, so a sound's onset can be set against a MIDI arrival.
 */
function timedRecording(sink) {
  const chunks = [];
  const parec = spawn('parec', ['-d', `${sink}.monitor`, '--format=float32le', '--channels=2', `--rate=${RATE}`, '--raw', '--latency-msec=10', '--no-remap']);
  parec.stdout.on('data', (d) => chunks.push({ at: monotonicMs(), bytes: d }));
  let carry = Buffer.alloc(0);
  let scanned = 0;
  return {
    started: () => waitFor(`the ${sink} recording`, () => chunks.length > 0, 5000),
    /** When the first frame above `threshold` was recorded, or null so far. */
    firstLouderThan(threshold) {
      for (; scanned < chunks.length; scanned++) {
        const { at, bytes } = chunks[scanned];
        const all = Buffer.concat([carry, bytes]);
        const frames = Math.floor(all.length / 8);
        for (let i = 0; i < frames; i++) {
          if (Math.abs(all.readFloatLE(i * 8)) > threshold) return at - ((frames - i) / RATE) * 1000;
        }
        carry = all.subarray(frames * 8);
      }
      return null;
    },
    stop: () =>
      new Promise((done) => {
        parec.once('close', done);
        parec.kill('SIGTERM');
      }),
  };
}

let inputPort;

before(async () => {
  if (skip) return;
  writeStereoWav(join(dir, 'tone.wav'), RATE, RATE * 8, (i) => Math.sin((2 * Math.PI * 440 * i) / RATE) * 0.4);
  releaseTurn = await takeMidiTurn();
  await peer.start();
  process.env.TESSARO_MIDI_API = 'jack';
  await program.start();
  await waitFor('the page', () => exec(`return !!document.querySelector('.app-shell');`));
  const listed = await waitFor('the pedal among the inputs', async () => {
    const answer = await program.invoke('midi_list_input_ports', {});
    return answer.ok?.find?.((p) => (typeof p === 'string' ? p : p.name ?? p.portName).includes(`${CLIENT}:out`));
  });
  inputPort = typeof listed === 'string' ? listed : listed.name ?? listed.portName;
  await exec(
    `localStorage.setItem('orvenda-data-v1', arguments[0]);
     localStorage.setItem('orvenda-audio-settings-v1', arguments[1]);
     localStorage.setItem('orvenda-midi-controllers-v1', arguments[2]);
     // The page saves its own state as it unloads; this one must not.
     Storage.prototype.setItem = function () {};
     location.reload();`,
    [JSON.stringify(project(join(dir, 'tone.wav'))), JSON.stringify(STAGE_A_SETTINGS), JSON.stringify(controllers(inputPort))],
  );
  await waitFor('the console', () => exec(`return !!document.querySelector('.editor-audio-console .wt-play:not([disabled])');`), 20_000);
});

after(async () => {
  if (!skip) {
    await program.stop();
    await peer.stop().catch(() => {});
    releaseTurn?.();
  }
  rmSync(dir, { recursive: true, force: true });
});

test('with the settings console open the pedal shows in the MIDI monitor and nothing plays', { skip }, async () => {
  await waitFor('the settings button', () => clickText('Настройки', "document.querySelector('.topbar')"));
  await waitFor('the Pedals pane', () => clickText('Педали и кнопки', "document.querySelector('.settings-nav')"));
  await waitFor('the monitor', () => exec(`return !!document.querySelector('.midi-monitor');`));
  const rec = recordMonitor('stage_a', RATE, 10);
  await rec.started();
  await pedal();
  // The release is shown after the press, so the press has been handled by now.
  await waitFor('the release in the monitor', async () => (await monitorText()) === `${inputPort} — CC64 — ch 1 — value 0`);
  assert.equal(await playing(), false);
  const heard = await rec.stop();
  assert.ok(peak(heard) < 0.02, `silence expected, peak ${peak(heard)}`);
  await waitFor('Done', () => clickText('Готово', "document.querySelector('.settings-header')"));
  await waitFor('the console closed', async () => !(await exec(`return !!document.querySelector('.settings-console');`)));
});

test('CC 64 127 then 0 mapped to play/pause starts the editor’s playback, heard on the sink', { skip }, async () => {
  const rec = recordMonitor('stage_a', RATE, 10);
  await rec.started();
  await pedal();
  await waitFor('playing', playing);
  await new Promise((r) => setTimeout(r, 500));
  const heard = await rec.stop();
  assert.ok(peak(heard) > 0.2, `the tone is heard, peak ${peak(heard)}`);
  // The release fired nothing: a second press pauses.
  await pedal();
  await waitFor('paused', async () => !(await playing()));
});

test('the song’s timeline cue at 1.0 s reaches the device about a second after the song is heard', { skip }, async () => {
  await exec(`[...document.querySelectorAll('.wt-position')][0]?.click();`);
  const rec = timedRecording('stage_a');
  await rec.started();
  const from = peer.packets.length;
  const clickedAt = monotonicMs();
  assert.equal(await exec(`const e = document.querySelector('.wt-play'); if (!e || e.disabled) return false; e.click(); return true;`), true);
  await waitFor('playing', playing);
  const cue = await peer.arrival(from, 'b0 14 7f');
  const heardAt = await waitFor('the song heard', () => rec.firstLouderThan(0.05));
  await rec.stop();
  const seconds = { afterSound: (cue.at - heardAt) / 1000, afterClick: (cue.at - clickedAt) / 1000 };
  assert.ok(Math.abs(seconds.afterSound - 1) <= 0.1, `the cue arrived ${JSON.stringify(seconds)} s after play`);
  // Once, not again on a later poll.
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(peer.packets.slice(from).filter((p) => p.bytes === 'b0 14 7f').length, 1);
  await exec(`const e = document.querySelector('.wt-play'); if (e && e.getAttribute('aria-label') === 'Пауза') e.click();`);
});

test('a held song button sends its press messages, then its release messages when let go', { skip }, async () => {
  const from = peer.packets.length;
  const bytes = () => peer.packets.slice(from).map((p) => p.bytes);
  peer.send(0xb0, 65, 127);
  await waitFor('the press messages', () => bytes().length >= 2);
  assert.deepEqual(bytes(), ['b0 1e 7f', 'c0 05']);
  peer.send(0xb0, 65, 0);
  await waitFor('the release messages', () => bytes().length >= 3);
  assert.deepEqual(bytes(), ['b0 1e 7f', 'c0 05', 'b0 1e 00']);
});
