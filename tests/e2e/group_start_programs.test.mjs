// How closely two copies of the whole program start a song together. Each
// program runs in its own network namespace on a bridge of this machine
// (nothing leaves it) and plays to its own null sink: the master to
// stage_a, the second program to stage_b. The master opens an "auto" group
// (a room on the fake group server and a LAN room under the same code); the
// second program joins it over the LAN room, then over the group server.
// Both show the set on the stage screen, and each press of the master's
// play button goes out as the coordinated start of both channels; the
// master then pauses and goes back to the song's start for the next one.
//
// Each song opens with 100 ms of silence and then a tone: the moment a
// sink played the tone's first loud frame, less those 100 ms, is that
// device's start. A small recorder (heard_monitors.cpp, built here) follows
// both monitors and places each frame in time by the sound server's own
// timing reports, on the monotonic clock both programs share; parec would
// hand over the samples without when the sink played them.
//
// Printed per channel: skew (second heard minus master heard) min, median,
// p90 of its size and max, and beside it the median and p90 of the same
// starts placed by one timing report alone (the recorder's old, coarser
// way); each device heard against the agreed moment;
// where the second program put the agreed moment on its own clock against
// the true offset of the two clocks ("automation_clocks", a hook of the
// program under automation; over the group server, by the estimate its
// socket held when the command came), and each live socket's estimate of
// the group server's clock against the truth; each device's output latency after the
// start; starts, unheard starts, withdrawn starts, presses the program
// refused (pressed again, as a musician would) and the load average.
// TESSARO_GROUP_STARTS sets the starts per channel (2 by default: then only
// that every start was heard on both sinks is judged); `make bench` runs 20,
// and with TESSARO_GROUP_SHIFT_MS both channels again with the second
// program's wall clock moved by that much (TESSARO_SESSION_CLOCK_SHIFT_MS,
// the program's own hook). TESSARO_GROUP_SERVER_DRIFT_PPM makes the group
// server's clock gain that many millionths on the machine's, and
// TESSARO_GROUP_SERVER_STEP_MS steps it by that much once half of the group
// server's starts are made. Runs as root under the test services only;
// elsewhere it says why it is skipped.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { STAGE_A_SETTINGS, stemTrack, waitFor } from './harness.mjs';
import { RATE, WebSocketServer, openSet, skip as noStage } from './group_stage.mjs';
import { SpacedProgram, all, closeAll, makeNetwork, namespacesSkip, relay } from './netns.mjs';
import { writeStereoWav } from './sound.mjs';
import { startGroupServer } from '../fakes/group_server/group_server.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const tag = `s${(process.pid % 10_000).toString(36)}`;
const SINKS = ['stage_a', 'stage_b'];

function sinksMissing() {
  try {
    const listed = execFileSync('pactl', ['list', 'short', 'sinks'], { encoding: 'utf8' }).split('\n').map((l) => l.split('\t')[1]);
    const missing = SINKS.filter((s) => !listed.includes(s));
    return missing.length > 0 && `no sink ${missing.join(', ')} on the test sound server (scripts/test-services)`;
  } catch {
    return 'no test sound server (scripts/test-services)';
  }
}

const skip = noStage || sinksMissing() || namespacesSkip(tag);
const STARTS = Math.max(1, Math.floor(Number(process.env.TESSARO_GROUP_STARTS) || 2));
const SHIFT_MS = Number(process.env.TESSARO_GROUP_SHIFT_MS) || 0;
const SERVER_DRIFT_PPM = Number(process.env.TESSARO_GROUP_SERVER_DRIFT_PPM) || 0;
const SERVER_STEP_MS = Number(process.env.TESSARO_GROUP_SERVER_STEP_MS) || 0;
// The one plain-http group server a program accepts: a relay in each namespace.
const PROGRAM_SERVER = 'http://127.0.0.1:8787';
const MARK_NS = 100_000_000n;
const LOUD = 0.02;
const TONES = { g1: 440, g2: 660 };
const dialog = `document.querySelector('[role="dialog"]')`;
// What the group panel says while a start is on its way.
const IN_PROGRESS = ['Участники готовят песню к общему запуску…', 'Готовим общий запуск по Wi-Fi и интернету…'];
// What the stage screen says when a preparation for the group's start failed.
const START_FAILED = 'Не удалось запустить песню с группой. Проверьте аудиовыход.';

