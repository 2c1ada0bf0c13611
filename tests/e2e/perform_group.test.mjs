// The whole program as the master of an internet group, on the stage
// screen: its group panel creates a room on the fake group server, the
// Perform view announces its song with the group plan, and its play goes
// out as one command 650 ms ahead that comes back through the room and
// starts the program's own engine at that moment. Run with
// `node --test tests/e2e/` under the test services (null sink stage_a).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { onFixedPort, ProgramDriver, skip as noProgram, waitFor } from './harness.mjs';
import { writeStereoWav } from './sound.mjs';
import { startGroupServer } from '../fakes/group_server/group_server.mjs';

const require = createRequire(new URL('../../web/package.json', import.meta.url));
const { WebSocketServer } = require('ws');

function sinks() {
  try {
    return execFileSync('pactl', ['list', 'short', 'sinks'], { encoding: 'utf8' }).split('\n').map((l) => l.split('\t')[1]);
  } catch {
    return [];
  }
}

const skip = noProgram || (!sinks().includes('stage_a') && 'no test sound server with stage_a (scripts/test-services)');
const RATE = 48000;
const DEVICE = 'Сцена';
const program = new ProgramDriver();
const exec = (...a) => program.exec(...a);
let server = null;
let dir = null;

// The one plain-http group server origin the window may reach; other
// whole-program tests take the same port, so it is waited for, never shared.
const startOnFixedPort = () => onFixedPort(() => startGroupServer({ WebSocketServer, port: 8787 }));

// Two 8 s songs of one block (four bars of 4/4 at 120 bpm), each a tone.
const song = (id, hz) => ({
  id,
  title: `Song ${id}`,
  hasBacking: true,
  defaultBpm: 120,
  defaultSig: [4, 4],
  playbackRate: 1,
  breakAfterSec: 2,
  audioStems: [{ id: `${id}-st`, name: 'Tone', fileName: `${id}.wav`, path: join(dir, `${id}.wav`), enabled: true, volume: 1, offsetMs: 0, outputId: 'output-1' }],
  audioPath: join(dir, `${id}.wav`),
  audioName: `${id}.wav`,
  blocks: [{ id: `${id}-a`, name: 'Part', bars: 4, bpm: 120, sig: [4, 4], presetId: null, overrides: {} }],
  hz,
});

before(async () => {
  if (skip) return;
  dir = mkdtempSync(join(tmpdir(), 'tessaro-perform-group-'));
  const songs = [song('g1', 440), song('g2', 660)];
  for (const s of songs) writeStereoWav(join(dir, `${s.id}.wav`), RATE, RATE * 8, (i) => Math.sin((2 * Math.PI * s.hz * i) / RATE) * 0.3);
  server = await startOnFixedPort();
  await program.start();
  await waitFor('the page', () => exec(`return !!document.querySelector('.app-shell') && !!window.__tessaroGroup;`), 60_000);
  const project = {
    schemaVersion: 3,
    tracks: Object.fromEntries(songs.map(({ hz: _, ...s }) => [s.id, s])),
    setlists: [{ id: 's1', name: 'Set', trackIds: songs.map((s) => s.id) }],
    presetDestinations: [],
    presetGroups: [],
    presets: [],
    effectGroups: [],
    effects: [],
  };
  const audioSettings = {
    outputs: [{ id: 'output-1', name: 'Hall', device: 'stage_a', mode: 'stereo', channels: [0, 1] }],
    metroOutputId: 'output-1',
    defaultStemOutputId: 'output-1',
    outputMode: 'direct',
  };
  await exec(
    `localStorage.setItem('orvenda-data-v1', arguments[0]);
     localStorage.setItem('orvenda-audio-settings-v1', arguments[1]);
     localStorage.setItem('orvenda-performance-metro-v1', 'off');
     localStorage.setItem('tessaro:group-device-name', arguments[3]);
     window.__tessaroGroup.pointAt(arguments[2]);
     // The page leaving must not store its own project over this one.
     Storage.prototype.setItem = function () {};
     window.__leaving = true;
     location.reload();`,
    [JSON.stringify(project), JSON.stringify(audioSettings), server.origin, DEVICE],
  );
  await waitFor(
    'the reloaded page',
    () => exec(`return !window.__leaving && !!document.querySelector('.app-shell .topbar') && !!window.__tessaroGroup;`),
    60_000,
  );
});

// Every step runs whatever failed before it: the port is freed on every path.
after(async () => {
  try {
    await program.stop();
  } finally {
    await server?.close();
    if (dir) rmSync(dir, { recursive: true, force: true });
  }
});

const dialog = `document.querySelector('[role="dialog"]')`;
const clickIn = (text, scope = 'document') =>
  exec(
    `const scope = ${scope}; const b = [...(scope?.querySelectorAll('button') ?? [])].find((e) => e.textContent.trim() === arguments[0]);
     if (!b || b.disabled) return false; b.click(); return true;`,
    [text],
  );
