// One "auto" group across both channels: two copies of the whole program,
// each in its own network namespace on a bridge of this machine, and the
// web page in Chromium. The fake group server listens on the bridge; inside
// each namespace a relay makes it 127.0.0.1:8787, the only plain-http group
// server a program accepts, and the page reaches it through a relay on this
// machine's loopback. The master opens the internet room and a LAN room under
// the same code; the second program joins by that code and the page by its
// join link, both over the internet; every panel lists each member once,
// master first, the master folded across its two channels. With its internet
// cut, the second program falls back to the LAN room, found by the real
// discovery broadcast. Runs as root only; elsewhere it says why it is skipped.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { once } from 'node:events';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { extname, join, resolve, sep } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

import { skip as noProgram, waitFor } from './harness.mjs';
import { SpacedProgram, all, closeAll, makeNetwork, namespacesSkip, relay } from './netns.mjs';
import { startGroupServer } from '../fakes/group_server/group_server.mjs';

// The page's tools come with the interface's development packages.
const webDir = fileURLToPath(new URL('../../web/', import.meta.url));
const require = createRequire(join(webDir, 'package.json'));
const { WebSocketServer } = require('ws');
const { chromium } = require('playwright-core');

const tag = `g${(process.pid % 10_000).toString(36)}`;
const chromiumPath = '/usr/bin/chromium';
const skip = noProgram || (!existsSync(chromiumPath) && `no Chromium at ${chromiumPath}`) || namespacesSkip(tag);

const MASTER = 'Stage';
// Lower case: the panel's locale order puts it before "Phone", plain
// code-point order after it.
const JOINER = 'bass';
const PAGE = 'Phone';
// The group server origin the program's window and its native socket admit.
const PROGRAM_SERVER = 'http://127.0.0.1:8787';

let network = null;
let server = null;
const relays = new Map();
const programs = [];
let page = null;
let browser = null;
let served = null;
let pageDir = null;

// The built page served the way the shell serves it, under a policy that
// admits the group server's relay alone.
async function servePage(dir, serverOrigin) {
  const types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8', '.svg': 'image/svg+xml', '.woff2': 'font/woff2' };
  const policy = `default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' blob: data:; font-src 'self' data:; connect-src 'self' ${serverOrigin} ${serverOrigin.replace(/^http:/, 'ws:')}`;
  const root = resolve(dir);
  const http = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? '/', 'http://127.0.0.1').pathname);
    const file = resolve(root, '.' + (path === '/' ? '/index.html' : path));
    if (!file.startsWith(root + sep)) return res.writeHead(403).end();
    try {
      const body = await readFile(file);
      res.writeHead(200, { 'Content-Type': types[extname(file)] ?? 'application/octet-stream', 'Content-Security-Policy': policy });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  http.listen(0, '127.0.0.1');
  await once(http, 'listening');
  return { origin: `http://127.0.0.1:${http.address().port}`, close: () => new Promise((done) => http.close(() => done())) };
}

async function buildPage(serverOrigin) {
  pageDir = mkdtempSync(join(tmpdir(), 'tessaro-auto-page-'));
  // Join links need the page's own origin: serve first, then build into the served folder.
  served = await servePage(pageDir, serverOrigin);
  const { build } = await import(pathToFileURL(require.resolve('vite')).href);
  process.env.TESSARO_GROUP_SERVER = serverOrigin;
  process.env.TESSARO_PUBLIC_URL = served.origin + '/';
  try {
    await build({ root: webDir, configFile: join(webDir, 'vite.config.ts'), logLevel: 'silent', build: { outDir: pageDir, emptyOutDir: true } });
  } finally {
    delete process.env.TESSARO_GROUP_SERVER;
    delete process.env.TESSARO_PUBLIC_URL;
  }
}

