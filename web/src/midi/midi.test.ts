import { describe, expect, it, vi } from 'vitest';
import type { MidiCueMessage, PresetDestination, RepertoireDocument } from '../model/types';
import { emptyRepertoire } from '../model/types';
import type { Caller } from '../playback/senders';
import type { MidiRoute, PresetCommand } from '../presets/library';
import { mvaveProgramSysex } from '../playback/midiMessages';
import { type PresetAddress, decodePresetAddress, encodePresetAddress, toWireMessages } from './profiles';
import { activateBlockPreset, createPresetSender, prepareBlockPreset, presetLookaheadIndex, resetPresetSender, sendBlockPresetNow } from './presetSender';
import type { MidiPortStatus } from '../services/records/midi';
import { createMidiService } from './service';
import { createDirectTransport, sendCueMessages, silentPresetRoutes } from './transport';

const pc = (program: number, channel?: number): MidiCueMessage => (channel === undefined ? { kind: 'pc', program } : { kind: 'pc', program, channel });
const cc = (controller: number, value: number): MidiCueMessage => ({ kind: 'cc', controller, value });

describe('preset addresses per profile', () => {
  it.each<[string, string, PresetAddress, MidiCueMessage[], number | undefined, MidiCueMessage[]]>([
    ['kemper performance 125 slot 5', 'kemper-profiler', { performance: 125, slot: 5 }, [], undefined, [cc(32, 4), pc(112)]],
    ['quad cortex group 1, setlist 2, preset 5, scene C', 'quad-cortex', { group: 1, setlist: 2, preset: 5, scene: 3 }, [], undefined, [cc(0, 1), cc(32, 2), pc(4), cc(43, 2)]],
    ['helix without setlist or snapshot: PC only', 'line6-helix', { preset: 9 }, [], undefined, [pc(8)]],
    ['helix with setlist and snapshot', 'line6-helix', { preset: 1, setlist: 3, scene: 8 }, [], undefined, [cc(32, 3), pc(0), cc(69, 7)]],
    ['fractal scene without a Scene Select CC is dropped', 'fractal-axe-fx', { preset: 2, scene: 4 }, [], undefined, [pc(1)]],
    ['fractal scene with its CC', 'fractal-axe-fx', { preset: 2, bank: 1, scene: 4 }, [], 34, [cc(0, 1), pc(1), cc(34, 3)]],
    ['generic keeps CC 7, drops the old bank select', 'generic', { preset: 4 }, [pc(3), cc(7, 100), cc(0, 5)], undefined, [pc(3), cc(7, 100)]],
    ['boss bank and patch', 'boss-gt1000', { preset: 128, bank: 2 }, [], undefined, [cc(0, 2), cc(32, 0), pc(127)]],
    ['mvave counts to 160', 'mvave-mk300', { preset: 160 }, [], undefined, [pc(159)]],
    ['a later program change is kept, the channel carried over', 'generic', { preset: 1 }, [pc(3, 5), pc(9)], undefined, [pc(0, 5), pc(9)]],
    ['an unknown profile reads as generic', 'nonsense', { preset: 300, bank: 200 }, [], undefined, [cc(0, 127), pc(127)]],
  ])('%s', (_, profile, address, given, sceneCC, expected) => {
    expect(encodePresetAddress(profile, address, given, sceneCC)).toEqual(expected);
  });

  it.each<[string, string, MidiCueMessage[], number | undefined, PresetAddress]>([
    ['kemper', 'kemper-profiler', [cc(32, 4), pc(112)], undefined, { preset: 113, performance: 125, slot: 5 }],
    ['quad cortex', 'quad-cortex', [cc(0, 1), cc(32, 2), pc(4), cc(43, 2)], undefined, { preset: 5, group: 1, setlist: 2, scene: 3 }],
    ['quad cortex defaults', 'quad-cortex', [], undefined, { preset: 1, group: 0, setlist: 0 }],
    ['helix', 'line6-helix', [pc(8)], undefined, { preset: 9 }],
    ['fractal without its CC ignores scenes', 'fractal-axe-fx', [pc(1), cc(34, 3)], undefined, { preset: 2 }],
    ['fractal with its CC', 'fractal-axe-fx', [cc(0, 1), pc(1), cc(34, 3)], 34, { preset: 2, bank: 1, scene: 4 }],
    ['boss', 'boss-gt1000', [pc(127)], undefined, { preset: 128, bank: 0 }],
    ['mvave keeps 160', 'mvave-mk300', [pc(159)], undefined, { preset: 160 }],
    ['generic clamps to 7 bits', 'generic', [pc(159), cc(0, 3)], undefined, { preset: 128, bank: 3 }],
  ])('decodes %s', (_, profile, messages, sceneCC, expected) => {
    expect(decodePresetAddress(profile, messages, sceneCC)).toEqual(expected);
  });

  it('round-trips every kemper performance and slot', () => {
    for (const performance of [1, 26, 125]) {
      for (const slot of [1, 3, 5]) {
        expect(decodePresetAddress('kemper-profiler', encodePresetAddress('kemper-profiler', { performance, slot }, []))).toMatchObject({ performance, slot });
      }
    }
  });
});

