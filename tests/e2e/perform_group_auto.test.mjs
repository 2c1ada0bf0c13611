// The whole program as the master of a group on both channels, as the group
// panel makes it by default ("auto": an internet room on the fake group
// server and a LAN room under the same code), on the stage screen: its play
// of a two-song set goes out as a coordinated start of both channels, the
// set runs under the group's confirmation, and the engine moves to the
// second song by itself at its planned moment once both channels permit the
// transition. Heard on the null sink stage_a. Run with
// `node --test tests/e2e/` under the test services.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { ProgramDriver, waitFor } from './harness.mjs';
import { RATE, TONES, closeGroupStage, openGroupStage, panel, skip } from './group_stage.mjs';
import { recordMonitor, toneLevel } from './sound.mjs';

const program = new ProgramDriver();
const exec = (...a) => program.exec(...a);
const { dialog, clickIn, dialogText, textOf } = panel(program);
// Two 3 s songs (two bars of 4/4 at 160 bpm) with a 1 s break after each.
const SONG_MS = 3000;
const BREAK_MS = 1000;
// What the stage screen shows when the group stops its automatic transitions.
const ABORTS = ['Нет подтверждения готовности всей группы к следующей песне', 'Автоматические переходы группы отменены'];
let stage = null;
let server = null;

before(async () => {
  if (skip) return;
  stage = await openGroupStage(program, 'Сцена', { bars: 2, bpm: 160, breakSec: BREAK_MS / 1000 });
  server = stage.server;
});

after(() => (skip ? undefined : closeGroupStage(program, stage)));

const status = async () => (await program.invoke('audio_status', {}))?.ok ?? null;
const stageText = () => exec(`return document.querySelector('.perform')?.textContent ?? '';`);
const diagnose = async () =>
  `status: ${JSON.stringify(await status())}; stage: ${await textOf('.pf-timer .rem-k')}; ` +
  `server: ${JSON.stringify(server.frames.filter((f) => f.dir !== 'http' && !['clock', 'participants'].includes(f.message?.type)).map((f) => [f.dir, f.message?.type, f.message?.transition ?? f.message?.entryIndex]))}`;

// Where a tone sounds in a recording, in 10 ms windows: the first and last
// window it was heard in, and how many.
const WINDOW = RATE / 100;
function heardSpan(samples, hz) {
  const on = [];
  for (let i = 0; i + WINDOW <= samples.length; i += WINDOW) if (toneLevel(samples, RATE, i, i + WINDOW, hz) > 0.1) on.push(i);
  return on.length === 0 ? null : { start: on[0] / RATE, end: (on.at(-1) + WINDOW) / RATE, heard: (on.length * WINDOW) / RATE };
}