let network = null;
let server = null;
let dir = null;
let recorder = null;
let code = null;
const relays = [];
const programs = [];

// ---- the recorder of both monitors -------------------------------------------------

function startRecorder() {
  const binary = join(dir, 'heard_monitors');
  execFileSync('c++', ['-std=c++20', '-O2', '-o', binary, join(here, 'heard_monitors.cpp'), '-I', join(here, '..'), '-lpulse'], { stdio: 'pipe' });
  const child = spawn(binary, SINKS, { stdio: ['pipe', 'pipe', 'pipe'] });
  let buffered = '';
  let errors = '';
  const lines = [];
  let wake = null;
  child.stdout.on('data', (d) => {
    buffered += d;
    const parts = buffered.split('\n');
    buffered = parts.pop();
    lines.push(...parts);
    wake?.();
  });
  child.stderr.on('data', (d) => (errors += d));
  // A recorder that ends wakes the reader too, which then says why.
  child.on('exit', () => wake?.());
  const next = async () => {
    for (;;) {
      if (lines.length > 0) return lines.shift();
      if (child.exitCode !== null) throw new Error(`the monitor recorder ended: ${errors}`);
      await new Promise((r) => (wake = r));
    }
  };
  return {
    ready: async () => assert.equal(await next(), 'ready'),
    // When each sink first played a loud frame at or after `fromNs`, and
    // the same placed by one timing report alone (the recorder's old way).
    async heard(fromNs) {
      child.stdin.write(`heard ${fromNs} ${LOUD}\n`);
      const answer = JSON.parse(await next());
      const ns = (list) => list.map((v) => (v === null ? null : BigInt(v)));
      return { now: BigInt(answer.now), heard: ns(answer.heard), byReports: ns(answer.heard_by_reports) };
    },
    close() {
      if (child.exitCode !== null) return Promise.resolve();
      const ended = new Promise((r) => child.once('exit', r));
      child.stdin.end();
      return ended;
    },
  };
}

const monotonicNs = () => process.hrtime.bigint();
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// ---- the programs ----------------------------------------------------------------

// Two 4 s songs (two bars at 120 bpm), each 100 ms of silence then its tone.
function writeSongs() {
  return ['g1', 'g2'].map((id) => {
    const path = join(dir, `${id}.wav`);
    const silent = RATE / 10;
    writeStereoWav(path, RATE, RATE * 4, (i) => (i < silent ? 0 : 0.5 * Math.sin((2 * Math.PI * TONES[id] * (i - silent)) / RATE)));
    return stemTrack(id, `Song ${id}`, path, [{ id: `${id}-a`, name: 'Part', bars: 2, bpm: 120, sig: [4, 4], presetId: null, overrides: {} }], {
      breakAfterSec: 1,
    });
  });
}

// Starts a program in its namespace with the set on its own sink, pointed at
// the group server under a device name, and listening to the group's events.
async function startProgram(space, sink, name, env = {}) {
  const program = new SpacedProgram(space, { env });
  programs.push(program);
  await program.start();
  const settings = { ...STAGE_A_SETTINGS, outputs: STAGE_A_SETTINGS.outputs.map((o) => ({ ...o, device: sink })) };
  await openSet(program, writeSongs(), settings, PROGRAM_SERVER, name);
  await program.execAsync(
    `const done = arguments[arguments.length - 1];
     window.__bench = { lan: [], socket: [] };
     Promise.all([
       window.__tessaro.listen('local-session-event', (e) => e.payload?.type === 'command' && window.__bench.lan.push(e.payload)),
       window.__tessaro.listen('native-live-socket', (e) => {
         const p = e.payload;
         if (p?.event === 'open') window.__bench.socketId = p.id;
         if (p?.event === 'message' && p.data?.type === 'command') {
           // The estimate the socket carried the command's moment back by,
           // not one it formed after the start.
           const entry = { id: p.id, message: p.data, offset: null };
           window.__bench.socket.push(entry);
           window.__tessaro.invoke('automation_clocks', { socketId: p.id }).then((c) => (entry.offset = c?.socketClockOffset ?? null), () => {});
         }
       }),
     ]).then(() => done(true));`,
  );
  return program;
}