describe('the wire', () => {
  const hex = (bytes: number[]) => bytes.map((b) => b.toString(16).padStart(2, '0')).join(' ');
  it.each([
    [1, 'f0 00 32 09 49 00 00 00 02 00 00 00 00 1e 00 00 00 00 34 00 f7'],
    [160, 'f0 00 32 09 49 00 00 00 02 1f 01 00 00 1e 00 00 00 00 76 01 f7'],
    [27, 'f0 00 32 09 49 00 00 00 02 1a 00 00 00 1e 00 00 00 00 00 00 f7'],
  ])('the M-Vave program change for preset %i', (preset, bytes) => {
    expect(hex(mvaveProgramSysex(preset))).toBe(bytes);
  });

  it('sends on 0-based channels, a message channel over the destination one, the M-Vave by SysEx', () => {
    expect(toWireMessages({ channel: 16 }, [pc(4), cc(7, 90), pc(1, 2)])).toEqual({
      messages: [
        { kind: 'pc', channel: 15, program: 4 },
        { kind: 'cc', channel: 15, controller: 7, value: 90 },
        { kind: 'pc', channel: 1, program: 1 },
      ],
      error: null,
    });
    expect(toWireMessages({ channel: 3, deviceProfile: 'mvave-mk300' }, [pc(150), cc(1, 2)]).messages).toEqual([
      { kind: 'sysex', data: mvaveProgramSysex(151) },
      { kind: 'cc', channel: 2, controller: 1, value: 2 },
    ]);
  });

  it('never masks a program above 127: that message is left out, the rest sent, one error names it', () => {
    const wire = toWireMessages({ channel: 1 }, [pc(140), cc(7, 1), pc(150), pc(5)]);
    expect(wire.messages).toEqual([
      { kind: 'cc', channel: 0, controller: 7, value: 1 },
      { kind: 'pc', channel: 0, program: 5 },
    ]);
    expect(wire.error).toBe('program 141 cannot be sent to this device: it takes programs 1 to 128');
    expect(wire.error).not.toMatch(/^MIDI: /);
  });
});

// A native side that records every command; `hold` keeps the next sync open until released.
function nativeSide() {
  const calls: [string, unknown][] = [];
  let release: (() => void) | null = null;
  let failNext: string | null = null;
  const syncPorts = vi.fn(async (portNames: string[], reopen: boolean) => {
    calls.push(['midi_sync_ports', { portNames, reopen }]);
    if (release === null && holding) await new Promise<void>((done) => (release = done));
    if (failNext) {
      const text = failNext;
      failNext = null;
      throw text;
    }
    return portNames.map((portName) => ({ portName, connected: true, error: null }));
  });
  let holding = false;
  const call = (async (name: string, args: unknown) => {
    calls.push([name, args]);
    if (name === 'kestrin_prepare') return { protocolVersion: 3, prepared: true, generation: 7, error: '' };
    if (name === 'kestrin_activate') return { protocolVersion: 3, activated: true, error: '' };
    return null;
  }) as Caller;
  const midi = createMidiService({ desktop: true, syncPorts, log: () => {} });
  return {
    calls,
    midi,
    call,
    transport: createDirectTransport({ desktop: true, call, midi }),
    hold: () => {
      holding = true;
      release = null;
    },
    release: () => {
      holding = false;
      (release as (() => void) | null)?.();
    },
    failNextSync: (text: string) => (failNext = text),
    sent: () => calls.filter(([n]) => n !== 'midi_sync_ports'),
  };
}

