// The whole program against a group server that floods its live socket:
// many small messages, participant lists, and 400 KB messages. The window
// must stay responsive (audio_status keeps answering through the page's
// bridge) and the socket is dropped and taken up again. The latencies and
// the web process's memory are printed for the record; speed goals live in
// the benchmarks, so nothing here is timed against a limit. Run with
// `node --test tests/e2e/` under the test services.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';

import { ProgramDriver, onFixedPort, skip, waitFor } from './harness.mjs';
import { startGroupServer } from '../fakes/group_server/group_server.mjs';

const require = createRequire(new URL('../../web/package.json', import.meta.url));
const { WebSocketServer } = require('ws');

const program = new ProgramDriver();
let server = null;

before(async () => {
  if (skip) return;
  server = await onFixedPort(() => startGroupServer({ WebSocketServer, port: 8787 }));
  await program.start();
});

after(async () => {
  try {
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

// Resident memory (KiB) of the program's web processes.
function webProcessKiB() {
  const lines = execFileSync('ps', ['-eo', 'rss=,args='], { encoding: 'utf8' }).split('\n');
  return lines
    .filter((l) => l.includes('WebKitWebProcess'))
    .reduce((sum, l) => sum + Number(l.trim().split(/\s+/)[0] || 0), 0);
}

// audio_status round trips through the page while `ms` pass.
async function statusLatencies(ms) {
  const samples = [];
  for (const end = Date.now() + ms; Date.now() < end; ) {
    const at = Date.now();
    const answer = await program.invoke('audio_status', {}).catch((e) => ({ err: String(e) }));
    samples.push({ ms: Date.now() - at, ok: answer && 'ok' in answer });
    await new Promise((next) => setTimeout(next, 50));
  }
  const sorted = samples.map((s) => s.ms).sort((a, b) => a - b);
  return {
    count: samples.length,
    failed: samples.filter((s) => !s.ok).length,
    min: sorted[0],
    median: sorted[Math.floor(sorted.length / 2)],
    max: sorted[sorted.length - 1],
  };
}

test('a group server flooding the live socket does not freeze the window', { skip }, async () => {
  await waitFor('the page', () => program.exec(`return !!window.__tessaroGroup;`), 60_000);
  await program.exec(
    `window.__tessaroGroup.pointAt(arguments[0]); window.__leaving = true; location.reload();`,
    [server.origin],
  );
  await waitFor(
    'the reloaded page',
    () => program.exec(`return !window.__leaving && !!document.querySelector('.app-shell .topbar') && !!window.__tessaroGroup;`),
    60_000,
  );
  await waitFor('the group panel', () => clickIn('Группа', "document.querySelector('.topbar')"));
  assert.equal(await program.chooseGroupChannel('Интернет'), true);
  assert.equal(await clickIn('Создать группу', dialog), true);
  await waitFor('the room', async () => (await dialogText()).includes('Группа создана'), 30_000);
  const [room] = server.rooms.values();
  const upgrades = () => server.frames.filter((f) => f.dir === 'http' && f.message.query).length;

  const quiet = await statusLatencies(2_000);
  const memoryBefore = webProcessKiB();
  const roster = (n) => ({
    type: 'participants',
    participants: Array.from({ length: 20 }, (_, i) => ({ id: `p${i}`, name: `Участник ${i} ${n}`, master: i === 0, ready: n % 2 === 0, connected: true })),
  });
  const floods = [
    { what: 'small messages', send: () => server.flood(room.code, { type: 'note', n: 1 }, 300_000) },
    { what: 'participant lists', send: () => server.flood(room.code, roster(1), 100_000) },
    { what: '400 KB messages', send: () => server.flood(room.code, { type: 'note', pad: 'x'.repeat(400_000) }, 200) },
  ];
  const figures = [{ what: 'quiet', ...quiet, webKiB: memoryBefore }];
  console.log(`flood figures (audio_status round trip in ms, web process KiB): ${JSON.stringify(figures[0])}`);
  for (const flood of floods) {
    const connections = upgrades();
    flood.send();
    const during = await statusLatencies(6_000);
    // The socket was dropped and came back.
    const dropped = await waitFor(`the socket back after the ${flood.what}`, () => upgrades() > connections, 20_000).then(
      () => true,
      () => false,
    );
    figures.push({ what: flood.what, ...during, webKiB: webProcessKiB(), dropped });
    console.log(`flood figures: ${JSON.stringify(figures[figures.length - 1])}`);
  }
  for (const f of figures.slice(1)) {
    assert.equal(f.failed, 0, `audio_status failed during the flood of ${f.what}`);
    assert.equal(f.dropped, true, `the server flooding ${f.what} was not dropped`);
  }
});
