// The companion host's pedalboard bank as the real program drives it through
// its page's bridge, against a fake host on 127.0.0.1:47621 that records the
// request lines: a bank load carries its key and resident slots, a slot
// press checks the host's bank with "status" before "activateBankSlot", a
// refused activation comes back as refused, and a host that restarted (a new
// instance) is asked for the bank again. Run with `node --test tests/e2e/`
// under a display.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { FakeCompanionHost } from './companion_host.mjs';
import { ProgramDriver, skip, waitFor } from './harness.mjs';

const program = new ProgramDriver();

// What the fake host is at this moment; the tests change it between steps.
const hostState = { instanceId: 'host-1', bankId: '', activated: true };
const slots = [
  { slot: 0, targetId: 'rig-a', program: 3, ccs: [{ cc: 7, value: 100 }] },
  { slot: 1, targetId: 'rig-a', program: 9, ccs: [] },
];
function answer(request) {
  const base = { ok: true, protocolVersion: 2, instanceId: hostState.instanceId, ready: true };
  switch (request.command) {
    case 'status':
      return { ...base, bankReady: hostState.bankId !== '', bankId: hostState.bankId };
    case 'loadBank':
      hostState.bankId = request.bankId;
      return {
        ...base,
        bankReady: true,
        bankId: request.bankId,
        bankSlots: request.slots.map((s) => ({ slot: s.slot, ready: true, targetId: s.targetId, program: s.program })),
      };
    case 'activateBankSlot':
      return { ...base, bankReady: true, bankId: hostState.bankId, activated: hostState.activated, activeBankSlot: request.slot };
    default:
      return { ok: false, error: `unknown command ${request.command}` };
  }
}
const host = new FakeCompanionHost(answer);

before(async () => {
  if (skip) return;
  await host.listen();
  await program.start();
});

after(async () => {
  if (skip) return;
  await program.stop();
  await host.close();
});

// The requests of one kind the host got since it was last cleared.
const got = (command) => host.requests.filter((r) => r.command === command);

test('a bank load carries its key and resident slots; a slot press checks the bank first', { skip }, async () => {
  host.clear();
  const key = 'bank:song-1:v1';
  const loaded = await program.invoke('kestrin_load_bank', { bankId: key, slots });
  assert.equal(loaded.err, undefined, JSON.stringify(loaded));
  assert.equal(loaded.ok.bankReady, true);
  assert.equal(loaded.ok.bankId, key);
  const [load] = got('loadBank');
  assert.ok(load, `the host got: ${JSON.stringify(host.commands())}`);
  assert.equal(load.bankId, key);
  assert.deepEqual(
    load.slots.map((s) => [s.slot, s.targetId, s.program, s.ccs]),
    slots.map((s) => [s.slot, s.targetId, s.program, s.ccs]),
  );
  assert.equal(got('loadBank').length, 1, 'one load');

  host.clear();
  const pressed = await program.invoke('kestrin_activate_bank_slot', { slot: 1, bankId: key });
  assert.equal(pressed.err, undefined, JSON.stringify(pressed));
  assert.equal(pressed.ok.activated, true);
  assert.deepEqual(host.commands(), ['status', 'activateBankSlot']);
  assert.equal(host.requests[1].bankId, key);
  assert.equal(host.requests[1].slot, 1);
});

test('a refused activation comes back refused, and the next press asks again', { skip }, async () => {
  const key = hostState.bankId;
  hostState.activated = false;
  host.clear();
  const refused = await program.invoke('kestrin_activate_bank_slot', { slot: 0, bankId: key });
  assert.equal(refused.err, undefined, JSON.stringify(refused));
  assert.equal(refused.ok.activated, false);
  assert.deepEqual(host.commands(), ['status', 'activateBankSlot']);

  hostState.activated = true;
  host.clear();
  const again = await program.invoke('kestrin_activate_bank_slot', { slot: 0, bankId: key });
  assert.equal(again.ok?.activated, true, JSON.stringify(again));
  assert.deepEqual(host.commands(), ['status', 'activateBankSlot']);
});

test('a host that restarted without the bank refuses the press and takes the bank again', { skip }, async () => {
  const key = hostState.bankId;
  // The host came back as another instance and lost its bank.
  hostState.instanceId = 'host-2';
  hostState.bankId = '';
  host.clear();
  const press = await program.invoke('kestrin_activate_bank_slot', { slot: 1, bankId: key });
  assert.equal(press.err, 'Quorrel pedalboard bank changed before activation', JSON.stringify(press));
  assert.deepEqual(host.commands(), ['status'], 'nothing activated on a host without the bank');

  host.clear();
  const reloaded = await program.invoke('kestrin_load_bank', { bankId: key, slots });
  assert.equal(reloaded.ok?.bankId, key, JSON.stringify(reloaded));
  assert.equal(reloaded.ok.instanceId, 'host-2');
  await waitFor('the bank loaded again', () => got('loadBank').length === 1);
  assert.equal(got('loadBank')[0].bankId, key);
});