const route = (portName: string, channel: number, extra: Partial<MidiRoute> = {}): MidiRoute => ({ kind: 'midi', portName, channel, destinationName: portName, ...extra });

describe('the direct transport', () => {
  it('skips an unchanged program in a block until a port sync clears it; sendProgram always sends', async () => {
    const n = nativeSide();
    await n.transport.sendBlock(route('A', 2), 5, [[7, 127]]);
    await n.transport.sendBlock(route('A', 2), 5, [[7, 0]]);
    await n.transport.sendBlock(route('A', 3), 5, []);
    await n.midi.syncMidiOutputs(['B']);
    await n.transport.sendBlock(route('A', 2), 5, []);
    await n.midi.syncMidiOutputs(['A']);
    await n.transport.sendBlock(route('A', 2), 5, []);
    await n.transport.sendProgram(route('A', 2), 5);
    expect(n.sent()).toEqual([
      ['midi_program_change', { portName: 'A', channel: 2, program: 4 }],
      ['midi_control_change', { portName: 'A', channel: 2, cc: 7, value: 127 }],
      ['midi_control_change', { portName: 'A', channel: 2, cc: 7, value: 0 }],
      ['midi_program_change', { portName: 'A', channel: 3, program: 4 }],
      ['midi_program_change', { portName: 'A', channel: 2, program: 4 }],
      ['midi_program_change', { portName: 'A', channel: 2, program: 4 }],
    ]);
  });

  // Each row: the sends in order, in the program or on a plain page; what reached the port or the host, and what each answered.
  const rack = { kind: 'quorrel', targetId: 'rack-1', destinationName: 'Q' } as const;
  const mvave = route('M', 0, { deviceProfile: 'mvave-mk300' });
  type Send = (t: ReturnType<typeof createDirectTransport>) => Promise<unknown>;
  it.each<[string, boolean, Send[], string[], unknown[]]>([
    ['a block on a companion rack is prepared and activated there, its controls with it', true, [(t) => t.sendBlock(rack, 5, [[7, 1]])], ['kestrin_prepare', 'kestrin_activate'], [undefined]],
    ['a block on a companion rack without a program sends its controls to the rack', true, [(t) => t.sendBlock(rack, null, [[7, 1]])], ['kestrin_control'], [undefined]],
    ['a program of none sends nothing', true, [(t) => t.sendProgram(route('A', 0), null)], [], [undefined]],
    ['a program on a companion rack goes to the rack', true, [(t) => t.sendProgram(rack, 5)], ['kestrin_prepare', 'kestrin_activate'], [undefined]],
    ['a block prepared ahead on a MIDI port is sent now: nothing is prepared', true, [(t) => t.prepareBlock(route('A', 0), 5, [])], ['midi_program_change'], [false]],
    ['a rack\'s block without a program, prepared ahead, sends its controls now', true, [(t) => t.prepareBlock(rack, null, [[7, 1]])], ['kestrin_control'], [false]],
    ['a rack\'s block prepared ahead on a plain page is only written down', false, [(t) => t.prepareBlock(rack, 5, [])], [], [false]],
    ['nothing prepared on a MIDI port is activated', true, [(t) => t.prepareBlock(rack, 5, []), (t) => t.activatePreparedPreset(route('A', 0))], ['kestrin_prepare'], [true, false]],
    ['an M-Vave\'s program past its 160 lands on its 160: sent once', true, [(t) => t.sendBlock(mvave, 160, []), (t) => t.sendBlock(mvave, 170, [])], ['midi_send_sysex'], [undefined, undefined]],
  ])('%s', async (_name, desktop, sends, reached, answers) => {
    const calls: string[] = [];
    const call = (async (name: string) => {
      calls.push(name);
      if (name === 'kestrin_prepare') return { protocolVersion: 3, prepared: true, generation: 7, error: '' };
      if (name === 'kestrin_activate') return { protocolVersion: 3, activated: true, error: '' };
      if (name === 'kestrin_control') return { protocolVersion: 3, ok: true, error: '' };
      return null;
    }) as Caller;
    const midi = createMidiService({ desktop, syncPorts: async () => [], log: () => {} });
    const t = createDirectTransport({ desktop, call, midi, debug: () => {} });
    const got: unknown[] = [];
    for (const send of sends) got.push(await send(t));
    expect(calls).toEqual(reached);
    expect(got).toEqual(answers);
  });

  it('waits for a running sync before it sends', async () => {
    const n = nativeSide();
    n.hold();
    const sync = n.midi.syncMidiOutputs(['A'], true);
    const send = n.transport.sendProgram(route('A', 0, { deviceProfile: 'mvave-mk300' }), 1);
    await new Promise((r) => setTimeout(r, 0));
    expect(n.sent()).toEqual([]);
    n.release();
    await Promise.all([sync, send]);
    expect(n.calls.map(([name]) => name)).toEqual(['midi_sync_ports', 'midi_send_sysex']);
    expect(n.calls[0][1]).toEqual({ portNames: ['A'], reopen: true });
  });

  it('in a plain page writes console lines and still records programs', async () => {
    const lines: unknown[][] = [];
    const midi = createMidiService({ desktop: false, syncPorts: async () => [] });
    const call = vi.fn() as unknown as Caller;
    const t = createDirectTransport({ desktop: false, call, midi, debug: (...l) => lines.push(l) });
    await t.sendProgram(route('A', 0), 3);
    await t.sendControlChange(route('A', 0), 1, 2);
    await t.sendBlock(route('A', 0), null, []);
    expect(call).not.toHaveBeenCalled();
    expect(lines.map((l) => l[0])).toEqual(['[midi] (browser) PC', '[midi] (browser) CC', '[midi] (browser) block →']);
    expect(midi.lastProgramCache.get('A:0')).toBe(2);
    expect(await midi.syncMidiOutputs(['A'])).toEqual([{ portName: 'A', connected: false, error: 'browser: n/a' }]);
    expect(midi.lastProgramCache.size).toBe(0);
  });

  it('a cue with an unsendable program sends the rest, then fails naming it', async () => {
    const n = nativeSide();
    const destination: PresetDestination = { id: 'd', kind: 'midi', name: 'D', enabled: true, portName: 'A', channel: 1 };
    await expect(sendCueMessages({ desktop: true, call: n.call, midi: n.midi }, destination, [pc(200), cc(1, 1)])).rejects.toThrow('program 201');
    expect(n.sent()).toEqual([['midi_send_messages', { portName: 'A', messages: [{ kind: 'cc', channel: 0, controller: 1, value: 1 }] }]]);
    await sendCueMessages({ desktop: true, call: n.call, midi: n.midi }, { ...destination, enabled: false }, [cc(1, 1)]);
    expect(n.sent()).toHaveLength(1);
  });
});

