// MIDI devices in the real program, against JACK MIDI: a test client with a
// virtual MIDI input records every byte it receives. The Devices pane lists
// the client's port; a device on channel 3 answers Test with exactly C2 00,
// the M-Vave model with its 21-byte SysEx; a closed port reads "not
// connected" after Refresh and connected again once it is back; a preset
// added in the Library and auditioned arrives as its program change; and
// with "Silence other devices" on, choosing a block in the editor sends the
// other device's silent preset before the block's own. Run with
// `node --test tests/e2e/` under the test services (their JACK server).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { ProgramDriver, skip as noProgram, waitFor } from './harness.mjs';
import { MidiDump, NO_JACK, jackRunning, takeMidiTurn } from './jack_midi.mjs';

const skip = noProgram || (!jackRunning() && NO_JACK);
const program = new ProgramDriver();
const exec = (...a) => program.exec(...a);

const CLIENT = `tessaro-e2e-rx${process.pid}`;

let releaseTurn;

const device = new MidiDump(CLIENT);
const PORT = device.port;

/** The packets received from now on, once `count` have arrived. */
function next(count, what) {
  const from = device.packets.length;
  return {
    from,
    wait: () => waitFor(what, () => device.packets.length >= from + count && device.packets.slice(from), 5000),
  };
}

const PRESET_DEST = { id: 'dest-amp', kind: 'midi', name: 'Amp', enabled: true, portName: PORT, channel: 2, deviceProfile: 'generic', pcDisplayBase: 1 };
const SILENT_DEST = { id: 'dest-plugin', kind: 'midi', name: 'Plugin', enabled: true, portName: PORT, channel: 5, deviceProfile: 'generic', pcDisplayBase: 1, muteProgram: 7 };
const block = (id, name, presetId) => ({ id, name, bars: 4, bpm: 120, sig: [4, 4], presetId, overrides: {} });
const project = {
  schemaVersion: 3,
  tracks: {
    t1: { id: 't1', title: 'Song', hasBacking: false, defaultBpm: 120, defaultSig: [4, 4], blocks: [block('b1', 'Intro', null), block('b2', 'Verse', 'p-clean')] },
  },
  setlists: [{ id: 's1', name: 'Set', trackIds: ['t1'] }],
  presetDestinations: [PRESET_DEST, SILENT_DEST],
  presetGroups: [{ id: 'g-amp', name: 'Amp sounds', targetId: 'dest-amp' }],
  presets: [{ id: 'p-clean', name: 'Clean', program: 20, group: 'g-amp' }],
  effectGroups: [],
  effects: [],
};

// Page helpers: by visible text and label, as the musician finds things.
const clickText = (text, scope = 'document') =>
  exec(
    `const b = [...${scope}.querySelectorAll('button')].find((e) => e.textContent.trim() === arguments[0] && !e.disabled);
     if (!b) return false; b.click(); return true;`,
    [text],
  );
const CARD = `const card = [...document.querySelectorAll('.device-card')].find((c) => c.querySelector('.device-card-title')?.textContent === arguments[0]);`;
const FIELD = `const field = card && [...card.querySelectorAll('.devices-field')].find((f) => f.querySelector('label')?.textContent === arguments[1])?.querySelector('input, select');`;
/** Sets a card's field as the musician would: a number is typed, then Enter. */
async function setField(title, label, value) {
  const typed = await exec(
    `${CARD} ${FIELD}
     if (!field) return null;
     const proto = field instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
     Object.getOwnPropertyDescriptor(proto, 'value').set.call(field, arguments[2]);
     field.dispatchEvent(new Event(field instanceof HTMLSelectElement ? 'change' : 'input', { bubbles: true }));
     return field instanceof HTMLInputElement ? 'typed' : 'chosen';`,
    [title, label, value],
  );
  if (typed === 'typed') {
    // Once the page has taken in what was typed.
    await exec(`${CARD} ${FIELD} field?.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })); return true;`, [title, label]);
  }
  return typed !== null;
}
const cardText = (title, selector) => exec(`${CARD} return card?.querySelector(arguments[1])?.textContent ?? null;`, [title, selector]);
const clickInCard = (title, text) =>
  exec(`${CARD} const b = card && [...card.querySelectorAll('button')].find((e) => e.textContent.trim() === arguments[1] && !e.disabled); if (!b) return false; b.click(); return true;`, [title, text]);
