// Two copies of the whole program, each in its own network namespace, joined
// to a bridge of this machine by veth pairs (nothing leaves the machine): one
// opens a LAN room from its group panel, the other finds it by its code
// through the real discovery broadcast and joins, and both panels list both
// devices. Runs as root only; elsewhere it says why it is skipped.
// The internet half of an "auto" group (the page over the fake group server,
// merged participants, readiness and commands across both channels) waits for
// the program's live socket commands.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';

import { ProgramDriver, skip as noProgram, waitFor } from './harness.mjs';

const tag = (process.pid % 10_000).toString(36);
// A private network (the program lists only private addresses as LAN
// addresses), in a part of 10/8 rarely in use, on the bridge alone.
const subnet = `10.${200 + (process.pid % 50)}.${(process.pid >> 6) % 250}`;
const bridge = `tsbr${tag}`;
const spaces = ['a', 'b'].map((side, i) => ({
  ns: `tessaro-e2e-${tag}-${side}`,
  outer: `tsv${tag}${side}`,
  inner: `tsi${tag}${side}`,
  ip: `${subnet}.${i + 1}`,
}));

function sh(...args) {
  return execFileSync('ip', args, { stdio: ['ignore', 'pipe', 'pipe'] }).toString();
}

function namespacesAllowed() {
  if (process.getuid?.() !== 0) return 'needs root for network namespaces';
  try {
    sh('netns', 'add', `tessaro-e2e-${tag}-probe`);
    sh('netns', 'del', `tessaro-e2e-${tag}-probe`);
    return false;
  } catch (error) {
    return `network namespaces not allowed here: ${String(error.stderr ?? error).trim()}`;
  }
}

const skip = noProgram || namespacesAllowed();

// A program driven through a WebKitWebDriver that runs inside a namespace and
// listens on that namespace's bridge address.
class SpacedProgram extends ProgramDriver {
  constructor(space) {
    super();
    this.space = space;
  }