describe('programs at the edge of what a device carries', () => {
  const unsendable = (n: number) => `program ${n} cannot be sent to this device: it takes programs 1 to 128`;
  const pcOn = (program: number) => ['midi_program_change', { portName: 'A', channel: 0, program }];
  const ccOn = (cc: number, value: number) => ['midi_control_change', { portName: 'A', channel: 0, cc, value }];

  it.each<[string, [number, [number, number][]][], (string | null)[], unknown[]]>([
    ['127 and 128 go out as wire programs 126 and 127', [[127, []], [128, []]], [null, null], [pcOn(126), pcOn(127)]],
    // 129 after 128 must not pass for the program just sent: it is refused, named, and its control change still goes.
    ['129 after 128 is named, its controls sent', [[128, []], [129, [[7, 90]]]], [null, unsendable(129)], [pcOn(127), ccOn(7, 90)]],
    ['130 after 128 is named too, and 128 again is skipped as unchanged', [[128, []], [130, []], [128, [[1, 1]]]], [null, unsendable(130), null], [pcOn(127), ccOn(1, 1)]],
  ])('%s', async (_name, blocks, errors, sent) => {
    const n = nativeSide();
    const seen: (string | null)[] = [];
    for (const [program, pairs] of blocks) {
      seen.push(await n.transport.sendBlock(route('A', 0), program, pairs).then(() => null, (error: Error) => error.message));
    }
    expect(seen).toEqual(errors);
    expect(n.sent()).toEqual(sent);
  });

  it('a program sent alone past the range is refused and leaves the cache as it was', async () => {
    const n = nativeSide();
    await n.transport.sendProgram(route('A', 0), 128);
    await expect(n.transport.sendProgram(route('A', 0), 129)).rejects.toThrow(unsendable(129));
    expect(n.sent()).toEqual([pcOn(127)]);
    expect(n.midi.lastProgramCache.get('A:0')).toBe(127);
  });
});