test('the master of an "auto" group plays its set: the engine moves to the second song at its planned moment', { skip }, async (t) => {
  await waitFor('the group panel', () => clickIn('Группа', "document.querySelector('.topbar')"), 30_000);
  // Both channels are the panel's own choice: nothing is picked.
  assert.equal(
    await exec(
      `const d = ${dialog};
       return [...d.querySelectorAll('label')].find((l) => l.textContent.trim() === 'Авто')?.querySelector('input')?.checked ?? null;`,
    ),
    true,
  );
  assert.equal(await clickIn('Создать группу', dialog), true);
  await waitFor('the room on both channels', async () => {
    const channels = await exec(`return window.__tessaroGroup.session().channels;`);
    return channels.local && channels.server;
  }, 30_000).catch(async (e) => assert.fail(`${e.message}: ${await dialogText()}`));
  assert.match(await dialogText(), /Группа создана/);
  assert.equal(await textOf('[role="dialog"] .group-channels'), 'Локальная сеть · Интернет');
  await waitFor('the master on both channels', async () =>
    (await exec(`return [...document.querySelectorAll('[role="dialog"] .group-members li')].map((li) => li.textContent.trim());`)).join('|') ===
    'Сцена ведущее — локально + интернет',
  ).catch(async (e) => assert.fail(`${e.message}: ${await dialogText()}`));
  // The LAN room took the internet room's code.
  const [room] = server.rooms.values();
  assert.equal(await exec(`return window.__tessaroGroup.session().lan.state.code;`), room.code);
  await waitFor('the clock agreed', () => server.sent('clock').length >= 3, 20_000);
  assert.equal(await clickIn('Закрыть', dialog), true);

  await waitFor('the Perform button', () => clickIn('Концерт'), 20_000);
  await waitFor('the stage screen', () => exec(`return !!document.querySelector('.perform');`));
  const announced = await waitFor(
    'the announcement',
    () => server.received('command').map((m) => m.action).find((a) => a?.type === 'transport' && a.playing === false && a.queue),
    30_000,
  ).catch(async (e) => assert.fail(`${e.message}: ${await diagnose()}`));
  assert.equal(announced.queue.autoAdvance, true);
  assert.deepEqual(
    announced.queue.entries.map((e) => [e.trackId, e.durationSeconds, e.breakAfterSec]),
    [
      ['g1', SONG_MS / 1000, BREAK_MS / 1000],
      ['g2', SONG_MS / 1000, BREAK_MS / 1000],
    ],
  );
  await waitFor('the song prepared', async () => (await status())?.setlist_plan_id === announced.queue.id, 30_000).catch(async (e) =>
    assert.fail(`${e.message}: ${await diagnose()}`),
  );

  const recording = recordMonitor('stage_a', RATE, 100);
  let heard = null;
  try {
    await recording.started();
    assert.equal(await exec(`const b = document.querySelector('.play-btn'); if (!b || b.disabled) return false; b.click(); return true;`), true);

    // A coordinated start of both channels, released as one command that the set runs under confirmation.
    const released = await waitFor(
      'the released start',
      () => server.sent('command').find((m) => m.action?.playing === true && m.action.confirmationRequired === true),
      20_000,
    ).catch(async (e) => assert.fail(`${e.message}: ${await diagnose()}`));
    const runId = released.command_id;
    assert.deepEqual(
      server.received().filter((m) => m.command_id === runId).map((m) => m.type).slice(0, 3),
      ['prepare_start', 'commit_start', 'release_start'],
    );
    assert.equal(released.action.trackId, 'g1');
    assert.equal(released.action.entryIndex, 0);
    // The server's clock is this machine's: the second song is planned after the first and its break.
    const planned = released.action.executeAt + SONG_MS + BREAK_MS;

    // Polls the engine; a set-list error or an abort ends the test at once with what it says.
    const watch = async () => {
      const s = await status();
      if (s?.setlist_error) assert.fail(`set-list error "${s.setlist_error}": ${await diagnose()}`);
      const text = await stageText();
      const abort = ABORTS.find((a) => text.includes(a));
      if (abort) assert.fail(`the stage screen says "${abort}": ${await diagnose()}`);
      return s;
    };
    const firstSong = await waitFor('the first song playing', async () => {
      const asked = Date.now();
      const s = await watch();
      const answered = Date.now();
      return s?.playing && s.track_id === 'g1' ? { s, earliest: asked - s.position * 1000, latest: answered - s.position * 1000 } : null;
    }, 20_000).catch(async (e) => assert.fail(`${e.message}: ${await diagnose()}`));
    t.diagnostic(`first song started ${(firstSong.earliest - released.action.executeAt).toFixed(0)}..${(firstSong.latest - released.action.executeAt).toFixed(0)} ms after its planned moment, position ${firstSong.s.position}`);
    // When the engine started the second song, from its position: the
    // status was read between `asked` and `answered`.
    const second = await waitFor('the second song playing', async () => {
      const asked = Date.now();
      const s = await watch();
      const answered = Date.now();
      return s?.playing && s.track_id === 'g2' && s.position > 0.3 ? { s, earliest: asked - s.position * 1000, latest: answered - s.position * 1000 } : null;
    }, 30_000).catch(async (e) => assert.fail(`${e.message}: ${await diagnose()}`));
    assert.equal(second.s.setlist_index, 1);
    t.diagnostic(`second song started ${(second.earliest - planned).toFixed(0)}..${(second.latest - planned).toFixed(0)} ms after its planned moment`);
    // Early by a break or late by a missed permit is seconds off; the engine's own start keeps to a few milliseconds.
    assert.ok(second.latest >= planned - 250 && second.earliest <= planned + 250, `second song started ${(second.earliest - planned).toFixed(0)}..${(second.latest - planned).toFixed(0)} ms after its planned moment`);

    // The group server's own permit for the second entry, from the master's readiness report.
    const reports = server.received('transition_ready').filter((m) => m.runId === runId);
    assert.ok(reports.some((m) => m.entryIndex === 1), `readiness reports: ${JSON.stringify(reports)}`);
    const permits = server.sent('start_confirmed').filter((m) => m.runId === runId && m.transition);
    assert.ok(permits.length > 0, await diagnose());
    assert.equal(permits[0].transition.entryIndex, 1);
    assert.equal(permits[0].transition.entryId, announced.queue.entries[1].entryId);
    assert.ok(Math.abs(permits[0].transition.executeAt - planned) < 1, `permit ${permits[0].transition.executeAt - planned} ms off the plan`);

    await waitFor('the end of the set', async () => {
      const s = await watch();
      return s && !s.playing && s.track_id === 'g2';
    }, 20_000).catch(async (e) => assert.fail(`${e.message}: ${await diagnose()}`));
    assert.equal(server.sent('queue_aborted').length, 0);
    assert.deepEqual(server.received('queue_failure'), []);
  } finally {
    heard = await recording.stop();
  }

  // Both tones heard, with the set's break between them as heard. The first
  // song is started by the group layer and the second by the set-list
  // runner: each early by the device's latency of its own moment, which
  // swings by hundreds of milliseconds while the sound server settles after
  // the stream opens. Taken from an earlier reading, the break came out
  // that much long or short.
  const first = heardSpan(heard, TONES.g1);
  const next = heardSpan(heard, TONES.g2);
  t.diagnostic(`heard: ${JSON.stringify({ first, next })}`);
  assert.ok(first && first.heard > 2, `the first song heard: ${JSON.stringify(first)}`);
  assert.ok(next && next.heard > 2, `the second song heard: ${JSON.stringify(next)}`);
  const breakHeard = next.start - first.end;
  assert.ok(Math.abs(breakHeard - BREAK_MS / 1000) <= 0.05, `a break of ${breakHeard.toFixed(2)} s heard: ${JSON.stringify({ first, next })}`);
});
