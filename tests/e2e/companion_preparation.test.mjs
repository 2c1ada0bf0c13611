// A preparation the companion host keeps pending, as the real program
// follows it: its page asks for a preset ("kestrin_prepare") or a bank
// ("kestrin_load_bank") through the bridge, and a fake companion host on
// 127.0.0.1:47621 answers "pending" with an identity and keeps answering
// the polls "pending" for a while. What the host sees is counted: the
// connections the program opens for the preparation and the ones that carry
// its lines. The preparation is followed on the connection it went out on
// until another request comes between its polls: a host that keeps
// preparations per connection (a poll on another connection is an "unknown
// requestId") then still prepares it, and cancels it when the song changes;
// a status asked between polls costs a new connection for itself and one
// for the polls after it. A line the host sends unasked during the polls
// misleads at most the poll it meets, and no request after the preparation.
//
// TESSARO_PREPARATION_SECONDS (58 in `make bench`) adds the measuring runs,
// with the main view's status polling on (the host in use) unless they say
// otherwise: a preparation pending that long (connections opened, the
// TIME_WAIT peak sampled every 100 ms with `ss`), eight banks preloaded one
// after another, each pending 2 s, a host that keeps preparations per
// connection, twenty controls back to back against twenty 600 ms apart from
// a host that answers the first request on a new connection 30 ms late (also
// with the host not in use), and the long preparation again with 1,001
// ephemeral ports and TIME_WAIT ports not reused, with the statuses after
// it. Their figures are printed, not judged. They change system settings of
// the network they run in and count its sockets, so they run only in a
// network namespace of their own:
//   unshare -n sh -c 'ip link set lo up && TESSARO_PREPARATION_SECONDS=58 node --test tests/e2e/companion_preparation.test.mjs'
// Run with `node --test tests/e2e/` under a display.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import { promisify } from 'node:util';

import { FakeCompanionHost, HOST_PORT, Timed } from './companion_host.mjs';
import { ProgramDriver, skip, waitFor } from './harness.mjs';

const program = new ProgramDriver();
const run = promisify(execFile);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// ---- the host ------------------------------------------------------------------

// How the host answers now; each test sets it.
const host = {
  // How long a preparation stays pending after its "prepare" or "loadBank" came.
  pendingMs: 2000,
  // A preparation is known only on the connection it was asked on.
  perConnection: false,
  // The first request on each connection is answered this much later.
  firstLateMs: 0,
  // One line nobody asked for, sent while the poll numbered `poll` (from 1)
  // is answered: {poll, afterMs (after the poll came in), line (requestId)
  // -> reply, replyMs (when the poll's own answer goes)}.
  stray: null,
};
const preparations = new Map();
let preparationCount = 0;

const STATUS = {
  ok: true,
  protocolVersion: 3,
  hostVersion: 'e2e',
  capabilities: ['asyncPreparation'],
  instanceId: 'host-1',
  ready: true,
  pluginsReady: true,
  audioReady: true,
  targets: [{ id: 'rack-1', name: 'Rack', ready: true, pluginsReady: true, midiPort: '' }],
};

// The answer to a preparation the host has finished.
function finished(requestId, { request }) {
  const base = { ok: true, protocolVersion: 3, pending: false, requestId, instanceId: 'host-1' };
  if (request.command === 'loadBank') {
    const bankSlots = request.slots.map((s) => ({ slot: s.slot, ready: true, targetId: s.targetId, program: s.program }));
    return { ...base, bankReady: true, bankId: request.bankId, bankSlots };
  }
  return { ...base, prepared: true, generation: preparationCount, targetId: request.targetId };
}