describe('the MIDI service', () => {
  it('answers every port of a failed sync not connected with its text, never throwing, and keeps the statuses', async () => {
    const n = nativeSide();
    const seen: unknown[] = [];
    n.midi.subscribe((statuses, error) => seen.push([statuses.length, error]));
    n.failNextSync('MIDI support could not be initialized');
    const destinations: PresetDestination[] = [
      { id: 'a', kind: 'midi', name: 'a', enabled: true, portName: 'A', channel: 1 },
      { id: 'b', kind: 'midi', name: 'b', enabled: true, portName: 'A', channel: 2 },
      { id: 'c', kind: 'midi', name: 'c', enabled: false, portName: 'C', channel: 1 },
      { id: 'd', kind: 'midi', name: 'd', enabled: true, portName: 'D', channel: 1 },
    ];
    expect(await n.midi.syncDestinationPorts(destinations)).toEqual([
      { portName: 'A', connected: false, error: 'MIDI support could not be initialized' },
      { portName: 'D', connected: false, error: 'MIDI support could not be initialized' },
    ]);
    expect(n.midi.statuses()).toHaveLength(2);
    expect(await n.midi.syncDestinationPorts([])).toEqual([]);
    expect(seen).toEqual([
      [2, 'MIDI support could not be initialized'],
      [0, null],
    ]);
    const failing = createMidiService({ desktop: true, syncPorts: async () => [], listPorts: async () => Promise.reject('no sequencer'), log: () => {} });
    expect(await failing.listMidiOutputs()).toEqual([]);
  });

  it('syncs the destinations’ ports again when the program tells of one of them, and keeps what that sync says', async () => {
    let tell: (status: MidiPortStatus) => void = () => {};
    let present = true;
    const syncPorts = vi.fn(async (portNames: string[]) => portNames.map((portName) => ({ portName, connected: portName !== 'A' || present, error: null })));
    const midi = createMidiService({ desktop: true, syncPorts, listenStatus: (handler) => (tell = handler), log: () => {} });
    const seen: MidiPortStatus[][] = [];
    midi.subscribe((statuses) => seen.push([...statuses]));
    const destinations: PresetDestination[] = [
      { id: 'a', kind: 'midi', name: 'a', enabled: true, portName: 'A', channel: 1 },
      { id: 'b', kind: 'midi', name: 'b', enabled: true, portName: 'B', channel: 1 },
    ];
    await midi.syncDestinationPorts(destinations);
    midi.lastProgramCache.set('A:0', 5);
    // A port no destination has, or a test's own sync, changes nothing.
    tell({ portName: 'C', connected: false, error: null });
    await midi.syncMidiOutputs(['A', 'B', 'T']);
    await midi.waitForPortSync();
    expect(syncPorts.mock.calls).toEqual([
      [['A', 'B'], false],
      [['A', 'B', 'T'], false],
    ]);
    expect(seen).toHaveLength(1);
    // A's device left: every destination port is synced again (none closed),
    // and the statuses say what that sync found.
    present = false;
    midi.lastProgramCache.set('A:0', 5);
    tell({ portName: 'A', connected: false, error: null });
    await midi.waitForPortSync();
    expect(syncPorts).toHaveBeenLastCalledWith(['A', 'B'], false);
    expect(midi.statuses()).toEqual([
      { portName: 'A', connected: false, error: null },
      { portName: 'B', connected: true, error: null },
    ]);
    expect(seen.at(-1)).toEqual(midi.statuses());
    // The device may come back as it was not: its last program is forgotten.
    expect(midi.lastProgramCache.has('A:0')).toBe(false);
    present = true;
    tell({ portName: 'A', connected: true, error: null });
    await midi.waitForPortSync();
    expect(midi.statuses()[0]).toEqual({ portName: 'A', connected: true, error: null });
    expect(syncPorts).toHaveBeenCalledTimes(4);
  });
});

