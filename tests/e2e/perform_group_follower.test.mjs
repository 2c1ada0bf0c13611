// The whole program as a follower of an internet group, on the stage screen:
// a plain socket plays the master of a room on the fake group server, the
// program joins that room by its code from the group panel, prepares the
// announced song in the Perform view and reports itself ready; the master's
// play with a moment ahead on the server clock starts the program's engine
// at that moment from the master's position, and the master's stop stops it.
// Run with `node --test tests/e2e/` under the test services (null sink stage_a).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes, randomInt } from 'node:crypto';

import { ProgramDriver, waitFor } from './harness.mjs';
import { closeGroupStage, openGroupStage, panel, skip, WebSocket } from './group_stage.mjs';

const program = new ProgramDriver();
const exec = (...a) => program.exec(...a);
const { dialog, clickIn, dialogText, textOf } = panel(program);
let stage = null;
let server = null;
let master = null;
const DEVICE = 'Бас';

// The plan the master's own program announces for this set: both songs, whole, one after another.
const plan = {
  version: 1,
  id: `plan-${randomBytes(6).toString('hex')}`,
  autoAdvance: true,
  entries: [
    { entryId: 'e0', trackId: 'g1', durationSeconds: 8, startSeconds: 0, rate: 1, breakAfterSec: 2 },
    { entryId: 'e1', trackId: 'g2', durationSeconds: 8, startSeconds: 0, rate: 1, breakAfterSec: 2 },
  ],
};

// The master: one plain socket in the room with the room's master token,
// sending transport commands as the session client does (executeAt on the server clock).
function openMaster(code, token) {
  const url = `${server.origin.replace(/^http/, 'ws')}/live-sessions/ws?code=${code}&start_protocol=2&name=${encodeURIComponent('Ведущий')}&master_token=${token}`;
  const socket = new WebSocket(url);
  const inbox = [];
  socket.on('message', (data) => {
    try {
      inbox.push(JSON.parse(data.toString('utf8')));
    } catch {
      // Only JSON is spoken in the room.
    }
  });
  let counter = 0;
  const prefix = `test-master-${randomBytes(4).toString('hex')}`;
  return {
    socket,
    inbox,
    opened: new Promise((ok, fail) => {
      socket.once('open', ok);
      socket.once('error', fail);
    }),
    send(action) {
      counter += 1;
      socket.send(JSON.stringify({ type: 'command', action, command_id: `${prefix}:${counter}` }));
    },
    close() {
      socket.terminate();
    },
  };
}

before(async () => {
  if (skip) return;
  stage = await openGroupStage(program, DEVICE);
  server = stage.server;
});

// The master's socket goes first; the program, the port and the songs then go whatever failed.
after(async () => {
  if (skip) return;
  master?.close();
  await closeGroupStage(program, stage);
});

const status = async () => (await program.invoke('audio_status', {}))?.ok ?? null;
const followers = (code) => server.members(code).filter((m) => !m.master);
const diagnose = async (code) =>
  `screen: ${await textOf('.pf-timer .rem-k')}; members: ${JSON.stringify(server.members(code))}; engine: ${JSON.stringify(await status())}`;

