// The pedalboard screen of the real program against a fake companion host on
// 127.0.0.1:47621 and a JACK MIDI test device: what the host receives, line
// by line, when the screen loads its bank (opened before the host's first
// status, once that status comes) and the musician presses slots; a
// refused switch brings the selection back and control changes still go
// out; a slot on a plain MIDI device and its control changes reach the
// device, never the host; a restarted host (a new instance) is
// given the bank again. Run with `node --test tests/e2e/` under the test
// services (their JACK server).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { FakeCompanionHost } from './companion_host.mjs';
import { ProgramDriver, skip as noProgram, waitFor } from './harness.mjs';
import { MidiDump, NO_JACK, jackRunning, takeMidiTurn } from './jack_midi.mjs';

const skip = noProgram || (!jackRunning() && NO_JACK);
const program = new ProgramDriver();
const exec = (...a) => program.exec(...a);

const CLIENT = `tessaro-e2e-amp${process.pid}`;

let releaseTurn;

// The amplifier: a JACK client with one MIDI input.
const amp = new MidiDump(CLIENT);
const PORT = amp.port;

// Two rack presets in the host and one on the amplifier (never bridged), in
// one bank with an empty fourth slot.
const PROJECT = {
  schemaVersion: 3,
  tracks: { t1: { id: 't1', title: 'Song', hasBacking: false, defaultBpm: 120, defaultSig: [4, 4], blocks: [] } },
  setlists: [{ id: 's1', name: 'Set', trackIds: ['t1'] }],
  presetDestinations: [
    { id: 'rack', kind: 'quorrel', name: 'Rack', enabled: true, channel: 1, qlinkTargetId: 'rack-1' },
    { id: 'amp', kind: 'midi', name: 'Amp', enabled: true, portName: PORT, channel: 2, deviceProfile: 'generic', qlinkBridgeTargetId: '' },
  ],
  presetGroups: [
    { id: 'g-rack', name: 'Rack', targetId: 'rack' },
    { id: 'g-amp', name: 'Amp', targetId: 'amp' },
  ],
  presets: [
    { id: 'lead', name: 'Lead', program: 3, group: 'g-rack' },
    { id: 'clean', name: 'Clean', program: 7, group: 'g-rack' },
    { id: 'crunch', name: 'Crunch', program: 5, group: 'g-amp' },
  ],
  effectGroups: [
    { id: 'fx-rack', name: 'Rack', targetId: 'rack' },
    { id: 'fx-amp', name: 'Amp', targetId: 'amp' },
  ],
  effects: [
    { id: 'chorus', name: 'Chorus', cc: 30, group: 'fx-rack' },
    { id: 'boost', name: 'Boost', cc: 20, group: 'fx-amp' },
  ],
  pedalboardBanks: [{ id: 'bank-a', name: 'Songs', presetIds: ['lead', 'clean', 'crunch', null] }],
  pedalboardMode: 'banks',
  pad: ['lead'],
  padMods: ['chorus', 'boost'],
};
// The bank's key: its slots on the rack, the amplifier's slot unsupported by the host.
const KEY = 'bank-a:0:lead:rack-1:3|1:clean:rack-1:7:unsupported=2:unavailable=';
const SLOTS = [
  { slot: 0, targetId: 'rack-1', program: 3, ccs: [] },
  { slot: 1, targetId: 'rack-1', program: 7, ccs: [] },
];

// The host: holds the last bank it loaded; `activates` false refuses a switch.
const hostState = { instanceId: 'host-1', held: '', activates: true };
function answer(request) {
  const status = {
    ok: true,
    protocolVersion: 3,
    ready: true,
    pluginsReady: true,
    audioReady: true,
    instanceId: hostState.instanceId,
    targets: [{ id: 'rack-1', name: 'Rack', ready: true, pluginsReady: true, midiPort: '' }],
    bankReady: hostState.held !== '',
    bankId: hostState.held,
    error: '',
  };
  switch (request.command) {
    case 'status':
      return status;
    case 'loadBank':
      hostState.held = request.bankId;
      return { ...status, bankReady: true, bankId: request.bankId };
    case 'activateBankSlot':
      return hostState.activates
        ? { ...status, activated: true, activeBankSlot: request.slot }
        : { ...status, activated: false, error: 'the rack is busy' };
    default:
      return { ...status, ok: false, error: `unknown command ${request.command}` };
  }
}
const host = new FakeCompanionHost(answer);
// What the host got apart from the screen's status polls.
const received = () => host.requests.filter((r, i, all) => r.command !== 'status' || all[i + 1]?.command === 'activateBankSlot');
const commandsOf = (requests) => requests.map((r) => r.command);

const slot = (letter) => `[data-slot="${letter}"]`;
const press = (letter) => exec(`const b = document.querySelector(arguments[0]); if (!b || b.disabled) return false; b.click(); return true;`, [slot(letter)]);
const toggle = (name) =>
  exec(
    `const b = [...document.querySelectorAll('.pb-mod-button')].find((e) => e.querySelector('.pb-slot-name')?.textContent === arguments[0]);
     if (!b || b.disabled) return false; b.click(); return true;`,
    [name],
  );
const lit = (letter) => exec(`return document.querySelector(arguments[0] + ' img')?.getAttribute('src')?.includes('footswitch-active') ?? false;`, [slot(letter)]);

