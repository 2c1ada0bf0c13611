// What the whole-program tests of group play on the stage screen share:
// a fake group server on the one origin the window may reach, two tone
// songs in one setlist on the null sink stage_a (8 s with a 2 s break
// unless a test asks for others), the page pointed at the server under a
// device name, and the group panel's buttons.
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { STAGE_A_SETTINGS, onFixedPort, projectOf, skip as noProgram, stemTrack, waitFor } from './harness.mjs';
import { stageSinkMissing, writeStereoWav } from './sound.mjs';
import { startGroupServer } from '../fakes/group_server/group_server.mjs';

const require = createRequire(new URL('../../web/package.json', import.meta.url));
export const { WebSocket, WebSocketServer } = require('ws');

export const skip = noProgram || stageSinkMissing();
export const RATE = 48000;

/** The songs' tones (Hz) by track id. */
export const TONES = { g1: 440, g2: 660 };

// A song of one block of 4/4 bars, a tone as long as the block.
const song = (dir, id, { bars, bpm, breakSec }) =>
  stemTrack(id, `Song ${id}`, join(dir, `${id}.wav`), [{ id: `${id}-a`, name: 'Part', bars, bpm, sig: [4, 4], presetId: null, overrides: {} }], {
    defaultBpm: bpm,
    breakAfterSec: breakSec,
    hz: TONES[id],
    seconds: (bars * 4 * 60) / bpm,
  });

/**
 * Starts the fake group server (the one plain-http origin the window may
 * reach; other whole-program tests take the same port, so it is waited for,
 * never shared) and the program, and gives the page the set "g1", "g2" under
 * the device name `device`. `songs`: {bars, bpm, breakSec} of both songs
 * (four bars at 120 bpm, 8 s, and a 2 s break by default). Answers what
 * closeGroupStage ends; a failed opening has closed it already.
 */
export async function openGroupStage(program, device, { bars = 4, bpm = 120, breakSec = 2 } = {}) {
  const stage = { dir: mkdtempSync(join(tmpdir(), 'tessaro-group-stage-')), server: null };
  const songs = ['g1', 'g2'].map((id) => song(stage.dir, id, { bars, bpm, breakSec }));
  for (const s of songs) writeStereoWav(join(stage.dir, `${s.id}.wav`), RATE, Math.round(RATE * s.seconds), (i) => Math.sin((2 * Math.PI * s.hz * i) / RATE) * 0.3);
  stage.server = await onFixedPort(() => startGroupServer({ WebSocketServer, port: 8787 }));
  try {
    await showSet(program, stage.server, songs, device);
  } catch (error) {
    // The port is freed on every path: the next test waits for it.
    await closeGroupStage(program, stage);
    throw error;
  }
  return stage;
}

async function showSet(program, server, songs, device) {
  await program.start();
  await openSet(program, songs.map(({ hz: _, seconds: __, ...s }) => s), STAGE_A_SETTINGS, server.origin, device);
}

/**
 * Gives a started program's page a set of these tracks, these audio
 * settings, the group server at serverUrl and a device name, and reloads it.
 */
export async function openSet(program, tracks, settings, serverUrl, device) {
  const exec = (...a) => program.exec(...a);
  await waitFor('the page', () => exec(`return !!document.querySelector('.app-shell') && !!window.__tessaroGroup;`), 60_000);
  const project = projectOf(Object.fromEntries(tracks.map((t) => [t.id, t])), [{ id: 's1', name: 'Set', trackIds: tracks.map((t) => t.id) }]);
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
    [JSON.stringify(project), JSON.stringify(settings), serverUrl, device],
  );
  await waitFor(
    'the reloaded page',
    () => exec(`return !window.__leaving && !!document.querySelector('.app-shell .topbar') && !!window.__tessaroGroup;`),
    60_000,
  );
}

/** Stops the program, then frees the port and the songs whatever failed before. */
export async function closeGroupStage(program, stage) {
  try {
    await program.stop();
  } finally {
    await stage?.server?.close();
    if (stage?.dir) rmSync(stage.dir, { recursive: true, force: true });
  }
}

/** The group panel's dialog and the page's buttons, by their text. */
export function panel(program) {
  const exec = (...a) => program.exec(...a);
  const dialog = `document.querySelector('[role="dialog"]')`;
  return {
    dialog,
    clickIn: (text, scope = 'document') =>
      exec(
        `const scope = ${scope}; const b = [...(scope?.querySelectorAll('button') ?? [])].find((e) => e.textContent.trim() === arguments[0]);
         if (!b || b.disabled) return false; b.click(); return true;`,
        [text],
      ),
    dialogText: () => exec(`return [...document.querySelectorAll('[role="dialog"]')].map((d) => d.textContent).join(' | ');`),
    textOf: (selector) => exec(`return document.querySelector(arguments[0])?.textContent ?? null;`, [selector]),
  };
}