const clickIn = (program, text, scope = dialog) =>
  program.exec(
    `const scope = ${scope}; const b = [...(scope?.querySelectorAll('button') ?? [])].find((e) => e.textContent.trim() === arguments[0]);
     if (!b || b.disabled) return false; b.click(); return true;`,
    [text],
  );
const dialogText = (program) => program.exec(`return ${dialog}?.textContent ?? '';`);
const channels = (program) => program.exec(`return window.__tessaroGroup.session().channels;`);
const status = async (program) => (await program.invoke('audio_status', {}))?.ok ?? null;

async function openPanel(program) {
  // From the stage screen, back to the main view first.
  await program.exec(`document.querySelector('.perform .pf-top-actions .btn')?.click(); return true;`);
  await waitFor('the group panel', () => clickIn(program, 'Группа', "document.querySelector('.topbar')"), 60_000);
}

async function toStage(program) {
  assert.equal(await clickIn(program, 'Закрыть'), true);
  await waitFor('the Perform button', () => clickIn(program, 'Концерт', 'document'), 30_000);
  await waitFor('the stage screen', () => program.exec(`return !!document.querySelector('.perform .play-btn');`), 30_000);
}

async function hostGroup(master) {
  await openPanel(master);
  assert.equal(await master.chooseGroupChannel('Авто'), true);
  assert.equal(await clickIn(master, 'Создать группу'), true);
  await waitFor('the room on both channels', async () => {
    const c = await channels(master);
    return c.local && c.server;
  }, 60_000).catch(async (e) => assert.fail(`${e.message}: ${await dialogText(master)}`));
  code = [...server.rooms.values()][0].code;
  await toStage(master);
}

// The second program (re)joins the master's group over one channel only.
async function joinOver(second, label) {
  await openPanel(second);
  if (await clickIn(second, 'Выйти из группы')) await waitFor('the setup view', async () => (await dialogText(second)).includes('Создать группу'), 30_000);
  assert.equal(await second.chooseGroupChannel(label), true);
  const open = await second.exec(`return !!${dialog}?.querySelector('input[inputmode="numeric"]');`);
  if (!open) assert.equal(await clickIn(second, 'Присоединиться'), true);
  const field = await second.find('[role="dialog"] input[inputmode="numeric"]');
  await second.wd('POST', `/session/${second.session}/element/${field}/clear`, {});
  await second.type(field, code);
  assert.equal(await clickIn(second, 'Подключиться'), true);
  await waitFor('the joined room', async () => (await dialogText(second)).includes('Подключено'), 60_000).catch(async (e) =>
    assert.fail(`${e.message}: ${await dialogText(second)}`),
  );
  const expected = label === 'Локальная сеть' ? { local: true, server: false } : { local: false, server: true };
  assert.deepEqual(await channels(second), expected);
  await toStage(second);
}

// ---- one start ---------------------------------------------------------------------

const clocks = async (program, socketId = null) => (await program.invoke('automation_clocks', { socketId }))?.ok ?? null;
const bench = (program) => program.exec(`return window.__bench;`);
// The commands a program received over either channel: with the second
// program on the group server, a start the native group layer released may
// reach the master's page only over the server's socket.
const commandsOf = async (program) => {
  const events = await bench(program);
  return [...events.lan, ...events.socket.map((m) => m.message)];
};

