// The audio library folder in the real program: the Data pane's "Выбрать"
// opens the system folder dialog, the folder typed there becomes the
// library, and every stem moves onto it (a name the folder already holds is
// used as it is, a different file of the same name is copied in as "(2)", a
// source shared by two stems is copied once). Stems are then found in the
// library by file name: one file anywhere below it, or none when several
// carry the name. Run with `node --test tests/e2e/` under the test services.
//
// The folder dialog is GTK's own window, outside the web view that WebDriver
// drives, so the test answers it as the musician would: through the X server
// (focus on the new window, keys typed with the XTEST extension).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { createConnection } from 'node:net';
import { join } from 'node:path';

import { ProgramDriver, skip as noProgram, waitFor } from './harness.mjs';
import { writeStereoWav } from './sound.mjs';

const display = /^:(\d+)/.exec(process.env.DISPLAY ?? '')?.[1];
function sinkPresent(name) {
  try {
    return execFileSync('pactl', ['list', 'short', 'sinks'], { encoding: 'utf8' }).split('\n').some((l) => l.split('\t')[1] === name);
  } catch {
    return false;
  }
}

const skip =
  noProgram ||
  (display === undefined && 'no local X display') ||
  (!existsSync(`/tmp/.X11-unix/X${display}`) && 'no local X socket') ||
  (!sinkPresent('stage_a') && 'no test sound server with stage_a (scripts/test-services)');
const program = new ProgramDriver();
const exec = (...a) => program.exec(...a);
let root;

// ---------------------------------------------------------------- a small X11 client

const pad4 = (n) => (n + 3) & ~3;

class X11 {
  static async open(number) {
    const x = new X11();
    x.socket = createConnection(`/tmp/.X11-unix/X${number}`);
    x.buffer = Buffer.alloc(0);
    x.waiters = [];
    x.socket.on('data', (d) => {
      x.buffer = Buffer.concat([x.buffer, d]);
      x.pump();
    });
    await new Promise((ok, fail) => x.socket.once('connect', ok).once('error', fail));
    const setup = Buffer.alloc(12);
    setup.write('l', 0);
    setup.writeUInt16LE(11, 2);
    x.socket.write(setup);
    const head = await x.take(8);
    if (head[0] !== 1) throw new Error('the X server refused the connection');
    const data = await x.take(head.readUInt16LE(6) * 4);
    x.minKeycode = data[26];
    x.maxKeycode = data[27];
    const vendor = data.readUInt16LE(16);
    const formats = data[21];
    x.root = data.readUInt32LE(32 + pad4(vendor) + 8 * formats);
    return x;
  }

  pump() {
    while (this.waiters.length > 0 && this.buffer.length >= this.waiters[0].n) {
      const { n, ok } = this.waiters.shift();
      const chunk = this.buffer.subarray(0, n);
      this.buffer = this.buffer.subarray(n);
      ok(Buffer.from(chunk));
    }
  }

  take(n) {
    return new Promise((ok) => {
      this.waiters.push({ n, ok });
      this.pump();
    });
  }

  // One request; its reply (events skipped), or null for a request without one.
  async request(bytes, replied = true) {
    this.socket.write(bytes);
    if (!replied) return null;
    for (;;) {
      const head = await this.take(32);
      if (head[0] === 0) throw new Error(`X error ${head[1]} for request ${bytes[0]}`);
      if (head[0] !== 1) continue;
      const rest = await this.take(head.readUInt32LE(4) * 4);
      return Buffer.concat([head, rest]);
    }
  }

  static req(opcode, data, minor = 0) {
    const b = Buffer.alloc(4 + pad4(data.length));
    b[0] = opcode;
    b[1] = minor;
    b.writeUInt16LE(b.length / 4, 2);
    data.copy(b, 4);
    return b;
  }

  async init() {
    const name = Buffer.from('XTEST');
    const q = Buffer.alloc(4 + pad4(name.length));
    q.writeUInt16LE(name.length, 0);
    name.copy(q, 4);
    const ext = await this.request(X11.req(98, q));
    if (ext[8] !== 1) throw new Error('the X server has no XTEST');
    this.xtest = ext[9];
    const count = this.maxKeycode - this.minKeycode + 1;
    const m = Buffer.alloc(4);
    m[0] = this.minKeycode;
    m[1] = count;
    const map = await this.request(X11.req(101, m));
    const per = map[1];
    this.keys = new Map();
    for (let k = 0; k < count; k++) {
      for (let level = 0; level < Math.min(per, 2); level++) {
        const sym = map.readUInt32LE(32 + (k * per + level) * 4);
        if (sym !== 0 && !this.keys.has(sym)) this.keys.set(sym, { code: k + this.minKeycode, shift: level === 1 });
      }
    }
  }

