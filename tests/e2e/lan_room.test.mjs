// Two copies of the whole program on this machine: one opens a LAN room, the
// other finds it by its code and receives a published command with its time
// converted to its own session clock; a hostile peer that floods the room
// with its readiness is dropped without drowning the master's interface.
// Searches stay on 127.0.0.1.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createSocket } from 'node:dgram';
import { connect } from 'node:net';

import { ProgramDriver, skip, waitFor } from './harness.mjs';

process.env.TESSARO_LAN_LOOPBACK_ONLY = '1';
const master = new ProgramDriver();
const joiner = new ProgramDriver();

before(async () => {
  if (skip) return;
  await master.start();
  await joiner.start();
});

after(async () => {
  if (skip) return;
  await joiner.invoke('local_session_leave', {}).catch(() => {});
  await master.invoke('local_session_leave', {}).catch(() => {});
  await joiner.stop();
  await master.stop();
});

test('a joiner finds the room by its code and hears its commands on its own clock', { skip }, async () => {
  await joiner.execAsync(
    `const done = arguments[arguments.length - 1];
     window.__lanEvents = [];
     window.__tessaro.listen('local-session-event', (e) => window.__lanEvents.push(e.payload)).then(() => done(true));`,
  );
  const code = String(100000 + Math.floor(Math.random() * 900000));
  const hosted = await master.invoke('local_session_host', { code, name: 'Stage' });
  assert.equal(hosted.ok?.master, true, JSON.stringify(hosted));
  const joined = await joiner.invoke('local_session_join', { code, name: 'Bass', address: null });
  assert.equal(joined.ok?.connected, true, JSON.stringify(joined));
  assert.equal(joined.ok?.nativeTime, true);
  const offset = joined.ok.clockOffset;
  assert.equal(typeof offset, 'number');

  const masterNow = (await master.invoke('local_session_clock', {})).ok.nowMs;
  const executeAt = masterNow + 60_000;
  const sent = await master.invoke('local_session_send', {
    action: { type: 'transport', trackId: 'song', position: 0, playing: false, rate: 1, executeAt },
    commandId: 'e2e:1',
  });
  assert.deepEqual(sent, { ok: null });

  const command = await waitFor('the command at the joiner', () =>
    joiner.exec(`return (window.__lanEvents || []).find((e) => e.type === 'command') || null;`),
  );
  assert.equal(command.command_id, 'e2e:1');
  assert.equal(command.native_clock, true);
  assert.equal(command.operation, joined.ok.operation);
  // The offset the joiner keeps may be refined by clock samples after the join.
  assert.ok(Math.abs(command.action.executeAt - (executeAt - offset)) < 50, JSON.stringify(command));
});

// The room's TCP port, asked of its discovery answerer as a joiner asks.
function discover(code) {
  return new Promise((found, fail) => {
    const socket = createSocket('udp4');
    const timer = setTimeout(() => {
      socket.close();
      fail(new Error('no answer to the search'));
    }, 3000);
    socket.on('message', (bytes) => {
      const words = bytes.toString().trim().split(/\s+/);
      if (words.length !== 3 || words[0] !== 'TS_SESSION' || words[1] !== code) return;
      clearTimeout(timer);
      socket.close();
      found(Number(words[2]));
    });
    socket.send(`TS_DISCOVER ${code}`, 47821, '127.0.0.1');
  });
}

test('a peer that floods the room with its readiness is dropped, and the master hears a few lists', { skip }, async () => {
  await joiner.invoke('local_session_leave', {});
  await master.execAsync(
    `const done = arguments[arguments.length - 1];
     window.__masterEvents = [];
     window.__tessaro.listen('local-session-event', (e) => window.__masterEvents.push(e.payload)).then(() => done(true));`,
  );
  const code = String(100000 + Math.floor(Math.random() * 900000));
  const hosted = await master.invoke('local_session_host', { code, name: 'Stage' });
  assert.equal(hosted.ok?.master, true, JSON.stringify(hosted));
  const port = await discover(code);

  const peer = connect(port, '127.0.0.1');
  const closed = new Promise((done) => peer.on('close', done));
  peer.on('error', () => {});
  let received = '';
  const admitted = new Promise((done) =>
    peer.on('data', (bytes) => {
      received += bytes.toString();
      if (received.includes('\n')) done();
    }),
  );
  await new Promise((done) => peer.on('connect', done));
  const hello = { code, lan_protocol: 2, name: 'Flood', queue_failure_protocol: 1, start_protocol: 4, type: 'hello' };
  peer.write(`${JSON.stringify(hello)}\n`);
  await admitted;
  assert.equal(JSON.parse(received.split('\n')[0]).type, 'participants');
  const lines = [];
  for (let i = 0; i < 100_000; i += 1) lines.push(JSON.stringify({ ready: i % 2 === 0, readyFor: null, type: 'ready' }));
  peer.write(`${lines.join('\n')}\n`);
  await closed;

  // The room and the program go on.
  assert.deepEqual(await master.invoke('local_session_send', { action: 'stop', commandId: 'flood:1' }), { ok: null });
  assert.ok((await master.invoke('audio_status', {})).ok, 'audio_status answers');
  const heard = await waitFor('the stop, and the room without the flooder, at the master', () =>
    master.exec(
      `const e = (window.__masterEvents || []).filter((x) => x.operation === arguments[0]);
       const lists = e.filter((x) => x.type === 'participants');
       const alone = lists.length > 0 && lists[lists.length - 1].participants.length === 1;
       return alone && e.some((x) => x.type === 'command') ? e : null;`,
      [hosted.ok.operation],
    ),
  );
  // The room's own list, the flooder's arrival, a burst of its readiness,
  // the merged list and its leaving: tens, not a hundred thousand.
  const lists = heard.filter((e) => e.type === 'participants');
  assert.ok(lists.length <= 40, `${lists.length} participant lists`);
});