test('a follower joins by code, gets ready for the announced song and plays it from the master position at the master moment, then stops with it', { skip }, async () => {
  const code = String(randomInt(0, 1_000_000)).padStart(6, '0');
  const token = randomBytes(24).toString('hex');
  server.createRoom(code, token);
  master = openMaster(code, token);
  await master.opened;

  await waitFor('the group panel', () => clickIn('Группа', "document.querySelector('.topbar')"), 30_000);
  assert.equal(await program.chooseGroupChannel('Интернет'), true);
  assert.equal(await clickIn('Присоединиться', dialog), true);
  // The field shows the code in two groups of three digits.
  const typed = await program.fill(`return [...${dialog}.querySelectorAll('label')].find((l) => l.textContent.includes('Код группы')).querySelector('input');`, code);
  assert.equal(typed.replace(/\D/g, ''), code);
  await waitFor('the connect button', () => clickIn('Подключиться', dialog), 10_000).catch(async (e) => assert.fail(`${e.message}: ${await dialogText()}`));
  await waitFor('the follower in the room', async () => (await dialogText()).includes('Ведущее устройство: Ведущий') && followers(code).length > 0, 30_000).catch(
    async (e) => assert.fail(`${e.message}: ${await dialogText()} ${JSON.stringify(server.members(code))}`),
  );
  const joined = followers(code).find((m) => m.name === DEVICE);
  assert.ok(joined, `the program joined under its device name: ${JSON.stringify(server.members(code))}`);
  await waitFor('the clock agreed', () => server.sent('clock').filter((m) => m.participant_id === joined.id).length >= 3, 20_000);

  // The master stands at the start of its first song, not playing.
  master.send({ type: 'transport', trackId: 'g1', position: 0, playing: false, rate: 1, executeAt: server.now(), queue: plan, entryIndex: 0 });
  assert.equal(await clickIn('Закрыть', dialog), true);
  await waitFor('the Perform button', () => clickIn('Концерт'), 20_000);
  await waitFor('the stage screen', () => exec(`return !!document.querySelector('.perform');`));

  // Prepared natively for the group plan, the follower reports itself ready for its entry.
  const ready = await waitFor(
    'the follower ready',
    () => server.members(code).find((m) => m.id === joined.id && m.ready && m.readyFor?.planId === plan.id && m.readyFor?.entryId === 'e0'),
    60_000,
  ).catch(async (e) => assert.fail(`${e.message}: ${await diagnose(code)}`));
  assert.equal(ready.readyFor.queuePrepared, true);
  const prepared = await status();
  assert.equal(prepared?.setlist_plan_id, plan.id, JSON.stringify(prepared));
  assert.equal(prepared.playing, false);

  // Play from 1.0 s, a generous moment ahead on the server clock.
  const executeAt = server.now() + 2_000;
  master.send({ type: 'transport', trackId: 'g1', position: 1, playing: true, rate: 1, executeAt, queue: plan, entryIndex: 0 });
  const polls = [];
  const started = await waitFor(
    'the engine playing',
    async () => {
      const s = await status();
      const at = server.now();
      polls.push({ at: at - executeAt, playing: s?.playing, position: s?.position });
      return s?.playing && s.position > 1.0 ? { s, at } : null;
    },
    20_000,
  ).catch(async (e) => assert.fail(`${e.message}: ${await diagnose(code)} polls: ${JSON.stringify(polls.slice(-10))}`));
  assert.equal(started.s.track_id, 'g1');
  // Nothing heard before the moment. The engine begins earlier by its output
  // latency (a settling sound server on a loaded machine may say 100 ms or
  // more), but what it renders then is the lead-in: the song's heard position
  // stays where it starts until the moment.
  const early = polls.filter((p) => p.at < -50 && p.playing && p.position > 1.01);
  assert.deepEqual(early, [], 'playing before the announced moment');
  // From the master's position: where the master is now, give or take a loaded machine.
  const expected = 1 + (started.at - executeAt) / 1000;
  assert.ok(Math.abs(started.s.position - expected) < 0.5, `position ${started.s.position} where the master is at ${expected}`);
  await waitFor('the screen playing', () => exec(`return !!document.querySelector('.play-btn.playing');`), 10_000);
  const later = await waitFor(
    'the position advancing',
    async () => {
      const s = await status();
      return s && s.position > started.s.position + 0.5 ? s : null;
    },
    10_000,
  );
  assert.equal(later.track_id, 'g1');
  assert.equal(later.playing, true);

  // The master stops where it is: the follower's engine stops too.
  const stopAt = server.now();
  master.send({ type: 'transport', trackId: 'g1', position: 1 + (stopAt - executeAt) / 1000, playing: false, rate: 1, executeAt: stopAt, queue: plan, entryIndex: 0 });
  await waitFor('the engine stopped', async () => (await status())?.playing === false, 15_000).catch(async (e) => assert.fail(`${e.message}: ${await diagnose(code)}`));
  await waitFor('the screen stopped', () => exec(`return !document.querySelector('.play-btn.playing');`), 10_000);
  const stopped = await status();
  assert.equal(stopped.playing, false);
});
