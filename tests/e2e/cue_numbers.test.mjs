// A cue's number fields in the real window, typed into with the keyboard:
// WebKit reports a lone "-", "3,5" or "12abc" in a number field as an empty
// value with `validity.badInput`, just as a field emptied reads empty. Left
// by Tab or Enter, such text stores nothing and the field shows its value
// again; only an emptied channel stores that (no channel). Run with
// `node --test tests/e2e/` under the test services.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { ProgramDriver, projectOf, skip, waitFor } from './harness.mjs';

const program = new ProgramDriver();
const exec = (...a) => program.exec(...a);

const CUE = { id: 'c1', name: '', destinationId: 'd1', trigger: 'timeline', atSec: 2, messages: [{ kind: 'cc', controller: 1, value: 1, channel: 4 }] };
const project = projectOf(
  {
    t1: {
      id: 't1',
      title: 'Cues',
      hasBacking: false,
      presetControlMode: 'midi-script',
      blocks: [{ id: 'b1', name: 'One', bars: 8, bpm: 120, sig: [4, 4], presetId: null, overrides: {} }],
      midiCues: [CUE],
    },
  },
  [{ id: 's1', name: 'Set', trackIds: ['t1'] }],
  { presetDestinations: [{ id: 'd1', kind: 'midi', name: 'Amp', enabled: true, portName: 'Port A', channel: 1, deviceProfile: 'generic', pcDisplayBase: 1 }] },
);

// The fields, found in the open cue card.
const FIELDS = {
  CC: `[...document.querySelectorAll('.mce-simple-cc label')].find((l) => l.textContent.startsWith('CC'))?.querySelector('input')`,
  CH: `document.querySelector('.mce-expert input[aria-label="CH"]')`,
  'exact time': `document.querySelector('input[aria-label="Точное время события в секундах"]')`,
};
const KEYS = { Tab: '\uE004', Enter: '\uE007', Backspace: '\uE003' };

const storedCue = async () => JSON.parse(await exec(`return localStorage.getItem('orvenda-data-v1');`)).tracks.t1.midiCues[0];

// Selects the field's text and replaces it by the keys of `text` (nothing: emptied), then leaves by `leave`.
async function typeInto(field, text, leave) {
  const element = await waitFor(field, () => exec(`return ${FIELDS[field]} ?? null;`));
  const reference = Object.values(element)[0];
  await program.click(reference);
  await exec(`arguments[0].select();`, [element]);
  await program.type(reference, KEYS.Backspace + text);
  const typed = await exec(`return { value: arguments[0].value, badInput: arguments[0].validity.badInput };`, [element]);
  await program.type(reference, KEYS[leave]);
  return typed;
}

before(async () => {
  if (skip) return;
  await program.start();
  await waitFor('the page', () => exec(`return !!document.querySelector('.app-shell');`));
  await exec(
    `localStorage.setItem('orvenda-data-v1', arguments[0]);
     // The page saves its own project as it unloads; this page must not.
     Storage.prototype.setItem = function () {};
     window.__leaving = true;
     location.reload();`,
    [JSON.stringify(project)],
  );
  await waitFor('the reloaded page', () => exec(`return !window.__leaving && !!document.querySelector('.app-shell .topbar');`));
  await waitFor('the song', () => exec(`const r = document.querySelector('.track-row'); r?.click(); return !!r;`));
  await waitFor('the cue card', () => exec(`const o = document.querySelector('.mce-overview'); o?.click(); return !!o;`));
  await exec(`const d = document.querySelector('details.mce-expert'); d.open = true;`);
});

after(async () => {
  if (skip) return;
  await program.stop();
});

test('text that is no number, left by Tab or Enter, stores nothing and the field shows its value again', { skip }, async () => {
  const shown = { CC: '1', CH: '4', 'exact time': '2' };
  for (const field of Object.keys(FIELDS)) {
    for (const [text, leave] of [['-', 'Tab'], ['3,5', 'Enter'], ['12abc', 'Tab']]) {
      const typed = await typeInto(field, text, leave);
      assert.deepEqual(typed, { value: '', badInput: true }, `${field}: "${text}" as the web view reports it`);
      await waitFor(`${field} showing ${shown[field]} after "${text}"`, async () => (await exec(`return ${FIELDS[field]}.value;`)) === shown[field], 3_000);
    }
  }
  // An emptied controller and an emptied time store nothing either.
  assert.deepEqual(await typeInto('CC', '', 'Tab'), { value: '', badInput: false });
  await typeInto('exact time', '', 'Enter');
  assert.equal(await exec(`return ${FIELDS.CC}.value;`), '1');
  // Once the save after an edit would have run: the cue is as it was.
  await new Promise((r) => setTimeout(r, 700));
  assert.deepEqual((await storedCue()).messages, CUE.messages);
  assert.equal((await storedCue()).atSec, 2);

  // An emptied channel stores no channel: the device's is used.
  await typeInto('CH', '', 'Tab');
  await waitFor('the cue without a channel', async () => (await storedCue()).messages[0].channel === undefined, 3_000);
  assert.deepEqual((await storedCue()).messages, [{ kind: 'cc', controller: 1, value: 1 }]);
});