before(async () => {
  if (skip) return;
  network = makeNetwork(tag, ['a', 'b']);
  server = await startGroupServer({ WebSocketServer, host: network.gateway, port: 0 });
  const target = { host: network.gateway, port: server.port };
  for (const s of network.spaces) relays.set(s.ns, await relay(s.ns, 8787, target));
  const pageRelay = await relay(null, 0, target);
  relays.set('page', pageRelay);
  await buildPage(`http://127.0.0.1:${pageRelay.port}`);
  for (const [i, s] of network.spaces.entries()) {
    const p = new SpacedProgram(s);
    programs.push(p);
    await p.start();
    await pointAtFake(p, i === 0 ? MASTER : JOINER);
  }
});

// Every step runs whatever failed before it: ports, processes and
// namespaces are freed on every path.
after(async () => {
  const steps = [
    () => browser?.close(),
    () => served?.close(),
    () => pageDir && rmSync(pageDir, { recursive: true, force: true }),
    () => closeAll(programs, null),
    ...[...relays.values()].map((r) => () => r.close()),
    () => server?.close(),
    () => network?.close(),
  ];
  await all(steps);
});

const dialog = `document.querySelector('[role="dialog"]')`;
const clickIn = (program, text, scope = dialog) =>
  program.exec(
    `const scope = ${scope}; const b = [...(scope?.querySelectorAll('button') ?? [])].find((e) => e.textContent.trim() === arguments[0]);
     if (!b || b.disabled) return false; b.click(); return true;`,
    [text],
  );
const dialogText = (program) => program.exec(`return ${dialog}?.textContent ?? '';`);
// Each member as "name state — connection", in the panel's order.
const memberList = `[...document.querySelectorAll('[role="dialog"] .group-members li')].map((li) => li.textContent.trim())`;
const members = (program) => program.exec(`return ${memberList};`);
const pageMembers = () => page.evaluate(memberList);
const channels = (program) => program.exec(`return window.__tessaroGroup.session().channels;`);

// Points the driven window's group session at the relay to the fake, stores
// the device name and loads the page again.
async function pointAtFake(program, name) {
  await waitFor('the page', () => program.exec(`return !!window.__tessaroGroup;`), 60_000);
  await program.exec(
    `window.__tessaroGroup.pointAt(arguments[0]);
     localStorage.setItem('tessaro:group-device-name', arguments[1]);
     window.__leaving = true;
     location.reload();`,
    [PROGRAM_SERVER, name],
  );
  await waitFor(
    'the reloaded page',
    () => program.exec(`return !window.__leaving && !!document.querySelector('.app-shell .topbar') && !!window.__tessaroGroup;`),
    60_000,
  );
}

async function openPanel(program, channel) {
  await waitFor('the group panel', () => clickIn(program, 'Группа', "document.querySelector('.topbar')"), 60_000);
  assert.equal(await program.chooseGroupChannel(channel), true);
}

async function joinByCode(program, code) {
  // The join fields stay open from an earlier join: the button folds them.
  const open = await program.exec(`return !!${dialog}?.querySelector('input[inputmode="numeric"]');`);
  if (!open) assert.equal(await clickIn(program, 'Присоединиться'), true);
  const field = await program.find('[role="dialog"] input[inputmode="numeric"]');
  await program.wd('POST', `/session/${program.session}/element/${field}/clear`, {});
  await program.type(field, code);
  assert.equal(await clickIn(program, 'Подключиться'), true);
}

async function until(what, read, expected, ms = 60_000) {
  let last;
  await waitFor(what, async () => {
    last = await read();
    return JSON.stringify(last) === JSON.stringify(expected);
  }, ms).catch(() => assert.deepEqual(last, expected, `timed out waiting for ${what}`));
}

let code = null;