  async viewableChildren() {
    const w = Buffer.alloc(4);
    w.writeUInt32LE(this.root);
    const tree = await this.request(X11.req(15, w));
    const n = tree.readUInt16LE(16);
    const out = [];
    for (let i = 0; i < n; i++) {
      const id = tree.readUInt32LE(32 + i * 4);
      const a = Buffer.alloc(4);
      a.writeUInt32LE(id);
      const attrs = await this.request(X11.req(3, a));
      if (attrs[26] === 2) out.push(id);
    }
    return out;
  }

  async focus(window) {
    const b = Buffer.alloc(8);
    b.writeUInt32LE(window, 0);
    const r = X11.req(42, b);
    r[1] = 1; // revert to the pointer root
    await this.request(r, false);
  }

  fake(type, code) {
    const b = Buffer.alloc(32);
    b[0] = type;
    b[1] = code;
    b.writeUInt32LE(this.root, 8);
    return this.request(X11.req(this.xtest, b, 2), false);
  }

  async key(sym) {
    const k = this.keys.get(sym);
    if (!k) throw new Error(`no key for keysym ${sym.toString(16)}`);
    const shift = this.keys.get(0xffe1).code;
    if (k.shift) await this.fake(2, shift);
    await this.fake(2, k.code);
    await this.fake(3, k.code);
    if (k.shift) await this.fake(3, shift);
  }

  async type(text) {
    for (const c of text) await this.key(c.codePointAt(0));
  }

  // Waits for every request sent so far to be handled (GetInputFocus).
  sync() {
    return this.request(X11.req(43, Buffer.alloc(0)));
  }

  close() {
    this.socket.destroy();
  }
}

// ---------------------------------------------------------------- the page

const clickButton = (text, scope = 'document') =>
  exec(
    `const scope = ${scope}; const b = [...(scope?.querySelectorAll('button') ?? [])].find((e) => e.textContent.trim() === arguments[0]);
     if (!b || b.disabled) return false; b.click(); return true;`,
    [text],
  );
const stored = async () => JSON.parse(await exec(`return localStorage.getItem('orvenda-data-v1');`));
const storedFolder = () => exec(`return localStorage.getItem('audio-folder');`);

const stem = (id, fileName, path) => ({ id, name: id, fileName, path, enabled: true, volume: 1, offsetMs: 0, outputId: 'output-1' });
const track = (id, stems) => ({
  id,
  title: id,
  hasBacking: true,
  audioStems: stems,
  blocks: [{ id: `${id}-b`, name: 'One', bars: 2, bpm: 120, sig: [4, 4], presetId: null, overrides: {} }],
});

function wav(path, hz) {
  writeStereoWav(path, 8000, 800, (i) => Math.sin((2 * Math.PI * hz * i) / 8000) * 0.3);
}

const audioSettings = {
  outputs: [{ id: 'output-1', name: 'Hall', device: 'stage_a', mode: 'stereo', channels: [0, 1] }],
  metroOutputId: 'output-1',
  defaultStemOutputId: 'output-1',
  outputMode: 'direct',
};

// Starts the page again on this repertoire and library folder.
async function openWith(project, folder) {
  await waitFor('the page', () => exec(`return !!document.querySelector('.app-shell');`));
  await exec(
    `localStorage.setItem('orvenda-data-v1', arguments[0]);
     localStorage.setItem('orvenda-audio-settings-v1', arguments[1]);
     if (arguments[2] === '') localStorage.removeItem('audio-folder');
     else localStorage.setItem('audio-folder', arguments[2]);
     // The page saves its own project as it unloads; this page must not.
     Storage.prototype.setItem = function () {};
     window.__leaving = true;
     location.reload();`,
    [JSON.stringify(project), JSON.stringify(audioSettings), folder],
  );
  await waitFor('the reloaded page', () => exec(`return !window.__leaving && !!document.querySelector('.app-shell .topbar');`));
}

before(async () => {
  if (skip) return;
  // Only lower-case letters and digits: the path is typed key by key.
  root = mkdtempSync('/tmp/tessarolib');
  if (/[^a-z0-9/]/.test(root)) {
    rmSync(root, { recursive: true, force: true });
    root = `/tmp/tessarolib${process.pid}`;
    mkdirSync(root);
  }
  await program.start();
});