before(async () => {
  if (skip) return;
  releaseTurn = await takeMidiTurn();
  await amp.start();
  process.env.TESSARO_MIDI_API = 'jack';
  await program.start();
  await waitFor('the page', () => exec(`return !!document.querySelector('.app-shell');`));
  // The sound settings are stored too: the first page stores its own half a
  // second after it starts (the host off, as its project has none), and a
  // slow machine may run this after that.
  await exec(
    `localStorage.setItem('lang', 'en');
     localStorage.setItem('orvenda-data-v1', arguments[0]);
     localStorage.setItem('orvenda-audio-settings-v1', arguments[1]);
     Storage.prototype.setItem = function () {};
     location.reload();`,
    [JSON.stringify(PROJECT), JSON.stringify({ quorrelEnabled: true, preloadPedalboardBanks: true })],
  );
  await waitFor('the Pedalboard button', () =>
    exec(`const b = [...document.querySelectorAll('button')].find((e) => e.textContent.trim() === 'Pedalboard' && !e.disabled); b?.click(); return !!b;`),
  60_000);
  // The screen opened before the host's first status: it plays the ordinary
  // way until the host answers, then loads the bank.
  await waitFor('the bank not routed through the host', () =>
    exec(`return document.querySelector('.pb-bank-display')?.title === 'Not every bank preset is routed through Quorrel.';`),
  60_000);
  await host.listen();
  // A loaded machine may take a while to start the program and ask its host.
  await waitFor('the bank loaded', () => host.requests.some((r) => r.command === 'loadBank'), 60_000);
});

after(async () => {
  if (skip) return;
  await program.stop();
  await host.close();
  await amp.stop();
  releaseTurn?.();
});

test('the bank goes to the host under its key with the rack slots; a press checks the bank, then switches by that key', { skip }, async () => {
  const loads = host.requests.filter((r) => r.command === 'loadBank');
  assert.deepEqual(loads.map((r) => [r.bankId, r.slots]), [[KEY, SLOTS]]);
  await waitFor('the slot ready', () => exec(`return !!document.querySelector(arguments[0]) && !document.querySelector(arguments[0]).disabled;`, [slot('B')]), 10_000);

  host.clear();
  assert.equal(await press('B'), true);
  await waitFor('the switch', () => host.requests.some((r) => r.command === 'activateBankSlot'), 10_000);
  const sent = received();
  assert.deepEqual(commandsOf(sent), ['status', 'activateBankSlot'], JSON.stringify(host.requests));
  assert.equal(sent[1].bankId, KEY);
  assert.equal(sent[1].slot, 1);
  await waitFor('B lit', () => lit('B'), 10_000);
});

test('a refused switch brings the selection back; the amplifier’s slot goes over MIDI, not to the host', { skip }, async () => {
  host.clear();
  assert.equal(await press('A'), true);
  // A lights as it is pressed; its switch may reach the host only later, and
  // must be answered before the host starts refusing.
  await waitFor('A switched in the host', () => host.requests.some((r) => r.command === 'activateBankSlot' && r.slot === 0), 10_000);
  await waitFor('A lit', () => lit('A'), 10_000);

  hostState.activates = false;
  host.clear();
  assert.equal(await press('B'), true);
  await waitFor('the refused switch', () => host.requests.some((r) => r.command === 'activateBankSlot'), 10_000);
  assert.deepEqual(commandsOf(received()), ['status', 'activateBankSlot']);
  await waitFor('A lit again', async () => (await lit('A')) && !(await lit('B')), 10_000);
  hostState.activates = true;

  // A control change after the refusal still reaches the rack.
  host.clear();
  assert.equal(await toggle('Chorus'), true);
  await waitFor('the control change', () => received().length > 0, 10_000);
  assert.deepEqual(received(), [{ command: 'control', targetId: 'rack-1', ccs: [{ cc: 30, value: 127 }] }]);

  host.clear();
  const from = amp.packets.length;
  assert.equal(await press('C'), true);
  // Crunch: program 5 (sent as 4) on channel 2.
  await waitFor('the program change at the amplifier', () => amp.packets.length > from, 10_000);
  assert.deepEqual(amp.packets.slice(from), ['c1 04']);
  // The host only hears the rack's Chorus switched off, as the preset leaves the rack.
  await waitFor('the Chorus off', () => received().length > 0, 10_000);
  assert.deepEqual(received(), [{ command: 'control', targetId: 'rack-1', ccs: [{ cc: 30, value: 0 }] }]);
  host.clear();

  // The amplifier's control change goes to the amplifier as well.
  const boost = amp.packets.length;
  assert.equal(await toggle('Boost'), true);
  await waitFor('the control change at the amplifier', () => amp.packets.length > boost, 10_000);
  assert.deepEqual(amp.packets.slice(boost), ['b1 14 7f']);
  assert.deepEqual(commandsOf(received()), [], 'the host got nothing for the amplifier’s control change');
});

test('a host that restarts (a new instance) is given the bank again', { skip }, async () => {
  host.clear();
  hostState.instanceId = 'host-2';
  hostState.held = '';
  await waitFor('the bank loaded again', () => host.requests.some((r) => r.command === 'loadBank'), 60_000);
  // Once: the new instance and the host's return reach the screen together.
  assert.deepEqual(host.requests.filter((r) => r.command === 'loadBank').map((r) => [r.bankId, r.slots]), [[KEY, SLOTS]]);
});
