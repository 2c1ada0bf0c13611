// Two copies of the whole program, each in its own network namespace, joined
// to a bridge of this machine by veth pairs (nothing leaves the machine): one
// opens a LAN room from its group panel, the other finds it by its code
// through the real discovery broadcast and joins, and both panels list both
// devices. Runs as root only; elsewhere it says why it is skipped.
// The same network with the group server added: group_auto.test.mjs.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { skip as noProgram, waitFor } from './harness.mjs';
import { SpacedProgram, closeAll, makeNetwork, namespacesSkip } from './netns.mjs';

const tag = `n${(process.pid % 10_000).toString(36)}`;
const skip = noProgram || namespacesSkip(tag);

let network = null;
let spaces = [];
const programs = [];

before(async () => {
  if (skip) return;
  network = makeNetwork(tag, ['a', 'b']);
  spaces = network.spaces;
  for (const s of spaces) {
    const p = new SpacedProgram(s);
    programs.push(p);
    await p.start();
  }
});

after(() => closeAll(programs, network));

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
  assert.equal(
    await program.fill(
      `return [...document.querySelector('[role="dialog"]').querySelectorAll('label')].find((l) => l.textContent.includes('Название устройства'))?.querySelector('input');`,
      name,
    ),
    name,
  );
  assert.equal(await program.chooseGroupChannel('Локальная сеть'), true);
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