after(async () => {
  if (skip) return;
  await program.stop();
  rmSync(root, { recursive: true, force: true });
});

test('a folder chosen in the Data pane becomes the library and every stem moves onto it', { skip }, async () => {
  const src = join(root, 'src');
  const lib = join(root, 'lib');
  mkdirSync(src);
  mkdirSync(lib);
  for (const [name, hz] of [['kept.wav', 200], ['clash.wav', 300], ['shared.wav', 400], ['alone.wav', 500]]) wav(join(src, name), hz);
  // The library already holds kept.wav (its own take) and a different clash.wav.
  wav(join(lib, 'kept.wav'), 250);
  wav(join(lib, 'clash.wav'), 350);
  const libKept = readFileSync(join(lib, 'kept.wav'));
  const libClash = readFileSync(join(lib, 'clash.wav'));

  const project = {
    schemaVersion: 3,
    tracks: {
      // The shared source first in both tracks: both look for it in the
      // folder before either copy has been made.
      t1: track('t1', [
        stem('shared1', 'shared.wav', join(src, 'shared.wav')),
        stem('kept', 'kept.wav', join(src, 'kept.wav')),
        // Shown under another name: the copy keeps the source's name, numbered past the clash.
        stem('clash', 'Clash take.wav', join(src, 'clash.wav')),
        stem('gone', 'gone.wav', join(src, 'gone.wav')),
      ]),
      t2: track('t2', [stem('shared2', 'shared.wav', join(src, 'shared.wav')), stem('alone', 'alone.wav', join(src, 'alone.wav'))]),
    },
    setlists: [{ id: 's1', name: 'Set', trackIds: ['t1', 't2'] }],
    presetDestinations: [],
    presetGroups: [],
    presets: [],
    effectGroups: [],
    effects: [],
  };
  await openWith(project, '');

  await waitFor('the settings', () => clickButton('Настройки', "document.querySelector('.topbar')"));
  await waitFor('the Data pane', () => clickButton('Данные', "document.querySelector('.settings-nav')"));
  await waitFor('the library row', () => exec(`return document.querySelector('.library-path')?.textContent === 'не задана';`));

  const x = await X11.open(display);
  try {
    await x.init();
    const before = new Set(await x.viewableChildren());
    assert.equal(await clickButton('Выбрать', "document.querySelector('.library-row')"), true);
    const dialog = await waitFor('the folder dialog', async () => (await x.viewableChildren()).find((w) => !before.has(w)));
    // Let the dialog settle before it takes the keyboard.
    await new Promise((r) => setTimeout(r, 50));
    await x.focus(dialog);
    // "/" opens the dialog's location entry, which takes the keys that follow
    // once it is shown (a real window: no virtual time to wait on); the path
    // and Return choose the folder.
    await x.type('/');
    await x.sync();
    await new Promise((r) => setTimeout(r, 300));
    await x.type(lib.slice(1));
    await x.sync();
    await new Promise((r) => setTimeout(r, 300));
    await x.key(0xff0d);
    await x.sync();
    await waitFor('the library folder', async () => (await storedFolder()) === lib, 10_000).catch(async () => {
      // Return on a folder's path may only open it: a second Return chooses the open folder.
      await x.key(0xff0d);
      await x.sync();
      await waitFor('the library folder', async () => (await storedFolder()) === lib, 10_000);
    });
  } finally {
    x.close();
  }

  assert.equal(await exec(`return document.querySelector('.library-path')?.textContent;`), lib);
  const stems = await waitFor('the relinked stems', async () => {
    const doc = await stored();
    const all = Object.fromEntries(Object.values(doc.tracks).flatMap((t) => t.audioStems.map((s) => [s.id, { path: s.path, fileName: s.fileName }])));
    return all.shared2.path.startsWith(lib) ? all : null;
  });
  assert.deepEqual(stems, {
    kept: { path: join(lib, 'kept.wav'), fileName: 'kept.wav' },
    clash: { path: join(lib, 'clash (2).wav'), fileName: 'clash (2).wav' },
    shared1: { path: join(lib, 'shared.wav'), fileName: 'shared.wav' },
    shared2: { path: join(lib, 'shared.wav'), fileName: 'shared.wav' },
    gone: { path: join(src, 'gone.wav'), fileName: 'gone.wav' },
    alone: { path: join(lib, 'alone.wav'), fileName: 'alone.wav' },
  });
  // One copy per source, nothing left half-written, the folder's own files untouched.
  assert.deepEqual(readdirSync(lib).sort(), ['alone.wav', 'clash (2).wav', 'clash.wav', 'kept.wav', 'shared.wav']);
  assert.deepEqual(readFileSync(join(lib, 'kept.wav')), libKept);
  assert.deepEqual(readFileSync(join(lib, 'clash.wav')), libClash);
  assert.deepEqual(readFileSync(join(lib, 'clash (2).wav')), readFileSync(join(src, 'clash.wav')));
  assert.deepEqual(readFileSync(join(lib, 'shared.wav')), readFileSync(join(src, 'shared.wav')));
});