function reply(request, connection) {
  switch (request.command) {
    case 'status':
      return STATUS;
    case 'prepare':
    case 'loadBank': {
      const requestId = `preparation-${++preparationCount}`;
      preparations.set(requestId, { request, connection: connection.id, readyAt: Date.now() + host.pendingMs });
      return { ok: true, protocolVersion: 3, pending: true, requestId };
    }
    case 'preparationStatus':
    case 'cancelPreparation': {
      const { requestId } = request;
      const preparation = preparations.get(requestId);
      if (!preparation || (host.perConnection && preparation.connection !== connection.id)) {
        return { ok: false, protocolVersion: 3, error: 'unknown requestId' };
      }
      if (request.command === 'cancelPreparation') {
        preparations.delete(requestId);
        return { ok: true, protocolVersion: 3, requestId };
      }
      preparation.polls = (preparation.polls ?? 0) + 1;
      let answer = { ok: true, protocolVersion: 3, pending: true, requestId };
      if (Date.now() >= preparation.readyAt) {
        preparations.delete(requestId);
        answer = finished(requestId, preparation);
      }
      const { stray } = host;
      return stray?.poll === preparation.polls ? new Timed(answer, stray.replyMs, [[stray.afterMs, stray.line(requestId)]]) : answer;
    }
    case 'control':
      return { ok: true, protocolVersion: 3, targetId: request.targetId };
    default:
      return { ok: false, protocolVersion: 3, error: `unexpected ${request.command}` };
  }
}

// Requests answered late as the first on their connection, by command.
const lateFirst = {};
const fake = new FakeCompanionHost((request, connection) => {
  const answer = reply(request, connection);
  if (host.firstLateMs === 0 || connection.requests > 0 || answer instanceof Timed) return answer;
  lateFirst[request.command] = (lateFirst[request.command] ?? 0) + 1;
  return new Timed(answer, host.firstLateMs);
});

function setHost(settings) {
  Object.assign(host, { pendingMs: 2000, perConnection: false, firstLateMs: 0, stray: null }, settings);
  preparations.clear();
}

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

// ---- the page ------------------------------------------------------------------

// Runs the body of an async function in the page, which finds `args` as
// `args`, and answers its value. It may take longer than a WebDriver script
// may, so the page keeps the outcome and the test asks for it.
async function inPage(body, args, ms) {
  const key = await program.exec(
    `const runs = (window.__e2eRuns ??= []);
     const run = { done: false };
     runs.push(run);
     (async (args) => { ${body} })([...arguments]).then((v) => { run.value = v; }, (e) => { run.err = String(e); }).finally(() => { run.done = true; });
     return runs.length - 1;`,
    args,
  );
  const done = await waitFor('the page to finish', () => program.exec(`const r = window.__e2eRuns[arguments[0]]; return r.done ? r : null;`, [key]), ms);
  if (done.err !== undefined) throw new Error(done.err);
  return done.value;
}

// A command in the page, and what it answered: {ok} or {err}, and {ms} it
// took. With `statusEveryMs` the page asks "kestrin_status" that often
// while the command runs, as another caller would; `meanwhile` ({afterMs,
// name, args}) is one more command it sends that long after the start.
const command = (name, args, { statusEveryMs = 0, meanwhile = null, ms = 60_000 } = {}) =>
  inPage(
    `const [name, request, every, meanwhile] = args;
     const timer = every > 0 ? setInterval(() => window.__tessaro.invoke('kestrin_status', {}).catch(() => {}), every) : null;
     if (meanwhile) setTimeout(() => window.__tessaro.invoke(meanwhile.name, meanwhile.args).catch(() => {}), meanwhile.afterMs);
     const t0 = performance.now();
     try {
       return { ok: (await window.__tessaro.invoke(name, request)) ?? null, ms: performance.now() - t0 };
     } catch (e) {
       return { err: String(e), ms: performance.now() - t0 };
     } finally {
       if (timer) clearInterval(timer);
     }`,
    [name, args, statusEveryMs, meanwhile],
    ms,
  );

// ---- a preparation, counted --------------------------------------------------------

const PRESET = {
  what: 'a preset',
  name: 'kestrin_prepare',
  args: { targetId: 'rack-1', program: 4, ccs: [{ cc: 7, value: 100 }] },
  prepared: (reply) => reply?.prepared === true,
};
const bank = (id) => ({
  what: 'a bank',
  name: 'kestrin_load_bank',
  args: {
    bankId: id,
    slots: [
      { slot: 0, targetId: 'rack-1', program: 3, ccs: [] },
      { slot: 1, targetId: 'rack-1', program: 7, ccs: [{ cc: 30, value: 127 }] },
    ],
  },
  prepared: (reply) => reply?.bankReady === true && reply.bankId === id,
});

