// The whole program as the master of an internet group, on the stage
// screen: its group panel creates a room on the fake group server, the
// Perform view announces its song with the group plan, and its play goes
// out as one command 650 ms ahead that comes back through the room and
// starts the program's own engine at that moment. Run with
// `node --test tests/e2e/` under the test services (null sink stage_a).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { ProgramDriver, waitFor } from './harness.mjs';
import { closeGroupStage, openGroupStage, panel, skip } from './group_stage.mjs';

const program = new ProgramDriver();
const exec = (...a) => program.exec(...a);
const { dialog, clickIn, dialogText, textOf } = panel(program);
let stage = null;
let server = null;

before(async () => {
  if (skip) return;
  stage = await openGroupStage(program, 'Сцена');
  server = stage.server;
});

after(() => (skip ? undefined : closeGroupStage(program, stage)));

const commands = () => server.received('command').map((m) => m.action);
const diagnose = async () => `status: ${await textOf('.pf-timer .rem-k')}; commands: ${JSON.stringify(commands())}`;

test('the master plays a song of its setlist with the group: announced with the plan, started at the announced moment', { skip }, async () => {
  await waitFor('the group panel', () => clickIn('Группа', "document.querySelector('.topbar')"), 30_000);
  // The internet alone: with a LAN room as well the play would go out as a
  // coordinated start of both channels, not as the one command followed here.
  assert.equal(await program.chooseGroupChannel('Интернет'), true);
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