  async start() {
    const port = 40_000 + (process.pid % 5_000);
    this.url = `http://${this.space.ip}:${port}`;
    const env = { ...process.env, XDG_DATA_HOME: `${this.dataHome}/data`, XDG_CACHE_HOME: `${this.dataHome}/cache` };
    delete env.TESSARO_LAN_LOOPBACK_ONLY;
    this.driver = spawn('ip', ['netns', 'exec', this.space.ns, 'WebKitWebDriver', `--port=${port}`, `--host=${this.space.ip}`], {
      env,
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    let driverErr = '';
    this.driver.stderr.on('data', (d) => (driverErr += d));
    await waitFor('WebKitWebDriver in its namespace', async () => {
      try {
        return (await fetch(this.url + '/status')).ok;
      } catch {
        if (this.driver.exitCode !== null) throw new Error(`WebKitWebDriver exited: ${driverErr}`);
        return false;
      }
    }, 30_000);
    await this.openSession();
  }
}

const programs = [];

before(async () => {
  if (skip) return;
  sh('link', 'add', bridge, 'type', 'bridge');
  sh('addr', 'add', `${subnet}.254/24`, 'brd', '+', 'dev', bridge);
  sh('link', 'set', bridge, 'up');
  for (const s of spaces) {
    sh('netns', 'add', s.ns);
    sh('link', 'add', s.outer, 'type', 'veth', 'peer', 'name', s.inner);
    sh('link', 'set', s.outer, 'master', bridge);
    sh('link', 'set', s.outer, 'up');
    sh('link', 'set', s.inner, 'netns', s.ns);
    // With its broadcast address, and a way for 255.255.255.255 (discovery
    // sends there too) onto the bridge alone: no default route, so nothing
    // from inside can leave the machine.
    sh('-n', s.ns, 'addr', 'add', `${s.ip}/24`, 'brd', '+', 'dev', s.inner);
    sh('-n', s.ns, 'link', 'set', s.inner, 'up');
    sh('-n', s.ns, 'link', 'set', 'lo', 'up');
    sh('-n', s.ns, 'route', 'add', '255.255.255.255/32', 'dev', s.inner);
  }
  for (const s of spaces) {
    const p = new SpacedProgram(s);
    programs.push(p);
    await p.start();
  }
});

after(async () => {
  if (skip) return;
  for (const p of programs) {
    await p.invoke('local_session_leave', {}).catch(() => {});
    await p.stop();
  }
  for (const s of spaces) {
    try {
      sh('netns', 'del', s.ns);
    } catch {
      // Never made.
    }
  }
  try {
    sh('link', 'del', bridge);
  } catch {
    // Never made.
  }
});

const clickIn = (program, text, scope = 'document') =>
  program.exec(
    `const scope = ${scope}; const b = [...(scope?.querySelectorAll('button') ?? [])].find((e) => e.textContent.trim() === arguments[0]);
     if (!b || b.disabled) return false; b.click(); return true;`,
    [text],
  );
const dialogText = (program) => program.exec(`return document.querySelector('[role="dialog"]')?.textContent ?? '';`);
// Each member as "name state — connection".
const members = (program) =>
  program.exec(`return [...document.querySelectorAll('[role="dialog"] li')].map((li) => li.textContent).filter((t) => t.includes(' — ')).sort();`);

async function openPanel(program, name) {
  await waitFor('the group panel', () => clickIn(program, 'Группа', "document.querySelector('.topbar')"), 60_000);
  await clickIn(program, 'Изменить имя', `document.querySelector('[role="dialog"]')`);
  await program.exec(
    `const d = document.querySelector('[role="dialog"]');
     const input = [...d.querySelectorAll('label')].find((l) => l.textContent.includes('Название устройства'))?.querySelector('input');
     const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
     set.call(input, arguments[0]);
     input.dispatchEvent(new Event('input', { bubbles: true }));
     d.querySelector('details').open = true;
     [...d.querySelectorAll('label')].find((l) => l.textContent.trim() === 'Локальная сеть').querySelector('input').click();`,
    [name],
  );
}

test('a joiner in another network namespace finds the LAN room by its code and both panels list both devices', { skip }, async () => {
  const [master, joiner] = programs;
  await openPanel(master, 'Stage');
  assert.equal(await clickIn(master, 'Создать группу', `document.querySelector('[role="dialog"]')`), true);
  await waitFor('the room', async () => (await dialogText(master)).includes('Группа создана'), 30_000).catch(async (e) =>
    assert.fail(`${e.message}: ${await dialogText(master)}`),
  );
  const code = (await dialogText(master)).match(/(\d{3}) (\d{3})/)?.slice(1).join('');
  assert.match(code ?? '', /^\d{6}$/);
  // The master lists its address on the bridge for typing in by hand.
  assert.match(await dialogText(master), new RegExp(`${spaces[0].ip.replaceAll('.', '\\.')}:\\d+`));

  await openPanel(joiner, 'Bass');
  assert.equal(await clickIn(joiner, 'Присоединиться', `document.querySelector('[role="dialog"]')`), true);
  const field = await joiner.find('[role="dialog"] input[inputmode="numeric"]');
  await joiner.type(field, code);
  assert.equal(await clickIn(joiner, 'Подключиться', `document.querySelector('[role="dialog"]')`), true);
  await waitFor('the joined room', async () => (await dialogText(joiner)).includes('Подключено'), 30_000).catch(async (e) =>
    assert.fail(`${e.message}: ${await dialogText(joiner)}`),
  );
  assert.match(await dialogText(joiner), /Ведущее устройство: Stage/);
  await waitFor('both devices at the master', async () => (await members(master)).length === 2, 30_000).catch(async (e) =>
    assert.fail(`${e.message}: ${JSON.stringify(await members(master))}`),
  );
  assert.deepEqual(await members(master), ['Bass не готов — локально', 'Stage ведущее — локально']);
  await waitFor('both devices at the joiner', async () => (await members(joiner)).length === 2, 30_000);
  assert.deepEqual(await members(joiner), ['Bass не готов — локально', 'Stage ведущее — локально']);
});