test('a stem is found in the library by file name only when one file carries it', { skip }, async () => {
  const lib = join(root, 'found');
  for (const dir of ['a', 'a/deep', 'b', 'c']) mkdirSync(join(lib, dir), { recursive: true });
  wav(join(lib, 'a/deep/unique.wav'), 300);
  wav(join(lib, 'a/twice.wav'), 300);
  wav(join(lib, 'c/twice.wav'), 310);
  wav(join(lib, 'b/Case.wav'), 320);
  writeFileSync(join(lib, 'b/notes.txt'), 'unique.wav');

  const cases = [
    // [names asked, what the program answers]
    [['unique.wav'], { 'unique.wav': join(lib, 'a/deep/unique.wav') }],
    [['twice.wav'], { 'twice.wav': null }],
    [['missing.wav'], {}],
    [['case.wav'], {}],
    [['unique.wav', 'twice.wav', 'Case.wav', 'missing.wav'], { 'unique.wav': join(lib, 'a/deep/unique.wav'), 'twice.wav': null, 'Case.wav': join(lib, 'b/Case.wav') }],
  ];
  for (const [fileNames, expected] of cases) {
    assert.deepEqual(await program.invoke('find_library_audio', { folder: lib, fileNames }), { ok: expected }, fileNames.join(', '));
  }
  // A name that is not one plain component never reaches outside the folder.
  wav(join(root, 'outside.wav'), 330);
  for (const name of ['../outside.wav', 'a/twice.wav', '..', '.']) {
    const reply = await program.invoke('find_library_audio', { folder: lib, fileNames: [name] });
    assert.ok(reply.err !== undefined || Object.keys(reply.ok).length === 0, `${name}: ${JSON.stringify(reply)}`);
  }
});

test('the editor loads a stem whose own file is gone from the one library file of its name, and names the clash of two', { skip }, async () => {
  const lib = join(root, 'editor');
  for (const dir of ['x/y', 'z']) mkdirSync(join(lib, dir), { recursive: true });
  wav(join(lib, 'x/y/solo.wav'), 300);
  wav(join(lib, 'x/pair.wav'), 300);
  wav(join(lib, 'z/pair.wav'), 310);
  const gone = join(root, 'nowhere');
  const project = {
    schemaVersion: 3,
    tracks: {
      t1: { ...track('t1', [stem('solo', 'solo.wav', join(gone, 'solo.wav'))]), title: 'Solo' },
      t2: { ...track('t2', [stem('pair', 'pair.wav', join(gone, 'pair.wav'))]), title: 'Pair' },
    },
    setlists: [{ id: 's1', name: 'Set', trackIds: ['t1', 't2'] }],
    presetDestinations: [],
    presetGroups: [],
    presets: [],
    effectGroups: [],
    effects: [],
  };
  await openWith(project, lib);

  await exec(`[...document.querySelectorAll('.track-row')][0].click();`);
  await waitFor('the Solo track', () => exec(`return document.querySelector('.editor .title-input')?.value === 'Solo';`));
  await waitFor('the loaded stem', () => exec(`return !!document.querySelector('.editor-audio-console .wt-play:not([disabled])');`), 20_000);
  assert.equal(await exec(`return document.querySelector('.audio-problem')?.textContent ?? null;`), null);

  await exec(`[...document.querySelectorAll('.track-row')][1].click();`);
  await waitFor('the Pair track', () => exec(`return document.querySelector('.editor .title-input')?.value === 'Pair';`));
  const problem = await waitFor('the audio problem', () => exec(`return document.querySelector('.audio-problem')?.textContent ?? null;`), 10_000);
  assert.match(problem, /В медиатеке есть несколько файлов с таким именем\. Выберите нужный файл\./);
});