function doc(destinations: PresetDestination[]): RepertoireDocument {
  return { ...emptyRepertoire(), presetDestinations: destinations };
}
const dest = (id: string, portName: string, channel: number, extra: Partial<PresetDestination> = {}): PresetDestination => ({
  id,
  kind: 'midi',
  name: id,
  enabled: true,
  portName,
  channel,
  ...extra,
});

describe('silent presets', () => {
  it('takes other enabled, unbridged destinations with a valid silent preset, one per key, the later winning', () => {
    const d = doc([
      dest('own', 'A', 1, { muteProgram: 3 }),
      dest('same-key', 'A', 1, { muteProgram: 4 }),
      dest('b1', 'B', 1, { muteProgram: 5 }),
      dest('b2', 'B', 1, { muteProgram: 6 }),
      dest('off', 'C', 1, { muteProgram: 7, enabled: false }),
      dest('bridged', 'D', 1, { muteProgram: 8 }),
      dest('direct', 'D', 2, { muteProgram: 9, qlinkBridgeTargetId: '' }),
      dest('range', 'E', 1, { muteProgram: 129 }),
      dest('mvave', 'E', 2, { muteProgram: 160, deviceProfile: 'mvave-mk300' }),
      dest('none', 'F', 1),
    ]);
    const targets = [{ id: 'rack-1', ready: true, midiPort: 'D' }];
    const picked = silentPresetRoutes(d, route('A', 0), true, targets).map((s) => [s.key, s.program]);
    expect(picked).toEqual([
      ['midi:B:0:generic', 6],
      ['midi:D:1:generic', 9],
      ['midi:E:1:mvave-mk300', 160],
    ]);
    expect(silentPresetRoutes(d, route('A', 0), false, targets)).toEqual([]);
  });
});

describe('the preset sender', () => {
  const command = (key: string, r: MidiRoute | null, program: number | null, ccs: [number, number][] = []): PresetCommand => ({ key, route: r, program, ccs });

  it('sends the silent presets first, then the program now even when unchanged, then the controls', async () => {
    const n = nativeSide();
    const sender = createPresetSender(n.transport);
    const d = doc([dest('a', 'A', 1), dest('b', 'B', 3, { muteProgram: 2 })]);
    await sendBlockPresetNow(sender, d, command('k', route('A', 0), 10, [[20, 127]]), true, []);
    await sendBlockPresetNow(sender, d, command('k', route('A', 0), 10), false, []);
    expect(n.sent()).toEqual([
      ['midi_program_change', { portName: 'B', channel: 2, program: 1 }],
      ['midi_program_change', { portName: 'A', channel: 0, program: 9 }],
      ['midi_control_change', { portName: 'A', channel: 0, cc: 20, value: 127 }],
      ['midi_program_change', { portName: 'A', channel: 0, program: 9 }],
    ]);
    expect(sender.activeRouteKey).toBe('midi:A:0:generic');
  });

  it('a newer request supersedes one queued behind a running sync; a reset drops what was prepared', async () => {
    const n = nativeSide();
    const sender = createPresetSender(n.transport);
    const d = doc([dest('a', 'A', 1)]);
    n.hold();
    const sync = n.midi.syncMidiOutputs(['A']);
    const first = sendBlockPresetNow(sender, d, command('1', route('A', 0), 1), false, []);
    const second = sendBlockPresetNow(sender, d, command('2', route('A', 0), 2), false, []);
    n.release();
    await Promise.all([sync, first, second]);
    expect(n.sent()).toEqual([['midi_program_change', { portName: 'A', channel: 0, program: 1 }]]);

    const prepared = prepareBlockPreset(sender, command('3', route('A', 0), 3));
    expect(prepareBlockPreset(sender, command('3', route('A', 0), 3))).toBe(prepared);
    expect(await prepared.promise).toBe(false);
    expect(n.sent().at(-1)).toEqual(['midi_program_change', { portName: 'A', channel: 0, program: 2 }]);
    const stale = prepareBlockPreset(sender, command('4', route('A', 0), 4));
    resetPresetSender(sender);
    expect(sender.prepared).toBeNull();
    await stale.promise;
    expect(n.sent()).toHaveLength(2);
    expect(await activateBlockPreset(sender, d, command('4', route('A', 0), 4), false, [])).toBe(true);
    expect(n.sent().at(-1)).toEqual(['midi_program_change', { portName: 'A', channel: 0, program: 3 }]);
  });

  it('activates a companion preset prepared ahead, silencing the MIDI devices first', async () => {
    const n = nativeSide();
    const sender = createPresetSender(n.transport);
    const d = doc([dest('b', 'B', 1, { muteProgram: 4 })]);
    const request: PresetCommand = { key: 'q', route: { kind: 'quorrel', targetId: 'rack-1', destinationName: 'Q' }, program: 12, ccs: [[5, 127]] };
    expect(await prepareBlockPreset(sender, request).promise).toBe(true);
    expect(await activateBlockPreset(sender, d, request, true, [])).toBe(true);
    expect(n.sent().map(([name, args]) => [name, args])).toEqual([
      ['kestrin_prepare', { targetId: 'rack-1', program: 12, ccs: [{ cc: 5, value: 127 }] }],
      ['midi_program_change', { portName: 'B', channel: 0, program: 3 }],
      ['kestrin_activate', { targetId: 'rack-1', generation: 7 }],
    ]);
  });
});

