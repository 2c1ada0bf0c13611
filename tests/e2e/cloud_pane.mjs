// The Data pane's cloud panel in the real window, for the whole-program
// tests that synchronise against the fake cloud service: the page started
// again on a given repertoire, library folder and session, the pane opened
// once the storage is known, and reads of what it shows.
import { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';

import { ProgramDriver, onFixedPort, skip, waitFor } from './harness.mjs';
import { FakeCloud } from '../fakes/cloud_service/fake_cloud.mjs';

/**
 * The program and the fake cloud service of a file of these tests, started
 * before its tests and stopped after them; the fake listens on the one
 * plain-http origin the window may reach besides its own. With a prefix,
 * `root` is a scratch folder of the file's own for as long as it runs.
 */
export function cloudProgram(scratchPrefix = null) {
  const setup = { program: new ProgramDriver(), fake: new FakeCloud({ port: 8787 }), root: '' };
  before(async () => {
    if (skip) return;
    if (scratchPrefix) setup.root = mkdtempSync(scratchPrefix);
    await onFixedPort(() => setup.fake.start());
    await setup.program.start();
  });
  after(async () => {
    if (skip) return;
    await setup.program.stop();
    await setup.fake.stop();
    if (setup.root) rmSync(setup.root, { recursive: true, force: true });
  });
  return setup;
}

/** Closes the settings console with a click outside it, as a hand would. */
export async function closeConsole(program) {
  await program.actions([
    {
      type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' },
      actions: [{ type: 'pointerMove', origin: 'viewport', x: 4, y: 4 }, { type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 }],
    },
  ]);
  await waitFor('the console to close', () => program.exec(`return !document.querySelector('.settings-console');`));
}

/** Clicks with the pointer the first element a selector finds, once there is one. */
export async function clickOn(program, selector) {
  await program.click(await waitFor(selector, async () => program.find(selector).catch(() => false)));
}

export function cloudPane(program, fake) {
  const exec = (...a) => program.exec(...a);
  const clickButton = (label, scope = 'document') =>
    exec(
      `const scope = ${scope}; const b = [...(scope?.querySelectorAll('button') ?? [])].find((e) => e.textContent.trim() === arguments[0]);
       if (!b || b.disabled) return false; b.click(); return true;`,
      [label],
    );
  const text = (selector) => exec(`return document.querySelector(arguments[0])?.textContent ?? null;`, [selector]);
  const stored = async () => JSON.parse(await exec(`return localStorage.getItem('orvenda-data-v1');`));
  const syncState = async (userId) => JSON.parse(await exec(`return localStorage.getItem(arguments[0]);`, [`tessaro-desktop-sync-v1:${userId}`]));

  // What the panel shows and the fake heard, for a failure's message.
  const scene = async () => `panel: ${await text('.cloud-panel')}\ncalls:\n${fake.calls().join('\n')}`;
  const until = (what, fn, ms) => waitFor(what, fn, ms).catch(async (e) => assert.fail(`${e.message}\n${await scene()}`));

  return {
    clickButton,
    text,
    stored,
    syncState,
    until,
    /** Starts the page again on this repertoire, library folder and cloud session, pointed at the fake service. */
    async openWith(project, folder, session) {
      await waitFor('the page', () => exec(`return !!document.querySelector('.app-shell');`), 60_000);
      await exec(
        `localStorage.setItem('orvenda-data-v1', arguments[0]);
         localStorage.setItem('audio-folder', arguments[1]);
         localStorage.setItem(arguments[2], arguments[3]);
         // The page saves its own project as it unloads; this page must not.
         Storage.prototype.setItem = function () {};
         window.__leaving = true;
         location.reload();`,
        [JSON.stringify(project), folder, `tessaro-session-v1:${fake.base}`, JSON.stringify(session)],
      );
      await waitFor('the reloaded page', () => exec(`return !window.__leaving && !!document.querySelector('.app-shell .topbar') && !!window.__tessaroCloud;`), 60_000);
      await exec(`window.__tessaroCloud.pointAt(arguments[0]);`, [fake.base]);
    },
    /**
     * Opens the settings on the Data pane, signed in, once the storage
     * account is known: connected, or as the summary given.
     */
    async openDataPane(summary = null) {
      await waitFor('the settings', () => clickButton('Настройки', "document.querySelector('.topbar')"));
      await waitFor('the Data pane', () => clickButton('Данные', "document.querySelector('.settings-nav')"));
      await waitFor('the signed-in cloud panel', async () => (await text('.cloud-account'))?.endsWith('вход выполнен'), 30_000);
      const known = async (shown) => (summary === null ? !['Проверяем доступ…', 'Облако не подключено', null].includes(shown) : shown === summary);
      await until('the storage', async () => known(await text('.storage-summary')), 30_000);
    },
    syncNow: () => waitFor('the sync button', () => clickButton('Синхронизировать репертуар и аудио', "document.querySelector('.cloud-panel')")),
  };
}