const dialogText = () => exec(`return [...document.querySelectorAll('[role="dialog"]')].map((d) => d.textContent).join(' | ');`);
const commands = () => server.received('command').map((m) => m.action);
const textOf = (selector) => exec(`return document.querySelector(arguments[0])?.textContent ?? null;`, [selector]);
const diagnose = async () => `status: ${await textOf('.pf-timer .rem-k')}; commands: ${JSON.stringify(commands())}`;

test('the master plays a song of its setlist with the group: announced with the plan, started at the announced moment', { skip }, async () => {
  await waitFor('the group panel', () => clickIn('Группа', "document.querySelector('.topbar')"), 30_000);
  await exec(
    `const d = ${dialog};
     d.querySelector('details').open = true;
     [...d.querySelectorAll('label')].find((l) => l.textContent.trim() === 'Интернет').querySelector('input').click();`,
  );
  assert.equal(await clickIn('Создать группу', dialog), true);
  await waitFor('the room', async () => (await dialogText()).includes('Группа создана'), 30_000).catch(async (e) =>
    assert.fail(`${e.message}: ${await dialogText()}`),
  );
  await waitFor('the clock agreed', () => server.sent('clock').length >= 3, 20_000);
  assert.equal(await clickIn('Закрыть', dialog), true);

  await waitFor('the Perform button', () => clickIn('Концерт'), 20_000).catch(async (e) =>
    assert.fail(`${e.message}: ${JSON.stringify(await exec(`return [...document.querySelectorAll('button')].map((b) => b.textContent.trim() + (b.disabled ? ' (disabled)' : ''));`))}`),
  );
  await waitFor('the stage screen', () => exec(`return !!document.querySelector('.perform');`));

  // Once its first song is ready the master tells the group where it stands, with the plan of the whole set.
  const announced = await waitFor('the announcement', () => commands().find((a) => a?.type === 'transport'), 30_000).catch(async (e) =>
    assert.fail(`${e.message}: ${await diagnose()}`),
  );
  assert.equal(announced.trackId, 'g1');
  assert.equal(announced.entryIndex, 0);
  assert.equal(announced.playing, false);
  assert.deepEqual(
    announced.queue.entries.map((e) => [e.trackId, e.durationSeconds, e.startSeconds, e.rate, e.breakAfterSec]),
    [
      ['g1', 8, 0, 1, 2],
      ['g2', 8, 0, 1, 2],
    ],
  );
  assert.equal(announced.queue.autoAdvance, true);

  // Its own song is prepared for the group before the play goes out.
  await waitFor('the song prepared', async () => (await program.invoke('audio_status', {}))?.ok?.setlist_plan_id === announced.queue.id, 30_000).catch(
    async (e) => assert.fail(`${e.message}: ${await diagnose()} ${JSON.stringify(await program.invoke('audio_status', {}))}`),
  );

  const before = Date.now();
  assert.equal(await exec(`const b = document.querySelector('.play-btn'); if (!b || b.disabled) return false; b.click(); return true;`), true);
  const play = await waitFor('the play', () => commands().find((a) => a?.type === 'transport' && a.playing === true), 15_000).catch(async (e) =>
    assert.fail(`${e.message}: ${await diagnose()}`),
  );
  assert.equal(play.trackId, 'g1');
  assert.equal(play.queue.id, announced.queue.id);
  // The moment lies 650 ms after the press, give or take the clock estimate on a loaded machine.
  assert.ok(play.executeAt >= before + 650 - 500 && play.executeAt <= Date.now() + 650 + 500, `executeAt ${play.executeAt - before} ms after the press`);

  // The command came back through the room and the engine starts at that moment, from the start of the song.
  const started = await waitFor(
    'the engine playing',
    async () => {
      const status = (await program.invoke('audio_status', {}))?.ok;
      return status?.playing && status.position > 0.2 ? { status, at: Date.now() } : null;
    },
    20_000,
  ).catch(async (e) => assert.fail(`${e.message}: ${await diagnose()} ${JSON.stringify(await program.invoke('audio_status', {}))}`));
  assert.equal(started.status.track_id, 'g1');
  // Not before the announced moment: 0.2 s of song can only have played after it.
  assert.ok(started.at >= play.executeAt, `playing ${started.at - play.executeAt} ms after executeAt`);
  await waitFor('the screen playing', () => exec(`return !!document.querySelector('.play-btn.playing');`), 10_000);
  const later = await waitFor(
    'the position advancing',
    async () => {
      const status = (await program.invoke('audio_status', {}))?.ok;
      return status && status.position > started.status.position + 0.5 ? status : null;
    },
    10_000,
  );
  assert.equal(later.track_id, 'g1');
});
