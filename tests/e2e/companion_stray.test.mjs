// The real program's page sends twenty companion-host requests back to back
// through its bridge to a fake companion host on 127.0.0.1:47621 that
// answers each some time after it came in, at times that may change from
// request to request, and, once in a round, sends a line nobody asked for
// some time after one request came in: before that request's answer or
// after it. Nothing in the protocol tells that line from an answer, so the
// request it meets may take it; every other request gets its own answer,
// and every request reaches the host. Run with `node --test tests/e2e/`
// under a display.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { FakeCompanionHost, Timed } from './companion_host.mjs';
import { ProgramDriver, skip } from './harness.mjs';

const program = new ProgramDriver();

const CALLS = 20;
const STRAY_TEXT = 'the stray line';
const UNASKED_TEXT = 'Quorrel sent a reply that no request asked for';

// How the host answers now: the time it takes for the request of the round
// numbered `index` (its value, or its program), and which request its one
// stray line follows, how long after that one came in.
const host = { timed: false, answerMs: () => 0, strayAt: -1, strayMs: 0, strayed: true, statuses: 0 };
const fake = new FakeCompanionHost((request) => {
  const index = request.command === 'control' ? request.ccs[0].value : request.command === 'prepare' ? request.program : null;
  if (request.command === 'status') {
    const reply = { ok: true, protocolVersion: 3, hostVersion: 'status', capabilities: ['asyncPreparation'] };
    // The status a round asks first is answered at once, those in it as the round says.
    return host.timed ? new Timed(reply, host.answerMs('status', host.statuses++)) : reply;
  }
  if (index === null) return { ok: false, error: `unexpected ${request.command}` };
  const stray = !host.strayed && index === host.strayAt ? [[host.strayMs, { ok: true }]] : [];
  if (stray.length) host.strayed = true;
  return new Timed({ ok: false, error: `refused ${request.command} ${index}` }, host.answerMs(request.command, index), stray);
});

before(async () => {
  if (skip) return;
  await fake.listen();
  await program.start();
});

after(async () => {
  if (skip) return;
  await program.stop();
  await fake.close();
});

// What the page sends: request i of a round, and what it owes as its own answer.
const controls = () => Array.from({ length: CALLS }, (_, value) => ({ name: 'kestrin_control', args: { targetId: 'rack-1', ccs: [{ cc: 1, value }] }, own: `refused control ${value}` }));
const statusAndPrepare = () =>
  Array.from({ length: CALLS }, (_, i) =>
    i % 2 === 0
      ? { name: 'kestrin_status', args: {}, own: 'status' }
      : { name: 'kestrin_prepare', args: { targetId: 'rack-1', program: i, ccs: [] }, own: `refused prepare ${i}` },
  );

const rounds = [
  // The host answers every request in the same time; the stray line meets the first control.
  ...[
    [20, 5],
    [20, 50],
    [5, 2],
    [40, 10],
  ].map(([answer, stray]) => ({
    what: `a host that answers in ${answer} ms and strays once ${stray} ms after the first control`,
    calls: controls,
    answerMs: () => answer,
    strayAt: 0,
    strayMs: stray,
  })),
  {
    what: 'a host that answers status in 2 ms and a prepare in 80 ms and strays 1 ms after a prepare',
    calls: statusAndPrepare,
    answerMs: (command) => (command === 'prepare' ? 80 : 2),
    strayAt: 5,
    strayMs: 1,
  },
  {
    what: 'a host that slows from 5 ms to 60 ms in the middle of the bank and strays then',
    calls: controls,
    answerMs: (_, i) => (i < 10 ? 5 : 60),
    strayAt: 10,
    strayMs: 1,
  },
  {
    what: 'a host that speeds up from 60 ms to 5 ms in the middle of the bank and strays then',
    calls: controls,
    answerMs: (_, i) => (i < 10 ? 60 : 5),
    strayAt: 10,
    strayMs: 1,
  },
];

for (const round of rounds) {
  test(`${round.what}: one request misled at most, every one sent`, { skip }, async (t) => {
    Object.assign(host, { timed: false, strayAt: round.strayAt, strayMs: round.strayMs, strayed: true, statuses: 0 });
    // A status first: asked again on a new connection if the last one was given up.
    const status = await program.invoke('kestrin_status', {});
    assert.equal(status.ok?.protocolVersion, 3, JSON.stringify(status));
    fake.clear();
    const calls = round.calls();
    Object.assign(host, { timed: true, answerMs: round.answerMs, strayed: false });
    const outcomes = await program.execAsync(
      `const done = arguments[arguments.length - 1];
       (async () => {
         const out = [];
         for (const { name, args } of arguments[0]) {
           try {
             const reply = await window.__tessaro.invoke(name, args);
             out.push(reply && reply.hostVersion === 'status' ? 'status' : ${JSON.stringify(STRAY_TEXT)});
           } catch (e) {
             out.push(String(e));
           }
         }
         return out;
       })().then(done);`,
      [calls.map(({ name, args }) => ({ name, args }))],
    );
    const others = outcomes.map((got, i) => [i, got]).filter(([i, got]) => got !== calls[i].own);
    t.diagnostic(`not their own answer: ${others.length} of ${CALLS} (${JSON.stringify(others)}); sent ${fake.requests.length} lines`);
    assert.ok(others.length <= 1, `requests that did not get their own answer: ${JSON.stringify(others)}`);
    for (const [i, got] of others) {
      // The one waiting when the line came: the one it follows or a later one.
      assert.ok(i >= round.strayAt, `request ${i}, before the stray line, got ${got}`);
      assert.ok([STRAY_TEXT, UNASKED_TEXT].includes(got), got);
    }
    // Every control and prepare reached the host once, in order.
    for (const command of ['control', 'prepare']) {
      const expected = calls.filter((c) => c.name === `kestrin_${command}`).map((c) => (command === 'control' ? c.args.ccs[0].value : c.args.program));
      const got = fake.requests.filter((r) => r.command === command).map((r) => (command === 'control' ? r.ccs[0].value : r.program));
      assert.deepEqual(got, expected, `${command} requests`);
    }
    const statuses = fake.requests.filter((r) => r.command === 'status').length;
    assert.ok(statuses >= calls.filter((c) => c.name === 'kestrin_status').length, `${statuses} status requests`);
  });
}
