// The window refuses to close while the project cannot be saved, and closes
// once saving works again: the page answers the window's close request.
// Run with `node --test tests/e2e/` under a display.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { ProgramDriver, skip, waitFor } from './harness.mjs';

const program = new ProgramDriver();

before(async () => {
  if (!skip) await program.start();
});

after(async () => {
  if (!skip) await program.stop();
});

// Storage that refuses writes, as a full disk does, switchable from the test.
const FAIL_STORAGE = `
  if (!window.__realSetItem) window.__realSetItem = Storage.prototype.setItem;
  Storage.prototype.setItem = function () { throw new DOMException('full', 'QuotaExceededError'); };`;
const HEAL_STORAGE = `Storage.prototype.setItem = window.__realSetItem;`;

test('a failed save vetoes the window close; a successful one lets it close', { skip }, async () => {
  // The page listens for the close request once the application shell is up.
  await waitFor('the application shell', () => program.exec(`return !!document.querySelector('.app-shell');`));
  await program.exec(FAIL_STORAGE);
  // An edit that can only reach storage through a later save.
  await program.exec(`document.querySelector('.workspace-empty button').click();`);
  assert.deepEqual(await program.invoke('automation_request_close', {}), { ok: null });

  // The save fails: the notice appears and the window stays.
  await waitFor('the save notice', () => program.exec(`return !!document.querySelector('.project-save-notice');`));
  await new Promise((r) => setTimeout(r, 1000));
  assert.equal(await program.alive(), true, 'the window is still open');

  await program.exec(HEAL_STORAGE);
  await program.invoke('automation_request_close', {}).catch(() => {});
  await waitFor('the window to close', async () => !(await program.alive()), 10_000);

  // The save made on the way out is what the next start finds.
  await program.closeSession();
  await program.openSession();
  const stored = JSON.parse(await program.exec(`return localStorage.getItem('orvenda-data-v1');`));
  assert.deepEqual(stored.setlists.map((s) => s.name), ['Новый сет']);
});