function quantile(sorted, q) {
  if (sorted.length === 0) return NaN;
  const at = (sorted.length - 1) * q;
  const low = Math.floor(at);
  return sorted[low] + (sorted[Math.min(low + 1, sorted.length - 1)] - sorted[low]) * (at - low);
}
const spread = (values) => {
  const s = values.filter(Number.isFinite).sort((a, b) => a - b);
  return s.length === 0 ? 'none' : `min ${s[0].toFixed(2)} / median ${quantile(s, 0.5).toFixed(2)} / max ${s.at(-1).toFixed(2)}`;
};

// Pauses the master and takes it back to the song's start, until neither engine plays.
async function backToStart(master, second) {
  await master.exec(`const b = document.querySelector('.perform .play-btn.playing'); if (b) b.click(); return true;`);
  await waitFor('both engines stopped', async () => !(await status(master))?.playing && !(await status(second))?.playing, 20_000);
  await waitFor('the start of the song', () => master.exec(`const c = document.querySelector('.perform .pf-cell'); if (!c || c.disabled) return false; c.click(); return true;`), 10_000);
  await waitFor('the master at the start', async () => Math.abs((await status(master))?.position ?? 1) < 0.01, 20_000);
}

// What each program's group session and engine say, and what crossed the group server.
async function diagnose(...each) {
  const views = [];
  for (const program of each)
    views.push(
      await program.exec(
        `const s = window.__tessaroGroup.session();
         return { problem: s.problem, participants: s.participants, transport: s.transport, screen: document.querySelector('.perform .pf-timer')?.textContent ?? null };`,
      ),
      await status(program),
    );
  const from = server.frames.findLastIndex((f) => f.message?.type === "prepare_start") - 6;
  const frames = server.frames.slice(Math.max(0, from)).filter((f) => f.dir !== 'http' && !['clock'].includes(f.message?.type)).slice(0, 40);
  const logs = each.map((p) => {
    try {
      return readFileSync(join(p.dataHome, 'data', 'com.valdexo.tessaro', 'logs', 'tessaro.log'), 'utf8').split('\n').filter((l) => !/power/.test(l)).slice(-12);
    } catch {
      return [];
    }
  });
  const lan = [];
  for (const program of each) lan.push((await bench(program)).lan.slice(-4).map((c) => [c.command_id, c.action?.playing, c.action?.executeAt, c.action?.cancelledStart ?? null]));
  return JSON.stringify({
    lan,
    logs,
    views,
    frames: frames.map((f) => [f.at, f.dir, f.participant, f.message?.type, f.message?.command_id, f.message?.accepted, f.message?.message, f.message?.ready, f.message?.readyFor?.entryId, f.message?.action?.playing, f.message?.participants?.map((p) => [p.id, p.master, p.ready, JSON.stringify(p.readyFor)])]),
  });
}

// What the master's engine said from a press on: its status read every 25 ms
// in the page, each reply that differs from the one before kept with the
// time since the press. A refused press is told by what its preparation met.
const watchEngine = (program) =>
  program.exec(
    `clearInterval(window.__bench.watch);
     const since = performance.now();
     const seen = (window.__bench.engine = []);
     let last = '';
     window.__bench.watch = setInterval(() => {
       const at = Math.round(performance.now() - since);
       window.__tessaro.invoke('audio_status', {}).then(
         (s) => {
           const k = s && [s.track_id, s.playing, s.error, s.setlist_active, s.setlist_plan_id, s.setlist_generation, s.setlist_index, s.setlist_error, s.pedalboard_preparing].join('|');
           if (k !== last) seen.push([at, (last = k)]);
         },
         (e) => seen.push([at, 'failed: ' + String(e)]),
       );
       if (seen.length > 200) seen.splice(0, 100);
     }, 25);
     return true;`,
  );
const watchedEngine = (program) => program.exec(`clearInterval(window.__bench.watch); return window.__bench.engine ?? [];`);

