// The whole program in an internet group over its native live socket: its
// group panel creates a room on the fake group server, the socket it opens
// speaks the native protocol with the room's master token, its clock requests
// are answered (by a server whose clock runs ahead), a second member (a plain
// WebSocket client here) joins and both appear in the panel, and a command
// the server relays reaches the page's group session on the interface's
// clock. The token never reaches the program's log. Run with
// `node --test tests/e2e/` under the test services.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';

import { ProgramDriver, skip, waitFor } from './harness.mjs';
import { startGroupServer } from '../fakes/group_server/group_server.mjs';

// The `ws` package comes with the interface's development packages.
const require = createRequire(new URL('../../web/package.json', import.meta.url));
const { WebSocket, WebSocketServer } = require('ws');

// The server's clock runs this far ahead of the machine's: a command's time
// reaches the session only through the program's clock estimate.
const SKEW_MS = 5_000;
const DEVICE = 'Сцена';
const MEMBER = 'Бас';

const program = new ProgramDriver();
let server = null;
let member = null;

// The one plain-http group server origin the window may reach; other
// whole-program tests take the same port, so it is waited for, never shared.
async function startOnFixedPort() {
  for (const end = Date.now() + 120_000; ; ) {
    try {
      return await startGroupServer({ WebSocketServer, port: 8787, skew: SKEW_MS });
    } catch (error) {
      if (error.code !== 'EADDRINUSE' || Date.now() > end) throw error;
      await new Promise((again) => setTimeout(again, 500));
    }
  }
}

before(async () => {
  if (skip) return;
  server = await startOnFixedPort();
  await program.start();
});

// Every step runs whatever failed before it: the port is freed on every path.
after(async () => {
  try {
    member?.terminate();
    await program.stop();
  } finally {
    await server?.close();
  }
});

const dialog = `document.querySelector('[role="dialog"]')`;
const clickIn = (text, scope = 'document') =>
  program.exec(
    `const scope = ${scope}; const b = [...(scope?.querySelectorAll('button') ?? [])].find((e) => e.textContent.trim() === arguments[0]);
     if (!b || b.disabled) return false; b.click(); return true;`,
    [text],
  );
const dialogText = () => program.exec(`return [...document.querySelectorAll('[role="dialog"]')].map((d) => d.textContent).join(' | ');`);
const memberLines = () => program.exec(`return [...document.querySelectorAll('.group-members li')].map((li) => li.textContent.trim());`);
const logText = () => {
  const log = join(program.dataHome, 'data', 'com.valdexo.tessaro', 'logs', 'tessaro.log');
  return existsSync(log) ? readFileSync(log, 'utf8') : '';
};

// Points the driven window's group session at the fake and loads the page again.
async function pointAtFake() {
  await waitFor('the page', () => program.exec(`return !!window.__tessaroGroup;`), 60_000);
  await program.exec(
    `window.__tessaroGroup.pointAt(arguments[0]);
     localStorage.setItem('tessaro:group-device-name', arguments[1]);
     window.__leaving = true;
     location.reload();`,
    [server.origin, DEVICE],
  );
  await waitFor(
    'the reloaded page',
    () => program.exec(`return !window.__leaving && !!document.querySelector('.app-shell .topbar') && !!window.__tessaroGroup;`),
    60_000,
  );
}