const OWN = new Set(['prepare', 'loadBank', 'preparationStatus', 'cancelPreparation']);
const count = (command) => fake.requests.filter((r) => r.command === command).length;

// One preparation from the page: its outcome, the connections opened while
// it ran, the ones its own lines came on, its polls and the statuses
// between them.
async function preparation(kind, options = {}) {
  fake.clear();
  const accepted = fake.accepted;
  const outcome = await command(kind.name, kind.args, { ms: host.pendingMs + 30_000, ...options });
  return {
    outcome,
    prepared: kind.prepared(outcome.ok),
    opened: fake.accepted - accepted,
    carried: fake.connectionsOf((r) => OWN.has(r.command)),
    polls: count('preparationStatus'),
    statuses: count('status'),
  };
}

const many = (n, one, more = `${one}s`) => `${n} ${n === 1 ? one : more}`;
const told = (r) =>
  `${r.prepared ? 'prepared' : JSON.stringify(r.outcome.err ?? r.outcome.ok)} after ${Math.round(r.outcome.ms)} ms; ` +
  `${many(r.polls, 'poll')}, ${many(r.statuses, 'status', 'statuses')}; ${many(r.opened, 'connection')} opened, ${r.carried.length} carried the preparation`;

// A status first, then more than half a second of quiet: the preparation
// finds a connection it may go out on at once.
async function quietConnection() {
  const status = await program.invoke('kestrin_status', {});
  assert.equal(status.ok?.protocolVersion, 3, JSON.stringify(status));
  const connection = fake.arrivals.at(-1).connection;
  await sleep(600);
  return connection;
}

const prepared = (r) => assert.ok(r.prepared, JSON.stringify(r.outcome));
const songPlan = (trackId) => ({ name: 'audio_performance_plan', args: { plan: { trackId, blocks: [] } } });

const rounds = [
  ...[PRESET, bank('bank:e2e:1')].flatMap((kind) => [
    {
      what: `${kind.what} the host keeps pending for 2 s goes out, and is polled, on the connection it finds`,
      kind,
      holds(r, found) {
        prepared(r);
        assert.equal(r.opened, 0, 'connections opened');
        assert.deepEqual(r.carried, [found], 'the connections of its lines');
        assert.ok(r.polls >= 20, `${r.polls} polls`);
      },
    },
    {
      what: `${kind.what} is prepared by a host that knows a preparation only on the connection it was asked on`,
      kind,
      host: { perConnection: true },
      holds(r) {
        prepared(r);
        assert.equal(r.carried.length, 1, 'connections of its lines');
        assert.ok(r.polls >= 20, `${r.polls} polls`);
      },
    },
    {
      what: `${kind.what} with a status asked every 300 ms meanwhile costs a new connection for each status and one for the polls after it`,
      kind,
      statusEveryMs: 300,
      holds(r) {
        prepared(r);
        assert.ok(r.statuses >= 3, `${r.statuses} statuses`);
        assert.ok(r.opened <= 2 * r.statuses + 1, `${r.opened} connections opened for ${r.statuses} statuses`);
      },
    },
  ]),
  {
    what: 'a preset for a song that changes while the host prepares it is cancelled on the connection of its polls, where the host knows it',
    kind: { ...PRESET, args: { ...PRESET.args, expectedTrackId: 'song-a' } },
    host: { perConnection: true, pendingMs: 10_000 },
    song: 'song-a',
    meanwhile: { afterMs: 500, ...songPlan('song-b') },
    holds(r) {
      assert.equal(r.outcome.err, 'pedalboard song changed', JSON.stringify(r.outcome));
      assert.equal(count('cancelPreparation'), 1, 'cancels');
      assert.equal(r.carried.length, 1, 'connections of its lines');
      assert.equal(preparations.size, 0, 'preparations the host still runs');
    },
  },
];