// Presses play on the master; answers the start as both devices met it, or
// why it was not heard ({withdrawn} for a start the group took back).
async function oneStart(master, second, overServer, seen, refusals) {
  const pressable = `const b = document.querySelector('.perform .play-btn'); if (!b || b.disabled || b.classList.contains('playing')) return false;`;
  const press = () => master.exec(`${pressable} b.click(); return true;`);
  await watchEngine(master);
  await waitFor('the play button', press, 20_000);
  let pressed = Date.now();
  let start = null;
  await waitFor('the released start', async () => {
    start = (await commandsOf(master)).find((c) => !seen.has(c.command_id) && c.action?.playing === true && typeof c.action.executeAt === 'number' && !c.action.cancelledStart);
    if (start) return true;
    // A start the program refused (its screen says why, the button is back):
    // the musician presses again. The group panel or the stage screen says it.
    const problem = await master.exec(
      `return window.__tessaroGroup.session().problem ?? (document.querySelector('.perform .pf-timer .rem-k')?.textContent === arguments[0] ? arguments[0] : null);`,
      [START_FAILED],
    );
    if (problem && !IN_PROGRESS.includes(problem) && Date.now() - pressed > 1500 && (await master.exec(`${pressable} return true;`))) {
      // What the refusal was, read before the press again changes it.
      const refused = { problem, pressedAt: pressed, afterMs: Date.now() - pressed, engine: await watchedEngine(master), state: await diagnose(master, second) };
      await press();
      refusals.push(refused);
      pressed = Date.now();
      await watchEngine(master);
    }
    return false;
  }, 30_000).catch(async (e) => assert.fail(`${e.message}: ${await diagnose(master, second)}`));
  await watchedEngine(master);
  seen.add(start.command_id);
  const agreed = start.action.executeAt;
  const masterClocks = await clocks(master, (await bench(master)).socketId ?? null);
  const agreedNs = BigInt(Math.round((agreed - (masterClocks.sessionMs - masterClocks.monotonicMs)) * 1e6));
  // Until both sinks have played well past the moment, and a timing report
  // has come after what they played.
  while (monotonicNs() < agreedNs + 600_000_000n) await sleep(50);
  let heard = [null, null];
  let heardByReports = [null, null];
  for (const end = Date.now() + 5000; Date.now() < end; await sleep(100)) {
    const answer = await recorder.heard(agreedNs - 200_000_000n);
    heard = answer.heard;
    heardByReports = answer.byReports;
    if (heard.every((h) => h !== null && h < answer.now - 300_000_000n)) break;
  }
  // Where the second program put the moment on its own clock.
  const events = await bench(second);
  const secondClocks = await clocks(second, events.socketId ?? null);
  let secondAt = NaN;
  if (overServer) {
    const entry = events.socket.find((m) => m.message.command_id === start.command_id);
    if (typeof entry?.message?.action?.executeAt === 'number' && typeof entry.offset === 'number')
      secondAt = entry.message.action.executeAt - entry.offset;
  } else {
    const command = events.lan.find((c) => c.command_id === start.command_id);
    if (typeof command?.action?.executeAt === 'number') secondAt = command.action.executeAt;
  }
  const latency = async (program) => (await program.invoke('audio_clock', {}))?.ok?.outputLatencyMs ?? NaN;
  const result = {
    serverOffset: server.clockOffset(),
    id: start.command_id,
    agreed,
    masterClocks,
    secondClocks,
    secondAt,
    latencies: [await latency(master), await latency(second)],
    heard,
    heardByReports,
    agreedNs,
  };
  const withdrawn = (await commandsOf(master)).some((c) => c.action?.cancelledStart === start.command_id);
  if (heard.some((h) => h === null)) {
    result.unheard = withdrawn ? 'withdrawn' : 'unheard';
    result.why = await diagnose(master, second);
  }
  return result;
}