const setInput = (selector, value) =>
  exec(
    `const e = document.querySelector(arguments[0]); if (!e) return false;
     const proto = e instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
     Object.getOwnPropertyDescriptor(proto, 'value').set.call(e, arguments[1]);
     e.dispatchEvent(new Event(e instanceof HTMLSelectElement ? 'change' : 'input', { bubbles: true }));
     return true;`,
    [selector, value],
  );

async function openDevices() {
  await waitFor('the settings button', () => clickText('Настройки', "document.querySelector('.topbar')"));
  await waitFor('the Devices pane', () => exec(`return !!document.querySelector('.devices-pane');`));
}
const closeSettings = () => waitFor('Done', () => clickText('Готово', "document.querySelector('.settings-header')"));

before(async () => {
  if (skip) return;
  releaseTurn = await takeMidiTurn();
  await device.start();
  process.env.TESSARO_MIDI_API = 'jack';
  await program.start();
  await waitFor('the page', () => exec(`return !!document.querySelector('.app-shell');`));
  await exec(
    `localStorage.setItem('orvenda-data-v1', arguments[0]);
     Storage.prototype.setItem = function () {};
     location.reload();`,
    [JSON.stringify(project)],
  );
  await waitFor('the song', () => exec(`return !!document.querySelector('.block-chip');`));
});

after(async () => {
  if (skip) return;
  await program.stop();
  await device.stop().catch(() => {});
  releaseTurn?.();
});

test('the pane lists the client’s port, and a device on channel 3 answers Test with exactly C2 00', { skip }, async () => {
  await openDevices();
  await waitFor('the seeded devices connected', async () => (await cardText('Amp', '.device-card-status')) === 'подключён');
  assert.equal(await clickText('Добавить устройство'), true);
  await waitFor('the port listed', () => exec(`return [...document.querySelectorAll('.device-card select option')].some((o) => o.textContent === arguments[0]);`, [PORT]));
  assert.equal(await setField('Новое устройство', 'Выходной MIDI-порт', PORT), true);
  assert.equal(await setField(PORT, 'Канал', '3'), true);
  assert.equal(await clickInCard(PORT, 'Сохранить устройство'), true);
  const sent = await next(1, 'the test preset');
  assert.equal(await clickInCard(PORT, 'Проверить'), true);
  assert.deepEqual(await sent.wait(), ['c2 00']);
  await waitFor('the question', async () => (await cardText(PORT, '.device-card-feedback span')) === 'Команда отправлена. Пресет переключился?');
  await waitFor('the status', async () => (await cardText(PORT, '.device-card-status')) === 'подключён');
});

test('the M-Vave model is sent its 21-byte SysEx instead of a program change', { skip }, async () => {
  assert.equal(await setField(PORT, 'Модель устройства', 'mvave-mk300'), true);
  assert.equal(await setField(PORT, 'Пресет для проверки', '27'), true);
  const sent = await next(1, 'the SysEx');
  await waitFor('Test', () => clickInCard(PORT, 'Проверить'));
  assert.deepEqual(await sent.wait(), ['f0 00 32 09 49 00 00 00 02 1a 00 00 00 1e 00 00 00 00 00 00 f7']);
  assert.equal(await setField(PORT, 'Модель устройства', 'generic'), true);
});