for (const round of rounds) {
  test(round.what, { skip }, async (t) => {
    setHost(round.host);
    if (round.song) assert.deepEqual(await program.invoke(songPlan(round.song).name, songPlan(round.song).args), { ok: null });
    const found = await quietConnection();
    const r = await preparation(round.kind, { statusEveryMs: round.statusEveryMs, meanwhile: round.meanwhile });
    t.diagnostic(told(r));
    round.holds(r, found);
  });
}

// A line the host sends unasked while a preparation is polled: found
// between two polls, the next poll goes once on a new connection; met by a
// poll, it is that poll's reply, and the reply it displaced reaches no
// request after it. Every status after the preparation, at once and half a
// second later, gets its own answer.
const STRAY_TEXT = 'the stray line';
const strays = [
  {
    what: 'between two polls, repeating the identity',
    stray: { afterMs: 4, replyMs: 0, line: (requestId) => ({ ok: true, protocolVersion: 3, pending: true, requestId }) },
    holds(r) {
      prepared(r);
      assert.ok(r.opened <= 1, `${r.opened} connections opened`);
    },
  },
  {
    what: 'met by a poll, repeating the identity',
    stray: { afterMs: 1, replyMs: 20, line: (requestId) => ({ ok: true, protocolVersion: 3, pending: true, requestId }) },
    holds(r) {
      prepared(r);
      assert.ok(r.opened <= 1, `${r.opened} connections opened`);
    },
  },
  {
    what: 'met by a poll, ok with another identity',
    stray: { afterMs: 1, replyMs: 20, line: () => ({ ok: true, protocolVersion: 3, pending: true, requestId: 'another' }) },
    holds: (r) => assert.equal(r.outcome.err, 'Quorrel preparation identity changed', JSON.stringify(r.outcome)),
  },
  {
    what: 'met by a poll, ok without an identity',
    stray: { afterMs: 1, replyMs: 20, line: () => ({ ok: true, protocolVersion: 3 }) },
    holds: (r) => assert.equal(r.outcome.err, 'Quorrel preparation identity changed', JSON.stringify(r.outcome)),
  },
  {
    what: 'met by a poll, refusing and not pending',
    stray: { afterMs: 1, replyMs: 20, line: () => ({ ok: false, protocolVersion: 3, error: STRAY_TEXT }) },
    holds: (r) => assert.equal(r.outcome.err, STRAY_TEXT, JSON.stringify(r.outcome)),
  },
];

for (const round of strays) {
  test(`a line the host sends unasked ${round.what}, at the fifth poll of a preparation`, { skip }, async (t) => {
    setHost({ pendingMs: 1000, stray: { poll: 5, ...round.stray } });
    await quietConnection();
    const r = await preparation(PRESET);
    t.diagnostic(told(r));
    round.holds(r);
    for (const wait of [0, 600]) {
      await sleep(wait);
      const status = await program.invoke('kestrin_status', {});
      assert.equal(status.ok?.hostVersion, STATUS.hostVersion, `a status ${wait} ms after: ${JSON.stringify(status)}`);
    }
  });
}

// ---- the measuring runs ------------------------------------------------------------

const LONG_S = Number(process.env.TESSARO_PREPARATION_SECONDS) || 0;

// A network of its own, as `unshare -n` makes: no link but the loopback.
function networkOfItsOwn() {
  try {
    const links = execFileSync('ip', ['-o', 'link', 'show'], { encoding: 'utf8' }).split('\n').filter((l) => l.trim() !== '');
    return links.length === 1 && / lo:/.test(links[0]);
  } catch {
    return false;
  }
}
const measureSkip = skip || (!networkOfItsOwn() && 'changes and counts its network: run it inside `unshare -n` (loopback up), as `make bench` does');

// The sockets in TIME_WAIT in this network, and those of them on the host's port.
async function timeWaits() {
  const { stdout } = await run('ss', ['-Htan', 'state', 'time-wait'], { maxBuffer: 64 << 20 });
  const lines = stdout.split('\n').filter((l) => l.trim() !== '');
  return { all: lines.length, host: lines.filter((l) => l.includes(`:${HOST_PORT} `) || l.trimEnd().endsWith(`:${HOST_PORT}`)).length };
}