// Runs the starts of one channel and prints its figures; answers how many
// starts were heard on both sinks and how many were not.
async function runChannel(t, label, overServer) {
  const [master, second] = programs;
  const seen = new Set((await commandsOf(master)).map((c) => c.command_id));
  const rows = [];
  let unheard = 0;
  let withdrawn = 0;
  const refusals = [];
  let stepped = false;
  for (let attempt = 0; rows.length < STARTS && attempt < STARTS + 3; attempt += 1) {
    if (overServer && SERVER_STEP_MS && rows.length === Math.floor(STARTS / 2) && !stepped) {
      server.skew += SERVER_STEP_MS;
      stepped = true;
      t.diagnostic(`${label}: the server's clock stepped by ${SERVER_STEP_MS} ms`);
    }
    const r = await oneStart(master, second, overServer, seen, refusals);
    await backToStart(master, second);
    if (r.unheard === 'withdrawn') {
      withdrawn += 1;
      continue;
    }
    if (r.unheard) {
      unheard += 1;
      t.diagnostic(`start ${r.id}: not heard (${r.heard.map((h, i) => `${SINKS[i]} ${h === null ? 'silent' : 'heard'}`).join(', ')}): ${r.why}`);
      continue;
    }
    // Both processes read the one monotonic clock: how far apart their session clocks truly stand.
    const trueOffset = r.secondClocks.sessionMs - r.secondClocks.monotonicMs - (r.masterClocks.sessionMs - r.masterClocks.monotonicMs);
    const [hm, hs] = r.heard.map((h) => h - MARK_NS);
    const row = {
      skew: Number(hs - hm) / 1e6,
      skewByReports: r.heardByReports.every((h) => h !== null) ? Number(r.heardByReports[1] - r.heardByReports[0]) / 1e6 : NaN,
      masterError: Number(hm - r.agreedNs) / 1e6,
      secondError: Number(hs - r.agreedNs) / 1e6,
      clockError: r.secondAt - r.agreed - trueOffset,
      trueOffset,
      // The group server's clock is this machine's wall clock, moved by its skew and drift.
      masterSocketError: (r.masterClocks.socketClockOffset ?? NaN) - (r.masterClocks.wallMs - r.masterClocks.sessionMs) - r.serverOffset,
      secondSocketError: overServer ? (r.secondClocks.socketClockOffset ?? NaN) - (r.secondClocks.wallMs - r.secondClocks.sessionMs) - r.serverOffset : NaN,
      latencies: r.latencies,
    };
    rows.push(row);
    t.diagnostic(
      `start ${rows.length}: skew ${row.skew.toFixed(2)} ms (placed by one report: ${row.skewByReports.toFixed(2)} ms); heard against the agreed moment: master ${row.masterError.toFixed(2)} ms, second ${row.secondError.toFixed(2)} ms; ` +
        `second's clock estimate ${row.clockError.toFixed(3)} ms off (true offset ${row.trueOffset.toFixed(2)} ms); ` +
        `live socket estimates against the server's clock: master ${row.masterSocketError.toFixed(3)} ms, second ${row.secondSocketError.toFixed(3)} ms; ` +
        `latencies: master ${row.latencies[0].toFixed(2)} ms, second ${row.latencies[1].toFixed(2)} ms`,
    );
  }
  const sizes = rows.map((r) => Math.abs(r.skew)).sort((a, b) => a - b);
  const skews = rows.map((r) => r.skew).sort((a, b) => a - b);
  const load = loadavg().map((l) => l.toFixed(2)).join(' ');
  const pick = (key) => rows.map((r) => r[key]);
  t.diagnostic(
    `${label}: skew ms min ${skews[0]?.toFixed(2)} / median ${quantile(skews, 0.5).toFixed(2)} / p90 of size ${quantile(sizes, 0.9).toFixed(2)} / max ${skews.at(-1)?.toFixed(2)}` +
      `; first start ${rows[0]?.skew.toFixed(2)}; starts beyond 2 ms ${sizes.filter((v) => v > 2).length} (goals: |median| <= 0.3, p90 <= 1, none beyond 2)`,
  );
  const byReports = rows.map((r) => r.skewByReports).filter(Number.isFinite);
  const byReportsSizes = byReports.map(Math.abs).sort((a, b) => a - b);
  t.diagnostic(
    `${label}: the same starts placed by one timing report alone: skew ms median ${quantile(byReports.sort((a, b) => a - b), 0.5).toFixed(2)} / p90 of size ${quantile(byReportsSizes, 0.9).toFixed(2)}`,
  );
  t.diagnostic(`${label}: master heard against the agreed moment ${spread(pick('masterError'))} ms; second ${spread(pick('secondError'))} ms`);
  t.diagnostic(`${label}: second's clock estimate against the true offset ${spread(pick('clockError'))} ms (true offset ${spread(pick('trueOffset'))} ms)`);
  t.diagnostic(`${label}: live socket estimates against the server's clock: master ${spread(pick('masterSocketError'))} ms, second ${spread(pick('secondSocketError'))} ms`);
  t.diagnostic(`${label}: output latency master ${spread(rows.map((r) => r.latencies[0]))} ms, second ${spread(rows.map((r) => r.latencies[1]))} ms`);
  t.diagnostic(`${label}: starts ${rows.length}, unheard ${unheard}, withdrawn ${withdrawn}, refused presses ${refusals.length}, load average ${load}`);
  for (const r of refusals)
    t.diagnostic(`${label}: refused after ${r.afterMs} ms (pressed at ${r.pressedAt}): ${r.problem}; the master's engine since the press (ms, track|playing|error|set active|plan|generation|index|set error|preparing): ${JSON.stringify(r.engine)}; ${r.state}`);
  return { heard: rows.length, unheard };
}

