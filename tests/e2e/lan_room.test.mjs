// Two copies of the whole program on this machine: one opens a LAN room, the
// other finds it by its code and receives a published command with its time
// converted to its own session clock. Searches stay on 127.0.0.1.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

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