test('a room made from the group panel runs over the native live socket', { skip }, async () => {
  await pointAtFake();
  await waitFor('the group panel', () => clickIn('Группа', "document.querySelector('.topbar')"));
  assert.equal(await program.chooseGroupChannel('Интернет'), true);
  assert.equal(await clickIn('Создать группу', dialog), true);
  await waitFor('the room', async () => (await dialogText()).includes('Группа создана'), 30_000).catch(async (e) =>
    assert.fail(`${e.message}: ${await dialogText()}\n${JSON.stringify(server.frames)}`),
  );

  // One room, created without a code; the program's socket joined it as
  // the native client, master by the room's own token.
  assert.equal(server.rooms.size, 1);
  const [room] = server.rooms.values();
  const created = server.frames.filter((f) => f.dir === 'http' && f.message.path === '/live-sessions');
  assert.equal(created.length, 1);
  assert.equal(created[0].message.body.code, undefined);
  const upgrades = () => server.frames.filter((f) => f.dir === 'http' && f.message.query);
  assert.equal(upgrades().length, 1);
  assert.deepEqual(upgrades()[0].message.query, {
    code: room.code,
    name: DEVICE,
    start_protocol: '4',
    queue_failure_protocol: '1',
    master_token: room.token,
  });
  const [programId] = room.members.keys();
  const welcome = server.sent('welcome')[0];
  assert.equal(welcome.master, true);
  assert.equal(welcome.native_start_protocol, 4);
  assert.match((await dialogText()).replace(/\s+/g, ' '), new RegExp(`${room.code.slice(0, 3)} ${room.code.slice(3)}`));

  // The clock: three requests at first, each answered on the server's clock.
  await waitFor('three clock requests answered', () => server.sent('clock').length >= 3, 20_000);
  const asked = server.frames.filter((f) => f.dir === 'in' && f.message?.type === 'clock');
  assert.ok(asked.every((f) => f.participant === programId && typeof f.message.sent_at === 'number'));
  for (const reply of server.sent('clock').slice(0, 3)) {
    assert.ok(asked.some((f) => f.message.sent_at === reply.sent_at));
    assert.equal(reply.participant_id, programId);
  }

  // A second member without the token joins; the panel lists both.
  member = new WebSocket(`ws://127.0.0.1:${server.port}/live-sessions/ws?${new URLSearchParams({ code: room.code, name: MEMBER, start_protocol: '2' })}`);
  const memberGot = [];
  member.on('message', (data) => memberGot.push(JSON.parse(data.toString('utf8'))));
  await waitFor('the member welcomed', () => memberGot.find((m) => m.type === 'welcome'));
  assert.equal(memberGot.find((m) => m.type === 'welcome').master, false);
  const lines = await waitFor('both members in the panel', async () => {
    const now = await memberLines();
    return now.length === 2 ? now : null;
  }).catch(async (e) => assert.fail(`${e.message}: ${JSON.stringify(await memberLines())}`));
  assert.match(lines[0], new RegExp(`^${DEVICE} ведущее — интернет$`));
  assert.match(lines[1], new RegExp(`^${MEMBER} .+ — интернет$`));

  // A command relayed by the server reaches the page's session, its time
  // moved from the server's clock to the interface's.
  const sentLocal = Date.now();
  const action = { type: 'transport', trackId: 'song-1', position: 12.5, playing: false, rate: 1, executeAt: sentLocal + SKEW_MS + 4_000 };
  server.inject(room.code, { type: 'command', action, command_id: 'remote:1' });
  const transport = await waitFor('the command in the session', () =>
    program.exec(`return window.__tessaroGroup.session().transport;`),
  );
  assert.deepEqual({ ...transport, executeAt: undefined }, { ...action, executeAt: undefined });
  // The clock estimate is good to a round trip on a loaded machine; an
  // unconverted time would be off by the whole skew.
  assert.ok(Math.abs(transport.executeAt - (sentLocal + 4_000)) < 1_500, `executeAt ${transport.executeAt - sentLocal} ms after sending`);
  assert.ok(memberGot.some((m) => m.type === 'command' && m.command_id === 'remote:1'));

  // The token went only to the program: in the creation reply and its own
  // socket's address, never to the member nor into the log.
  assert.ok(!JSON.stringify(memberGot).includes(room.token));
  assert.ok(!server.frames.some((f) => f.dir !== 'http' && JSON.stringify(f).includes(room.token)));
  assert.ok(!upgrades().slice(1).some((f) => JSON.stringify(f).includes(room.token)));
  const log = logText();
  assert.notEqual(log, '');
  assert.ok(!log.includes(room.token), 'the master token is in the log');
});