// ---- set-up and the cases ---------------------------------------------------------

before(async () => {
  if (skip) return;
  dir = mkdtempSync(join(tmpdir(), 'tessaro-group-programs-'));
  network = makeNetwork(tag, ['a', 'b']);
  server = await startGroupServer({ WebSocketServer, host: network.gateway, port: 0, drift: SERVER_DRIFT_PPM });
  // Each frame keeps when it crossed the server, for what a refused press shows.
  const push = server.frames.push.bind(server.frames);
  server.frames.push = (...entries) => push(...entries.map((f) => Object.assign(f, { at: Date.now() })));
  for (const s of network.spaces) relays.push(await relay(s.ns, 8787, { host: network.gateway, port: server.port }));
  recorder = startRecorder();
  await recorder.ready();
  const master = await startProgram(network.spaces[0], SINKS[0], 'Stage');
  await startProgram(network.spaces[1], SINKS[1], 'Bass');
  await hostGroup(master);
});

// Every step runs whatever failed before it.
after(async () => {
  const steps = [() => recorder?.close(), () => closeAll(programs, null), ...relays.map((r) => () => r.close()), () => server?.close(), () => network?.close(), () => dir && rmSync(dir, { recursive: true, force: true })];
  await all(steps);
});

const cases = [
  { label: 'LAN room', channel: 'Локальная сеть', overServer: false, shift: 0 },
  { label: 'group server', channel: 'Интернет', overServer: true, shift: 0 },
  ...(SHIFT_MS
    ? [
        { label: `LAN room, second clock ${SHIFT_MS} ms ahead`, channel: 'Локальная сеть', overServer: false, shift: SHIFT_MS },
        { label: `group server, second clock ${SHIFT_MS} ms ahead`, channel: 'Интернет', overServer: true, shift: SHIFT_MS },
      ]
    : []),
];

let runningShift = 0;
for (const c of cases) {
  test(`a coordinated start over the ${c.label} is heard on both programs' sinks`, { skip }, async (t) => {
    if (c.shift !== runningShift) {
      // The second program again, its wall clock moved.
      const old = programs.pop();
      await old.invoke('local_session_leave', {}).catch(() => {});
      await old.stop();
      await startProgram(network.spaces[1], SINKS[1], 'Bass', { TESSARO_SESSION_CLOCK_SHIFT_MS: String(c.shift) });
      runningShift = c.shift;
    }
    await joinOver(programs[1], c.channel);
    const { heard, unheard } = await runChannel(t, c.label, c.overServer);
    assert.equal(unheard, 0, 'every start was heard on both sinks');
    assert.equal(heard, STARTS, 'every start was made');
  });
}
