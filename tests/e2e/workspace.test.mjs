// The workspace in the real program: a setlist, a mode and two tracks made
// with real clicks and typing, the tracks reordered by dragging in the
// window, then the program quits and starts again and everything comes
// back from the web view's own storage. Control+Comma opens the settings.
// Run with `node --test tests/e2e/` under a display.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { ProgramDriver, skip, waitFor } from './harness.mjs';

const program = new ProgramDriver();
const exec = (...a) => program.exec(...a);
const CONTROL = '\uE009';
const ENTER = '\uE007';

before(async () => {
  if (!skip) await program.start();
});

after(async () => {
  if (!skip) await program.stop();
});

const stored = async () => ({
  project: JSON.parse((await exec(`return localStorage.getItem('orvenda-data-v1');`)) ?? 'null'),
  modes: JSON.parse((await exec(`return localStorage.getItem('orvenda-setlist-modes-v1');`)) ?? 'null'),
});

const clickOn = async (selector) => program.click(await waitFor(selector, async () => program.find(selector).catch(() => false)));

test('setlists, running order and mode choice survive a restart; the first track opens', { skip }, async () => {
  await waitFor('the workspace', () => exec(`return !!document.querySelector('.workspace-empty button');`));
  await clickOn('.workspace-empty button');
  const name = await program.find('.setlist-name-input');
  // Each call releases its modifiers at the end; within one call they stay held.
  await program.type(name, `${CONTROL}a`);
  await program.type(name, `Club${ENTER}`);
  await waitFor('the renamed setlist', () => exec(`return document.querySelector('.rail .setlist-name')?.textContent === 'Club';`));

  // A mode named in the form, which opens with its suggestion selected.
  await clickOn('.setlist-mode-bar summary');
  await clickOn('.setlist-mode-body button[title="Добавить режим"]');
  await program.type(await program.find('.setlist-mode-form input'), 'Acoustic');
  await clickOn('.setlist-mode-form button[type="submit"]');
  await waitFor('the new mode', () => exec(`return document.querySelector('.setlist-mode-current')?.textContent === 'Acoustic';`));

  for (let i = 0; i < 2; i++) {
    await clickOn('.add-track > button');
    await clickOn('.add-menu button');
  }
  await waitFor('two tracks', () => exec(`return document.querySelectorAll('.track-row').length === 2;`));
  const first = await waitFor('both tracks stored', async () => {
    const { project } = await stored();
    return project?.setlists?.[0]?.trackIds?.length === 2 && project;
  });
  const [a, b] = first.setlists[0].trackIds;
  assert.notEqual(a, b, 'two tracks made in a row have their own ids');

  // The second row dragged onto the first, through the window's own pointer.
  const dy = await exec(`const r = [...document.querySelectorAll('.track-row')].map((e) => e.getBoundingClientRect()); return Math.round(r[0].y - r[1].y);`);
  await program.drag(await program.find('.track-row:nth-child(2)'), 0, dy);
  const before = await waitFor('the new order stored', async () => {
    const s = await stored();
    return s.project.setlists[0].trackIds[0] === b && s;
  });
  const setlist = before.project.setlists[0];
  const acoustic = setlist.modes.find((m) => m.name === 'Acoustic');
  assert.deepEqual(setlist.trackIds, [b, a]);
  assert.deepEqual(setlist.modes.map((m) => m.name), ['Базовые настройки', 'Acoustic']);
  assert.deepEqual(before.modes, { [setlist.id]: acoustic.id });

  // Quit as the musician would, then start again with the same data.
  await program.invoke('automation_request_close', {}).catch(() => {});
  await waitFor('the window to close', async () => !(await program.alive()), 10_000);
  await program.closeSession();
  await program.openSession();

  await waitFor('the workspace again', () => exec(`return document.querySelectorAll('.track-row').length === 2;`));
  const after = await stored();
  assert.deepEqual(after.project.setlists, before.project.setlists);
  assert.deepEqual(after.modes, before.modes);
  assert.equal(await exec(`return document.querySelector('.rail .setlist.active .setlist-name')?.textContent;`), 'Club');
  assert.equal(await exec(`return document.querySelector('.setlist-mode-current')?.textContent;`), 'Acoustic');
  assert.equal(await exec(`return document.querySelector('.track-row.selected .track-pos')?.textContent;`), '1');
  assert.equal(await exec(`return document.querySelector('.editor .title-input')?.value;`), 'Без названия');

  // Control+Comma reaches the page as a real key press and opens the settings.
  assert.equal(await exec(`return !!document.querySelector('.settings-console');`), false);
  await program.chord(CONTROL, ',');
  await waitFor('the settings console', () => exec(`return !!document.querySelector('.settings-console');`), 5000);
});
