// Drives the real program under a display through WebKitWebDriver. Shared by
// every whole-program test: start a driver, open sessions (each one starts
// the program with --automation), run scripts in the page, call commands.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, readFileSync, readlinkSync, rmSync, writeFileSync } from 'node:fs';
import { createServer as createNetServer } from 'node:net';
import { tmpdir } from 'node:os';
import { basename, dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const programPath = resolve(process.env.TESSARO_BIN ?? join(here, '../../build/src/app/tessaro'));
const driverPath = process.env.WEBKIT_WEBDRIVER ?? 'WebKitWebDriver';

// A reason to skip, or false when the program can be driven here.
export const skip = !process.env.DISPLAY
  ? 'no DISPLAY: run under xvfb-run -a'
  : !existsSync(programPath)
    ? `program not built at ${programPath} (set TESSARO_BIN)`
    : false;

export function freePort() {
  return new Promise((ok, fail) => {
    const s = createNetServer();
    s.once('error', fail);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => ok(port));
    });
  });
}

export async function waitFor(what, fn, ms = 15_000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

/**
 * Starts a fake on a fixed port that other whole-program tests also take:
 * while another process still holds it, tries again every half second
 * (the port is outside the program, so real time is what it waits in).
 */
export async function onFixedPort(start, ms = 120_000) {
  for (const end = Date.now() + ms; ; ) {
    try {
      return await start();
    } catch (error) {
      if (error.code !== 'EADDRINUSE' || Date.now() > end) throw error;
      await new Promise((again) => setTimeout(again, 500));
    }
  }
}

// One second of a 16-bit stereo sine at 48 kHz, as a WAV file.
export function writeSineWav(path, hz = 440) {
  const rate = 48000;
  const data = Buffer.alloc(rate * 4);
  for (let i = 0; i < rate; i++) {
    const v = Math.round(0.5 * 32767 * Math.sin((2 * Math.PI * hz * i) / rate));
    data.writeInt16LE(v, 4 * i);
    data.writeInt16LE(v, 4 * i + 2);
  }
  const header = Buffer.alloc(44);
  header.write('RIFF', 0);
  header.writeUInt32LE(36 + data.length, 4);
  header.write('WAVEfmt ', 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(2, 22);
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * 4, 28);
  header.writeUInt16LE(4, 32);
  header.writeUInt16LE(16, 34);
  header.write('data', 36);
  header.writeUInt32LE(data.length, 40);
  writeFileSync(path, Buffer.concat([header, data]));
}

// The program WebKitWebDriver started: its child running the built binary.
export function programPid(driverPid) {
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (parent === driverPid && readlinkSync(`/proc/${entry}/exe`) === programPath) return Number(entry);
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  return undefined;
}

// Running, as opposed to ended (gone, or a zombie its driver has not reaped).
export function running(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
}

// Loads stems straight through the engine. The page loads its own open
// track once the outputs are first configured, and a newer load overtakes an
// older one ("audio loading superseded"): the test's load is then sent again.
export async function loadStems(program, stems, ms = 15_000) {
  const end = Date.now() + ms;
  for (;;) {
    const answer = await program.invoke('audio_load_stems', { stems });
    if (answer?.err !== 'audio loading superseded' || Date.now() > end) return answer;
  }
}

/**
 * A project document as the page stores it: these tracks (by id) and
 * setlists, and no presets or effects unless `rest` gives them.
 */
export const projectOf = (tracks, setlists, rest = {}) => ({
  schemaVersion: 3,
  tracks,
  setlists,
  presetDestinations: [],
  presetGroups: [],
  presets: [],
  effectGroups: [],
  effects: [],
  ...rest,
});

/**
 * A backing track of one stem, the file at `stem`, heard on "output-1", in
 * 4/4 at 120 bpm unless `fields` says otherwise; `fields` adds or replaces
 * any other field of the track.
 */
export const stemTrack = (id, title, stem, blocks, fields = {}) => ({
  id,
  title,
  hasBacking: true,
  defaultBpm: 120,
  defaultSig: [4, 4],
  playbackRate: 1,
  audioStems: [{ id: `${id}-st`, name: 'Tone', fileName: basename(stem), path: stem, enabled: true, volume: 1, offsetMs: 0, outputId: 'output-1' }],
  audioPath: stem,
  audioName: basename(stem),
  blocks,
  ...fields,
});

/** Sound settings with one stereo output, "Hall" on the null sink stage_a, for the stems and the click. */
export const STAGE_A_SETTINGS = {
  outputs: [{ id: 'output-1', name: 'Hall', device: 'stage_a', mode: 'stereo', channels: [0, 1] }],
  metroOutputId: 'output-1',
  defaultStemOutputId: 'output-1',
  outputMode: 'direct',
};

export class ProgramDriver {
  // dataHome: a fresh folder for the program's data (local storage, logs).
  // launcher: a program and its arguments that start the program in its
  // place (as `prlimit --fsize=N` does), or none.
  constructor({ launcher } = {}) {
    this.dataHome = mkdtempSync(join(tmpdir(), 'tessaro-e2e-'));
    this.session = undefined;
    this.launcher = launcher;
  }

  async start() {
    const port = await freePort();
    this.url = `http://127.0.0.1:${port}`;
    this.driver = spawn(driverPath, [`--port=${port}`], {
      env: {
        ...process.env,
        XDG_DATA_HOME: join(this.dataHome, 'data'),
        XDG_CACHE_HOME: join(this.dataHome, 'cache'),
      },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    let driverErr = '';
    this.driver.stderr.on('data', (d) => (driverErr += d));
    await waitFor('WebKitWebDriver', async () => {
      try {
        return (await fetch(this.url + '/status')).ok;
      } catch {
        if (this.driver.exitCode !== null) throw new Error(`WebKitWebDriver exited: ${driverErr}`);
        return false;
      }
    });
    await this.openSession();
  }

  async wd(method, path, body) {
    const res = await fetch(this.url + path, {
      method,
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(30_000),
    });
    const json = await res.json();
    if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${JSON.stringify(json.value)}`);
    return json.value;
  }

  // Starts the program (again) and waits until its page has rendered.
  async openSession() {
    const created = await this.wd('POST', '/session', {
      capabilities: {
        alwaysMatch: {
          'webkitgtk:browserOptions': this.launcher
            ? { binary: this.launcher[0], args: [...this.launcher.slice(1), programPath, '--automation'] }
            : { binary: programPath, args: ['--automation'] },
        },
      },
    });
    this.session = created.sessionId;
    await this.wd('POST', `/session/${this.session}/timeouts`, { script: 15_000 });
    await waitFor('#root content', () =>
      this.exec(`const r = document.querySelector('#root'); return !!r && r.children.length > 0;`),
    );
  }

  async closeSession() {
    if (this.session) await this.wd('DELETE', `/session/${this.session}`).catch(() => {});
    this.session = undefined;
  }

  exec(script, args = []) {
    return this.wd('POST', `/session/${this.session}/execute/sync`, { script, args });
  }

  // The last argument of an async script is its completion callback.
  execAsync(script, args = []) {
    return this.wd('POST', `/session/${this.session}/execute/async`, { script, args });
  }

  // A command through the page's bridge; the outcome as {ok} or {err, type}.
  invoke(name, args) {
    return this.execAsync(
      `const done = arguments[arguments.length - 1];
       window.__tessaro.invoke(arguments[0], arguments[1]).then(
         (v) => done({ ok: v === undefined ? null : v }),
         (e) => done({ err: e, type: typeof e }));`,
      [name, args],
    );
  }

  // The WebDriver reference of the first element a CSS selector finds.
  async find(selector) {
    const found = await this.wd('POST', `/session/${this.session}/element`, { using: 'css selector', value: selector });
    return Object.values(found)[0];
  }

  click(element) {
    return this.wd('POST', `/session/${this.session}/element/${element}/click`, {});
  }

  // Replaces the text of the field a script answers by typing, as a hand
  // would (emptied, then the keys), and answers the field's value after.
  // In the group dialog a value set by a script was at times not seen.
  async fill(script, text, args = []) {
    const element = await this.exec(script, args);
    if (!element) throw new Error(`nothing to fill: ${script}`);
    const reference = Object.values(element)[0];
    await this.wd('POST', `/session/${this.session}/element/${reference}/clear`, {});
    await this.type(reference, text);
    return this.exec('return arguments[0].value;', [element]);
  }

  // In the open group dialog, unfolds the channel choice and picks the
  // channel of that label with the pointer; answers whether it took.
  chooseGroupChannel(label) {
    return this.pick(
      `const d = document.querySelector('[role="dialog"]');
       d.querySelector('[role="radiogroup"]').closest('details').open = true;
       return [...d.querySelectorAll('label')].find((l) => l.textContent.trim() === arguments[0]).querySelector('input');`,
      [label],
    );
  }

  // Clicks with the pointer the element a script answers, as a hand would,
  // and answers its `checked` after. A script's own click() on a radio or
  // check box was at times not seen by the page: the box went back unchanged.
  async pick(script, args = []) {
    const element = await this.exec(script, args);
    if (!element) throw new Error(`nothing to pick: ${script}`);
    const reference = Object.values(element)[0];
    await this.click(reference);
    return this.exec('return arguments[0].checked;', [element]);
  }

  // Types into an element as the keyboard would.
  type(element, text) {
    return this.wd('POST', `/session/${this.session}/element/${element}/value`, { text });
  }

  // Real input through the window: pointer and key action sequences, then
  // everything released.
  async actions(sources) {
    await this.wd('POST', `/session/${this.session}/actions`, { actions: sources });
    await this.wd('DELETE', `/session/${this.session}/actions`);
  }

  // A press on one element that moves by (dx, dy) in steps of a few pixels, then lets go.
  drag(element, dx, dy, steps = 10) {
    const moves = Array.from({ length: steps }, () => ({
      type: 'pointerMove', origin: 'pointer', x: Math.round(dx / steps), y: Math.round(dy / steps), duration: 20,
    }));
    return this.actions([{
      type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' },
      actions: [
        { type: 'pointerMove', origin: { 'element-6066-11e4-a52e-4f735466cecf': element }, x: 0, y: 0 },
        { type: 'pointerDown', button: 0 },
        ...moves,
        { type: 'pause', duration: 100 },
        { type: 'pointerUp', button: 0 },
      ],
    }]);
  }

  // Presses keys together (WebDriver key codes, e.g. '\uE009' for Control) and releases them in reverse.
  chord(...keys) {
    return this.actions([{
      type: 'key', id: 'keyboard',
      actions: [...keys.map((value) => ({ type: 'keyDown', value })), ...[...keys].reverse().map((value) => ({ type: 'keyUp', value }))],
    }]);
  }

  // Whether the program still answers: false once its window has gone.
  async alive() {
    try {
      await this.exec('return 1;');
      return true;
    } catch {
      return false;
    }
  }

  async stop() {
    await this.closeSession();
    this.driver?.kill();
    // The program may still be writing its last log lines while it exits.
    try {
      rmSync(this.dataHome, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    } catch (error) {
      console.warn(`could not remove ${this.dataHome}: ${error.message}`);
    }
  }
}