describe('preparing a companion preset ahead', () => {
  const rack = { kind: 'quorrel', targetId: 'rack-1', destinationName: 'Q' } as const;
  type Reply = { prepared: boolean; generation: number; error?: string };
  // Each row: the host's answers to two prepares in a row, what each prepare
  // answers, and what the activation afterwards sends.
  it.each<[string, Reply[], boolean[], number | null]>([
    ['the latest generation is activated', [{ prepared: true, generation: 7 }, { prepared: true, generation: 8 }], [true, true], 8],
    ['a refused prepare answers false and forgets the one before', [{ prepared: true, generation: 7 }, { prepared: false, generation: 0, error: 'no plug-in' }], [true, false], null],
    ['a generation of 0 is never remembered', [{ prepared: true, generation: 7 }, { prepared: true, generation: 0 }], [true, true], null],
  ])('%s', async (_, replies, answers, activated) => {
    const calls: [string, unknown][] = [];
    const queue = [...replies];
    const call = (async (name: string, args: unknown) => {
      calls.push([name, args]);
      if (name === 'kestrin_prepare') return { protocolVersion: 3, error: '', ...queue.shift() };
      if (name === 'kestrin_activate') return { protocolVersion: 3, activated: true, error: '' };
      return [];
    }) as Caller;
    const transport = createDirectTransport({ desktop: true, call, midi: createMidiService({ desktop: true, syncPorts: async () => [], log: () => {} }) });
    const got: boolean[] = [];
    for (let i = 0; i < replies.length; i++) got.push(await transport.prepareBlock(rack, 5, []));
    expect(got).toEqual(answers);
    expect(await transport.activatePreparedPreset(rack)).toBe(activated !== null);
    const activations = calls.filter(([name]) => name === 'kestrin_activate').map(([, args]) => (args as { generation: number }).generation);
    expect(activations).toEqual(activated === null ? [] : [activated]);
  });
});

describe('the preset lookahead', () => {
  const blocks = [{ presetLeadSec: 0 }, { presetLeadSec: 2 }, { presetLeadSec: 20 }, { presetLeadSec: 1 }];
  const starts = [0, 10, 30, 50];
  it.each([
    ['no lead reached yet', 5, 0, 1, false, 0],
    ['the next block within its lead', 8.5, 0, 1, false, 1],
    ['a lead over ten seconds counts as ten', 19.5, 1, 1, false, 1],
    ['at ten seconds ahead', 20, 1, 1, false, 2],
    ['a faster rate reaches further', 14, 1, 2, false, 2],
    ['the last block of a looping track looks to block 0', 59.9995, 3, 1, true, 0],
    ['not when the track does not loop', 59.9995, 3, 1, false, 3],
  ])('%s', (_, position, current, rate, loop, expected) => {
    expect(presetLookaheadIndex(blocks, starts, 60, position, current, rate, loop)).toBe(expected);
  });
});