test('a master on both channels, a program and a page over the internet: every panel lists each member once', { skip }, async () => {
  const [master, joiner] = programs;
  await openPanel(master, 'Авто');
  assert.equal(await clickIn(master, 'Создать группу'), true);
  await waitFor('the room on both channels', async () => {
    const c = await channels(master);
    return c.local && c.server;
  }, 60_000).catch(async (e) => assert.fail(`${e.message}: ${await dialogText(master)}\n${JSON.stringify(server.frames.slice(0, 20))}`));
  assert.match(await dialogText(master), /Группа создана/);

  // One internet room, made without a code; the LAN room took its code.
  assert.equal(server.rooms.size, 1);
  const [room] = server.rooms.values();
  code = room.code;
  assert.equal(await master.exec(`return window.__tessaroGroup.session().code;`), code);
  assert.equal(await master.exec(`return window.__tessaroGroup.session().lan.state.code;`), code);
  assert.match((await dialogText(master)).replace(/\s+/g, ' '), new RegExp(`${code.slice(0, 3)} ${code.slice(3)}`));

  await openPanel(joiner, 'Авто');
  await joinByCode(joiner, code);
  await waitFor('the joined room', async () => (await dialogText(joiner)).includes('Подключено'), 60_000).catch(async (e) =>
    assert.fail(`${e.message}: ${await dialogText(joiner)}`),
  );
  // An "auto" join that the group server welcomes stays on the internet.
  assert.deepEqual(await channels(joiner), { local: false, server: true });

  browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const context = await browser.newContext();
  await context.addInitScript((name) => localStorage.setItem('tessaro:group-device-name', name), PAGE);
  page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('console', (m) => m.type() === 'error' && problems.push(`console error: ${m.text()}`));
  await page.goto(`${served.origin}/?group=${code}`, { waitUntil: 'load' });
  await page.getByRole('dialog').getByText('Подключено', { exact: true }).waitFor({ timeout: 60_000 });

  // The program sockets spoke the native protocol, the page's the browser's;
  // only the master's carried the room's token.
  const queries = server.frames.filter((f) => f.dir === 'http' && f.message.query).map((f) => f.message.query);
  assert.deepEqual(
    queries.map(({ name, start_protocol, master_token }) => ({ name, start_protocol, token: master_token === room.token })),
    [
      { name: MASTER, start_protocol: '4', token: true },
      { name: JOINER, start_protocol: '4', token: false },
      { name: PAGE, start_protocol: '2', token: false },
    ],
  );
  assert.ok(queries.every((q) => q.code === code));

  const overInternet = [`${MASTER} ведущее — интернет`, `${JOINER} не готов — интернет`, `${PAGE} не готов — интернет`];
  await until("the master's members", () => members(master), [`${MASTER} ведущее — локально + интернет`, ...overInternet.slice(1)]);
  await until("the joiner's members", () => members(joiner), overInternet);
  await until("the page's members", pageMembers, overInternet);
  assert.deepEqual(problems, []);
});

test('a program without internet joins the same "auto" group over the LAN, found by discovery', { skip }, async () => {
  assert.ok(code, 'the group of the first test');
  const [master, joiner] = programs;
  assert.equal(await clickIn(joiner, 'Выйти из группы'), true);
  await waitFor('the setup view', async () => (await dialogText(joiner)).includes('Создать группу'));
  await until('the room without the joiner', () => [...server.rooms.get(code).members.values()].map((m) => m.name).sort(), [MASTER, PAGE].sort());
  // Its namespace loses its way to the group server: an "auto" join falls
  // back to the LAN.
  await relays.get(joiner.space.ns).close();
  const upgrades = server.frames.filter((f) => f.dir === 'http' && f.message.query).length;

  await joinByCode(joiner, code);
  await waitFor('the LAN room', async () => (await channels(joiner)).local, 60_000).catch(async (e) =>
    assert.fail(`${e.message}: ${await dialogText(joiner)}`),
  );
  assert.deepEqual(await channels(joiner), { local: true, server: false });
  assert.match(await dialogText(joiner), /Ведущее устройство: Stage/);
  assert.equal(server.frames.filter((f) => f.dir === 'http' && f.message.query).length, upgrades);

  await until("the master's members", () => members(master), [
    `${MASTER} ведущее — локально + интернет`,
    `${JOINER} не готов — локально`,
    `${PAGE} не готов — интернет`,
  ]);
  await until("the joiner's members", () => members(joiner), [`${MASTER} ведущее — локально`, `${JOINER} не готов — локально`]);
  await until("the page's members", pageMembers, [`${MASTER} ведущее — интернет`, `${PAGE} не готов — интернет`]);
  assert.deepEqual(await channels(master), { local: true, server: true });
});