test('a device whose client ends reads not connected without Refresh, Test says the port is disconnected, and both come back with it', { skip }, async () => {
  const navStatus = () => exec(`return document.querySelector('.settings-status-value')?.textContent ?? null;`);
  await waitFor('connected', async () => (await cardText('Amp', '.device-card-status')) === 'подключён');
  assert.equal(await navStatus(), 'MIDI подключён');
  await device.stop();
  await waitFor('not connected, without Refresh', async () => (await cardText('Amp', '.device-card-status')) === 'не подключено', 5000);
  await waitFor('the console’s status', async () => (await navStatus()) === 'Нет MIDI-подключений', 5000);
  await waitFor('the empty port list', () => exec(`return !!document.querySelector('.devices-empty');`), 5000);
  const from = device.packets.length;
  await waitFor('Test', () => clickInCard('Amp', 'Проверить'));
  await waitFor('the test’s answer', async () => (await cardText('Amp', '.device-card-feedback span')) === 'Порт не подключён. Проверьте кабель и обновите список.');

  // The same client again: connected without Refresh, and Test reaches it.
  await device.start();
  await waitFor('connected again, without Refresh', async () => (await cardText('Amp', '.device-card-status')) === 'подключён', 5000);
  assert.equal(await navStatus(), 'MIDI подключён');
  const sent = next(1, 'the test after the return');
  await waitFor('Test', () => clickInCard('Amp', 'Проверить'));
  assert.deepEqual(await sent.wait(), ['c1 00']);
  await waitFor('the question', async () => (await cardText('Amp', '.device-card-feedback span')) === 'Команда отправлена. Пресет переключился?');
  assert.equal(device.packets.length, from + 1);
});

test('a closed port reads not connected after Refresh, and connects again once it is back', { skip }, async () => {
  await device.stop();
  assert.equal(await clickText('Обновить'), true);
  const closedAt = Date.now();
  await waitFor('not connected', async () => (await cardText('Amp', '.device-card-status')) === 'не подключено', 1000);
  assert.ok(Date.now() - closedAt <= 1000);
  // The list Refresh made (the status may have come first, told by the program).
  await waitFor('the port marked missing', () => exec(`return [...document.querySelectorAll('.device-card select option')].some((o) => o.textContent === arguments[0] + ' (порт не найден)');`, [PORT]), 1000);
  await device.start();
  assert.equal(await clickText('Обновить'), true);
  await waitFor('connected again', async () => (await cardText('Amp', '.device-card-status')) === 'подключён');
  const sent = await next(1, 'the test after the return');
  await waitFor('Test', () => clickInCard('Amp', 'Проверить'));
  assert.deepEqual(await sent.wait(), ['c1 00']);
});

test('with Silence other devices on, choosing a block sends the other device’s silent preset first', { skip }, async () => {
  await waitFor('the toggle', () => exec(`const b = document.querySelector('.midi-silent-toggle'); if (!b) return false; b.click(); return true;`));
  await waitFor('on', () => exec(`return document.querySelector('.midi-silent-toggle')?.getAttribute('aria-pressed') === 'true';`));
  await closeSettings();
  const sent = await next(2, 'the silent preset and the block’s');
  assert.equal(await exec(`const chip = [...document.querySelectorAll('.block-chip')].find((c) => c.textContent.includes('Verse')); chip?.click(); return !!chip;`), true);
  // Plugin (channel 5) to its silent preset 7, then Amp (channel 2) to preset 20.
  assert.deepEqual(await sent.wait(), ['c4 06', 'c1 13']);
});

test('a preset added in the Library and auditioned arrives as its program change', { skip }, async () => {
  assert.equal(await clickText('Библиотека'), true);
  await waitFor('the Library', () => exec(`return !!document.querySelector('.library-view .add-preset-form');`));
  assert.equal(await setInput('.add-preset-form input[type="text"]', 'Lead'), true);
  assert.equal(await setInput('.add-preset-form input.library-number', '12'), true);
  await waitFor('Add', () => clickText('Добавить', "document.querySelector('.add-preset-form')"));
  await waitFor('the new row', () => exec(`return [...document.querySelectorAll('.preset-row input.library-name')].some((i) => i.value === 'Lead');`));
  // The silent preset of the other device goes first while the setting is on.
  const sent = await next(2, 'the audition');
  assert.equal(await exec(`const b = [...document.querySelectorAll('.preset-row button')].find((e) => e.getAttribute('aria-label') === 'Прослушать Lead'); b?.click(); return !!b;`), true);
  assert.deepEqual(await sent.wait(), ['c4 06', 'c1 0b']);
});
