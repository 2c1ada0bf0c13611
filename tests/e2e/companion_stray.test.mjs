// The real program's page sends twenty control changes back to back through
// its bridge to a fake companion host on 127.0.0.1:47621 that answers each
// some time after it came in and, once, sends a line nobody asked for some
// time after the first control came in: before that control's answer or
// after it. Nothing in the protocol tells that line from an answer, so the
// control it meets may take it; every other control gets its own answer,
// and every control reaches the host. Run with `node --test tests/e2e/`
// under a display.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { FakeCompanionHost, Timed } from './companion_host.mjs';
import { ProgramDriver, skip } from './harness.mjs';

const program = new ProgramDriver();

// How the host answers now, and whether its one stray line is still to come.
const host = { answerMs: 0, strayMs: 0, strayed: true };
const fake = new FakeCompanionHost((request) => {
  if (request.command !== 'control') return new Timed({ ok: true, protocolVersion: 3 }, host.answerMs);
  const value = request.ccs[0].value;
  const stray = !host.strayed ? [[host.strayMs, { ok: true }]] : [];
  host.strayed = true;
  return new Timed({ ok: false, error: `refused control ${value}` }, host.answerMs, stray);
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

const CONTROLS = 20;

for (const [answerMs, strayMs] of [
  [20, 5],
  [20, 50],
  [5, 2],
  [40, 10],
]) {
  test(`a host that answers in ${answerMs} ms and strays once ${strayMs} ms after a control misleads one control at most`, { skip }, async (t) => {
    Object.assign(host, { answerMs, strayMs, strayed: true });
    // A status first: asked again on a new connection if the last one was given up.
    const status = await program.invoke('kestrin_status', {});
    assert.equal(status.ok?.protocolVersion, 3, JSON.stringify(status));
    fake.clear();
    host.strayed = false;
    const outcomes = await program.execAsync(
      `const done = arguments[arguments.length - 1];
       (async () => {
         const out = [];
         for (let value = 0; value < arguments[0]; value++) {
           try {
             await window.__tessaro.invoke('kestrin_control', { targetId: 'rack-1', ccs: [{ cc: 1, value }] });
             out.push('the stray line');
           } catch (e) {
             out.push(String(e));
           }
         }
         return out;
       })().then(done);`,
      [CONTROLS],
    );
    const others = outcomes.map((got, value) => [value, got]).filter(([value, got]) => got !== `refused control ${value}`);
    const sent = fake.requests.filter((r) => r.command === 'control').map((r) => r.ccs[0].value);
    t.diagnostic(`not their own answer: ${others.length} of ${CONTROLS} (${JSON.stringify(others)}); sent ${sent.length}`);
    assert.ok(others.length <= 1, `controls that did not get their own answer: ${JSON.stringify(others)}`);
    for (const [, got] of others) assert.ok(['the stray line', 'Quorrel sent a reply that no request asked for'].includes(got), got);
    assert.deepEqual(sent, [...Array(CONTROLS).keys()]);
  });
}