// Samples the TIME_WAIT count every 100 ms until stopped; the peak and the count at the start.
function sampleTimeWaits() {
  let stopped = false;
  const seen = { peak: 0, start: null, samples: 0 };
  const loop = (async () => {
    while (!stopped) {
      const t0 = Date.now();
      const { all } = await timeWaits();
      seen.start ??= all;
      seen.peak = Math.max(seen.peak, all);
      seen.samples += 1;
      await sleep(Math.max(0, 100 - (Date.now() - t0)));
    }
  })();
  return async () => {
    stopped = true;
    await loop;
    return seen;
  };
}

const sysctl = async (name, value) => (await run('sysctl', value === undefined ? ['-n', name] : ['-w', `${name}=${value}`])).stdout.trim();

// The main view's status polling: on while the companion host is in use.
async function hostInUse() {
  await program.exec(
    `localStorage.setItem('orvenda-audio-settings-v1', arguments[0]);
     Storage.prototype.setItem = function () {};
     location.reload();`,
    [JSON.stringify({ quorrelEnabled: true, preloadPedalboardBanks: true })],
  );
  const back = () => program.exec(`return !!window.__tessaro && !!document.querySelector('#root')?.children.length;`).catch(() => false);
  await waitFor('the page again', back, 60_000);
  fake.clear();
  await waitFor('the main view polling the host', () => count('status') >= 2, 30_000);
  await sleep(4_000);
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted.length % 2 ? sorted[(sorted.length - 1) / 2] : (sorted[sorted.length / 2 - 1] + sorted[sorted.length / 2]) / 2;
};
const ms = (v) => `${Math.round(v * 10) / 10} ms`;

// What the runs before left in TIME_WAIT on the host's port ends within a minute.
const drained = () => waitFor('the TIME_WAIT sockets of the runs before to end', async () => (await timeWaits()).host === 0, 70_000);

// Twenty controls from the page, `gapMs` apart, each timed there.
async function controls(gapMs) {
  await sleep(600);
  fake.clear();
  for (const key of Object.keys(lateFirst)) delete lateFirst[key];
  const accepted = fake.accepted;
  const times = await inPage(
    `const [gap] = args;
     const times = [];
     for (let value = 0; value < 20; value += 1) {
       if (gap > 0 && value > 0) await new Promise((r) => setTimeout(r, gap));
       const t0 = performance.now();
       await window.__tessaro.invoke('kestrin_control', { targetId: 'rack-1', ccs: [{ cc: 1, value }] }).catch(() => {});
       times.push(performance.now() - t0);
     }
     return times;`,
    [gapMs],
    60_000,
  );
  return (
    `${gapMs ? `${gapMs} ms apart` : 'back to back'}: median ${ms(median(times))}, min ${ms(Math.min(...times))}, max ${ms(Math.max(...times))}; ` +
    `${lateFirst.control ?? 0} of 20 the first on a new connection; ` +
    `${many(fake.accepted - accepted, 'connection')} opened, ${many(count('status'), 'status', 'statuses')} between`
  );
}

const CONTROLS = 'twenty controls back to back against twenty 600 ms apart, from a host that answers the first request on a new connection 30 ms late';

if (LONG_S > 0) {
  test(`${CONTROLS}, the host not in use`, { skip: measureSkip }, async (t) => {
    setHost({ firstLateMs: 30 });
    for (const gapMs of [0, 600]) t.diagnostic(await controls(gapMs));
  });

  test('the measuring runs below have the main view’s status polling on', { skip: measureSkip }, async (t) => {
    await hostInUse();
    const statuses = fake.arrivals.filter((a) => a.request.command === 'status').map((a) => a.at);
    const gaps = statuses.slice(1).map((at, i) => at - statuses[i]);
    t.diagnostic(`${statuses.length} statuses in the first ${ms(Date.now() - statuses[0])}, apart by ${gaps.map(Math.round).join(', ')} ms`);
  });

  test(`a preparation pending ${LONG_S} s: connections opened and the TIME_WAIT peak`, { skip: measureSkip }, async (t) => {
    await drained();
    setHost({ pendingMs: LONG_S * 1000 });
    const stop = sampleTimeWaits();
    const r = await preparation(PRESET);
    const tw = await stop();
    t.diagnostic(`${told(r)}; TIME_WAIT peak ${tw.peak} (${tw.start} at the start, ${tw.samples} samples)`);
  });

  test('eight banks preloaded one after another, each pending 2 s: connections opened', { skip: measureSkip }, async (t) => {
    setHost({ pendingMs: 2000 });
    const stop = sampleTimeWaits();
    const runs = [];
    for (let i = 0; i < 8; i += 1) runs.push(await preparation(bank(`bank:e2e:preload-${i}`)));
    const tw = await stop();
    const sum = (key) => runs.reduce((total, r) => total + r[key], 0);
    t.diagnostic(
      `${runs.filter((r) => r.prepared).length} of 8 ready; ${sum('polls')} polls, ${sum('statuses')} statuses; ` +
        `${sum('opened')} connections opened; TIME_WAIT peak ${tw.peak} (${tw.start} at the start)`,
    );
    for (const [i, r] of runs.entries()) t.diagnostic(`bank ${i + 1}: ${told(r)}`);
  });

  test('a host that keeps preparations per connection, a preparation pending 5 s, five times', { skip: measureSkip }, async (t) => {
    setHost({ pendingMs: 5000, perConnection: true });
    for (let i = 0; i < 5; i += 1) {
      // Started at other moments of the main view's second.
      await sleep(300 + 137 * i);
      t.diagnostic(`run ${i + 1}: ${told(await preparation(PRESET))}`);
    }
  });

  test(`${CONTROLS}, the host in use`, { skip: measureSkip }, async (t) => {
    setHost({ firstLateMs: 30 });
    for (const gapMs of [0, 600]) t.diagnostic(await controls(gapMs));
  });

  test(`with 1,001 ephemeral ports and no TIME_WAIT reuse, a preparation pending ${LONG_S} s and the statuses after it`, { skip: measureSkip }, async (t) => {
    await drained();
    const kept = { range: await sysctl('net.ipv4.ip_local_port_range'), reuse: await sysctl('net.ipv4.tcp_tw_reuse') };
    try {
      await sysctl('net.ipv4.ip_local_port_range', '50000 51000');
      await sysctl('net.ipv4.tcp_tw_reuse', '0');
      setHost({ pendingMs: LONG_S * 1000 });
      const stop = sampleTimeWaits();
      const r = await preparation(PRESET);
      const tw = await stop();
      t.diagnostic(`${told(r)}; TIME_WAIT peak ${tw.peak} (${tw.start} at the start)`);
      // Statuses after it, four a second, until four are answered (at most 70 s).
      const later = await inPage(
        `const texts = {};
         const t0 = performance.now();
         let firstOk = null;
         let oks = 0;
         while (oks < 4 && performance.now() - t0 < 70000) {
           try {
             await window.__tessaro.invoke('kestrin_status', {});
             firstOk ??= performance.now() - t0;
             oks += 1;
           } catch (e) {
             texts[String(e)] = (texts[String(e)] ?? 0) + 1;
           }
           await new Promise((r) => setTimeout(r, 250));
         }
         return { firstOk, oks, texts };`,
        [],
        80_000,
      );
      t.diagnostic(
        later.firstOk === null
          ? `no status answered in 70 s: ${JSON.stringify(later.texts)}`
          : `the first status after it answered ${ms(later.firstOk)} later, ${later.oks} answered; failed before: ${JSON.stringify(later.texts)}`,
      );
    } finally {
      await sysctl('net.ipv4.ip_local_port_range', kept.range.replace(/\s+/g, ' '));
      await sysctl('net.ipv4.tcp_tw_reuse', kept.reuse);
    }
  });
}
