import { describe, expect, it } from 'vitest';
import type { PresetDestination, RepertoireDocument, Track } from '../model/types';
import type { CompanionTarget } from '../presets/library';
import { block, documentFixture, track } from '../test/fixtures';
import { blockCuesToTimeline, buildMidiTimelineCues, mvaveProgramSysex, programChangeMessage } from './midiMessages';
import {
  PEDALBOARD_START_UNAVAILABLE,
  buildMuteBatches,
  buildPerformancePlan,
  buildPresetTimelineBlocks,
  buildSetlistSongs,
  resolveLoadableBank,
} from './payloads';

const noStems = () => [];

function songs(doc: RepertoireDocument, tracks: Track[], extra: Partial<Parameters<typeof buildSetlistSongs>[3]> = {}) {
  return buildSetlistSongs(doc, tracks, 0, { stemSets: noStems, targets: [], muteInactive: false, ...extra });
}

describe('buildPerformancePlan', () => {
  it.each([
    [[6, 8], 120, 240, 6],
    [[4, 4], 90, 90, 4],
    [[3, 2], 60, 30, 3],
  ])('a %j block at %d gives a grid of %d clicks a minute, %d a bar', (sig, bpm, gridBpm, beats) => {
    const plan = buildPerformancePlan(track('t', { blocks: [block('a', { bars: 1 }), block('b', { sig: sig as [number, number], bpm })] }));
    expect(plan.blocks[1].grid).toEqual({ bpm: gridBpm, beats, phaseSeconds: 2 });
    expect(plan.blocks[1].seconds).toBe(2);
  });

  it('enables a stem per block by mute, solo, block mutes and overrides; resolves outputs; loops only when asked', () => {
    const t = track('t', {
      audioStems: [
        { id: 'a', name: 'A', fileName: 'a.wav', enabled: true, volume: 0.5, offsetMs: -20, outputId: 'output-2' },
        { id: 'b', name: 'B', fileName: 'b.wav', enabled: true, volume: 1 },
        { id: 'c', name: 'C', fileName: 'c.wav', enabled: false, volume: 1 },
      ],
      blocks: [block('x'), block('y', { mutedStemIds: ['a'] })],
    });
    const plan = buildPerformancePlan(t, { b: false }, (id) => `via-${id ?? 'none'}`);
    expect(plan.blocks[0].stems).toEqual([
      { id: 'a', enabled: true, volume: 0.5, offsetMs: -20, outputId: 'via-output-2' },
      { id: 'b', enabled: false, volume: 1, offsetMs: 0, outputId: 'via-none' },
      { id: 'c', enabled: false, volume: 1, offsetMs: 0, outputId: 'via-none' },
    ]);
    expect(plan.blocks[1].stems.map((s) => s.enabled)).toEqual([false, false, false]);
    expect('loopStartSeconds' in plan).toBe(false);
    expect(plan.durationSeconds).toBe(32);

    const soloed = buildPerformancePlan({ ...t, loop: true, audioStems: t.audioStems!.map((s) => (s.id === 'b' ? { ...s, solo: true } : s)) });
    expect(soloed.blocks[0].stems.map((s) => [s.enabled, s.outputId])).toEqual([
      [false, 'output-2'],
      [true, 'output-1'],
      [false, 'output-1'],
    ]);
    expect(soloed.loopStartSeconds).toBe(0);
  });
});

describe('MIDI messages', () => {
  it('builds the 21-byte M-Vave program SysEx', () => {
    expect(mvaveProgramSysex(1)).toEqual([0xf0, 0, 0x32, 9, 0x49, 0, 0, 0, 2, 0, 0, 0, 0, 0x1e, 0, 0, 0, 0, 52, 0, 0xf7]);
    const high = mvaveProgramSysex(150); // t = 149, n = (52 - 298) mod 512 = 266
    expect(high).toHaveLength(21);
    expect(high.slice(9, 11)).toEqual([149 & 0x7f, 1]);
    expect(high.slice(18, 20)).toEqual([266 & 0x7f, 2]);
    expect(mvaveProgramSysex(0)).toEqual(mvaveProgramSysex(1));
    expect(mvaveProgramSysex(999)).toEqual(mvaveProgramSysex(160));
  });

  it.each([
    [{ channel: 3 }, 1, { kind: 'pc', channel: 3, program: 0 }],
    [{ channel: 3 }, 128, { kind: 'pc', channel: 3, program: 127 }],
    [{ channel: 3 }, 129, null],
    [{ channel: 0, deviceProfile: 'mvave-mk300' as const }, 150, { kind: 'sysex', data: mvaveProgramSysex(150) }],
  ])('a program change on %j for program %d is %j', (route, program, expected) => {
    expect(programChangeMessage(route, program)).toEqual(expected);
  });

  const destinations: PresetDestination[] = [
    { id: 'gen', kind: 'midi', name: 'Gen', enabled: true, portName: 'P1', channel: 5 },
    { id: 'mk', kind: 'midi', name: 'MK', enabled: true, portName: 'P2', channel: 1, deviceProfile: 'mvave-mk300' },
    { id: 'off', kind: 'midi', name: 'Off', enabled: false, portName: 'P3', channel: 1 },
    { id: 'noport', kind: 'midi', name: 'No port', enabled: true, portName: '', channel: 1 },
  ];

  it('turns cues into timeline cues: channels, SysEx, dropped destinations, triggers', () => {
    const cues = [
      { id: '1', name: '', destinationId: 'gen', trigger: 'timeline' as const, atSec: 4, messages: [{ kind: 'cc' as const, controller: 7, value: 100, channel: 16 }, { kind: 'pc' as const, program: 3 }] },
      { id: '2', name: '', destinationId: 'mk', trigger: 'play' as const, messages: [{ kind: 'pc' as const, program: 4 }] },
      { id: '3', name: '', destinationId: 'off', trigger: 'timeline' as const, atSec: 1, messages: [{ kind: 'pc' as const, program: 1 }] },
      { id: '4', name: '', destinationId: 'noport', trigger: 'timeline' as const, atSec: 1, messages: [{ kind: 'pc' as const, program: 1 }] },
      { id: '5', name: '', destinationId: 'gen', trigger: 'load' as const, messages: [{ kind: 'pc' as const, program: 140 }, { kind: 'cc' as const, controller: 1, value: 2 }] },
    ];
    expect(buildMidiTimelineCues(cues, destinations)).toEqual([
      { atSec: 4, onPlay: false, portName: 'P1', messages: [{ kind: 'cc', channel: 15, controller: 7, value: 100 }, { kind: 'pc', channel: 4, program: 3 }] },
      { atSec: 0, onPlay: true, portName: 'P2', messages: [{ kind: 'sysex', data: mvaveProgramSysex(5) }] },
    ]);
    // A program a plain program change cannot carry is left out, the rest is sent.
    expect(buildMidiTimelineCues(cues, destinations, true)).toEqual([{ atSec: 0, onPlay: false, portName: 'P1', messages: [{ kind: 'cc', channel: 4, controller: 1, value: 2 }] }]);
  });

  it('moves block cues to their block start, leaving unknown blocks alone', () => {
    const cues = [
      { id: '1', name: '', destinationId: 'gen', trigger: 'block' as const, blockId: 'b', messages: [] },
      { id: '2', name: '', destinationId: 'gen', trigger: 'block' as const, blockId: 'zz', messages: [] },
    ];
    const moved = blockCuesToTimeline(cues, [{ id: 'a' }, { id: 'b' }], [0, 12.5]);
    expect(moved[0]).toMatchObject({ trigger: 'timeline', atSec: 12.5 });
    expect(moved[1]).toBe(cues[1]);
  });
});

function muteDoc(): RepertoireDocument {
  const doc = documentFixture();
  doc.presetDestinations = [
    { id: 'd1', kind: 'midi', name: 'Amp', enabled: true, portName: 'Port A', channel: 1, muteProgram: 100 },
    { id: 'd2', kind: 'midi', name: 'MK', enabled: true, portName: 'Port B', channel: 2, deviceProfile: 'mvave-mk300', muteProgram: 150 },
    { id: 'd3', kind: 'midi', name: 'Keys', enabled: true, portName: 'Port C', channel: 3, muteProgram: 5 },
    { id: 'd3b', kind: 'midi', name: 'Keys again', enabled: true, portName: 'Port C', channel: 3, muteProgram: 6 },
    { id: 'd4', kind: 'midi', name: 'Disabled', enabled: false, portName: 'Port D', channel: 1, muteProgram: 1 },
    { id: 'd5', kind: 'midi', name: 'Too high', enabled: true, portName: 'Port E', channel: 1, muteProgram: 129 },
    { id: 'd6', kind: 'midi', name: 'Bridged', enabled: true, portName: 'Port F', channel: 1, muteProgram: 2 },
  ];
  return doc;
}

describe('buildMuteBatches', () => {
  const ampRoute = { kind: 'midi' as const, portName: 'Port A', channel: 0, destinationName: 'Amp' };
  const bridge: CompanionTarget[] = [{ id: 'rack-1', ready: true, midiPort: 'Port F' }];

  it('silences every other valid, unbridged MIDI destination once per route key, the later one winning', () => {
    expect(buildMuteBatches(muteDoc(), ampRoute, true, bridge)).toEqual([
      { key: 'midi:Port B:1:mvave-mk300', program: 150, batch: { portName: 'Port B', messages: [{ kind: 'sysex', data: mvaveProgramSysex(150) }] } },
      { key: 'midi:Port C:2:generic', program: 6, batch: { portName: 'Port C', messages: [{ kind: 'pc', channel: 2, program: 5 }] } },
    ]);
    expect(buildMuteBatches(muteDoc(), ampRoute, true, []).map((e) => e.key)).toContain('midi:Port F:0:generic');
  });

  it.each([
    ['mute setting off', false, ampRoute],
    ['no route', true, null],
  ])('gives nothing with %s', (_, on, route) => {
    expect(buildMuteBatches(muteDoc(), route, on, [])).toEqual([]);
  });
});

describe('buildPresetTimelineBlocks', () => {
  it('sends a repeated preset as CCs only, keeping the program change for restoring', () => {
    const doc = documentFixture();
    const t = track('t', { blocks: [block('a', { presetId: 'p2' }), block('b', { presetId: 'p2', overrides: { fx1: false } }), block('c')] });
    const blocks = buildPresetTimelineBlocks(doc, t, [], false);
    expect(blocks[0].route).toEqual({ kind: 'midi', portName: 'Port A', messages: [{ kind: 'pc', channel: 0, program: 11 }], restoreMessages: [{ kind: 'pc', channel: 0, program: 11 }] });
    expect(blocks[1].route).toEqual({
      kind: 'midi',
      portName: 'Port A',
      messages: [{ kind: 'cc', channel: 0, controller: 20, value: 0 }],
      restoreMessages: [
        { kind: 'pc', channel: 0, program: 11 },
        { kind: 'cc', channel: 0, controller: 20, value: 0 },
      ],
    });
    expect(blocks[2]).toEqual({ atSec: 32, prepareAtSec: 32, repeatPrepareLeadSec: 0, route: { kind: 'none' }, mute: [] });
    expect(blocks.some((b) => 'oneShot' in b || 'bank' in b)).toBe(false);
  });

  it.each([
    // lead, rate, expected [lead, prepareAtSec] of the second block, which starts at 16 s
    [15, 0.8, [8, 8]],
    [4, 1, [4, 12]],
    [20, 1, [10, 6]],
    [-2, 1, [0, 16]],
    [5, 0, [0.05, 15.95]],
  ])('lead %d at rate %d gives %j, never before the previous block', (lead, rate, [want, prepareAt]) => {
    const doc = documentFixture();
    const t = track('t', { playbackRate: rate, blocks: [block('a', { presetId: 'p1', presetLeadSec: lead }), block('b', { presetId: 'p2', presetLeadSec: lead })] });
    const [first, second] = buildPresetTimelineBlocks(doc, t, [], false);
    expect(first.prepareAtSec).toBe(0);
    expect(second.repeatPrepareLeadSec).toBeCloseTo(want, 9);
    expect(second.prepareAtSec).toBeCloseTo(prepareAt, 9);
  });

  it('sends a bridged preset to the companion host and leaves its own MIDI destination unmuted', () => {
    const doc = muteDoc();
    doc.presets = [{ id: 'p1', name: 'Clean', program: 7, group: 'gF' }];
    doc.presetGroups = [{ id: 'gF', name: 'F', targetId: 'd6' }];
    doc.effectGroups = [];
    const t = track('t', { blocks: [block('a', { presetId: 'p1' })] });
    const [b] = buildPresetTimelineBlocks(doc, t, [{ id: 'rack-1', ready: true, midiPort: 'Port F' }], true);
    expect(b.route).toEqual({ kind: 'quorrel', targetId: 'rack-1', program: 7, ccs: [] });
    const muted = b.mute.map((m) => m.portName);
    expect(muted).not.toContain('Port F');
    expect(muted).toEqual(['Port A', 'Port B', 'Port C']);
  });

  it('counts a silenced route as switched, so its next preset is sent again', () => {
    const doc = muteDoc();
    doc.presets.push({ id: 'pc', name: 'Keys', program: 9, group: 'gC' });
    doc.presetGroups.push({ id: 'gC', name: 'C', targetId: 'd3' });
    const t = track('t', { blocks: [block('a', { presetId: 'pc', overrides: {} }), block('b', { presetId: 'p1', overrides: {} }), block('c', { presetId: 'pc', overrides: {} })] });
    const blocks = buildPresetTimelineBlocks(doc, t, [], true);
    const messagesOf = (i: number) => (blocks[i].route.kind === 'midi' ? blocks[i].route.messages : null);
    expect(messagesOf(2)).toEqual([{ kind: 'pc', channel: 2, program: 8 }]);
  });
});

describe('resolveLoadableBank', () => {
  it('sorts the first four slots into companion, fallback and unavailable ones', () => {
    const doc = documentFixture();
    doc.presetDestinations.push({ id: 'dq', kind: 'quorrel', name: 'Rack', enabled: true, qlinkTargetId: 'rack-2' });
    doc.presetGroups.push({ id: 'gq', name: 'Rack', targetId: 'dq' });
    doc.presets.push({ id: 'pq', name: 'Rack lead', program: 3, group: 'gq' });
    const bank = { id: 'bk', name: 'B', presetIds: ['pq', 'p1', 'ghost', null, 'pq'] };
    const resolved = resolveLoadableBank(doc, bank, [{ id: 'rack-2', ready: true, midiPort: '' }]);
    expect(resolved).toEqual({
      id: 'bk',
      key: 'bk:0:pq:rack-2:3:unsupported=1,2:unavailable=2',
      slots: [{ slot: 0, presetId: 'pq', targetId: 'rack-2', program: 3, ccs: [] }],
      unsupportedSlots: [1, 2],
      fallbackSlots: [1],
      unavailableSlots: [2],
    });
    expect(resolveLoadableBank(doc, undefined, [])).toBeNull();
  });
});

describe('buildSetlistSongs', () => {
  it('clamps the song values and numbers entries from the start index', () => {
    const doc = documentFixture();
    const list = [
      track('a', { backingVolume: 2, breakAfterSec: 12.6, offsetMs: 7000 }),
      track('b', { breakAfterSec: 700, offsetMs: -9000, playbackRate: 0.5 }),
      track('c', { backingVolume: Number.NaN, breakAfterSec: -3, offsetMs: 120 }),
      track('d', { backingVolume: 0.4 }),
    ];
    const built = buildSetlistSongs(doc, list, 1, { stemSets: (t) => [[{ id: `${t.id}-s`, path: '/x.wav', enabled: true, volume: 1 }]], targets: [], muteInactive: false });
    expect(built.map((s) => [s.entryIndex, s.trackId, s.backingVolume, s.breakAfterSec, s.offsetMs, s.playbackRate])).toEqual([
      [1, 'b', 1, 600, -5000, 0.5],
      [2, 'c', 1, 0, 120, 1],
      [3, 'd', 0.4, 0, 0, 1],
    ]);
    expect(songs(doc, [list[0]])[0]).toMatchObject({ backingVolume: 1.5, breakAfterSec: 13, offsetMs: 5000 });
    expect(built[0].stemSets).toEqual([[{ id: 'b-s', path: '/x.wav', enabled: true, volume: 1 }]]);
    for (const key of ['transitionBarrierRequired', 'groupPlanId', 'executeAtMs', 'outputLatencyMs']) expect(key in built[0]).toBe(false);
  });

  it('sends presets in automatic mode and cues in MIDI-script mode', () => {
    const doc = documentFixture();
    const cues = [
      { id: 'c1', name: '', destinationId: 'd1', trigger: 'block', blockId: 'b2', messages: [{ kind: 'cc', controller: 1, value: 1 }] },
      { id: 'c2', name: '', destinationId: 'd1', trigger: 'load', messages: [{ kind: 'pc', program: 2 }] },
    ];
    const [auto, script] = songs(doc, [track('a', { midiCues: cues as never }), track('b', { presetControlMode: 'midi-script', midiCues: cues as never })]);
    expect(auto.presets).toHaveLength(2);
    expect(auto.midi).toEqual([]);
    expect(auto.loadMidi).toEqual([]);
    expect(script.presets).toEqual([]);
    expect(script.midi).toEqual([{ atSec: 16, onPlay: false, portName: 'Port A', messages: [{ kind: 'cc', channel: 0, controller: 1, value: 1 }] }]);
    expect(script.loadMidi).toEqual([{ atSec: 0, onPlay: false, portName: 'Port A', messages: [{ kind: 'pc', channel: 0, program: 2 }] }]);
  });

  describe('pedalboard tracks', () => {
    function pedalDoc(): RepertoireDocument {
      const doc = documentFixture();
      doc.presetDestinations.push({ id: 'dq', kind: 'quorrel', name: 'Rack', enabled: true, qlinkTargetId: 'rack-1' });
      doc.presetGroups.push({ id: 'gq', name: 'Rack', targetId: 'dq' });
      doc.presets.push({ id: 'q1', name: 'Q1', program: 4, group: 'gq' }, { id: 'q2', name: 'Q2', program: 5, group: 'gq' });
      doc.pedalboardBanks = [
        { id: 'pb1', name: 'One', presetIds: ['p1', 'p2', null, null] },
        { id: 'pb2', name: 'Two', presetIds: ['q1', 'q2', 'ghost', 'p1'] },
      ];
      return doc;
    }
    const rack: CompanionTarget[] = [{ id: 'rack-1', ready: true, midiPort: '' }];
    const pedal = (extra: Partial<Track> = {}) => track('pt', { presetControlMode: 'pedalboard', pedalboardStartBankId: 'pb2', blocks: [block('a', { presetId: 'q2' }), block('b', { presetId: 'q1' })], ...extra });

    it('sends one one-shot step with the bank only when preloading a non-classic board with a resolved slot', () => {
      const doc = pedalDoc();
      const [song] = songs(doc, [pedal()], { targets: rack, options: { preloadPedalboardBanks: true } });
      expect(song.presets).toHaveLength(1);
      expect(song.presets[0]).toMatchObject({ oneShot: true, atSec: 0, route: { kind: 'quorrel', targetId: 'rack-1', program: 5 } });
      expect(song.presets[0].bank).toEqual({
        id: 'pb2:0:q1:rack-1:4|1:q2:rack-1:5:unsupported=2,3:unavailable=2',
        slots: [
          { slot: 0, presetId: 'q1', targetId: 'rack-1', program: 4, ccs: [] },
          { slot: 1, presetId: 'q2', targetId: 'rack-1', program: 5, ccs: [] },
        ],
        initialSlot: 1,
      });

      for (const [d, options, targets] of [
        [doc, { preloadPedalboardBanks: false }, rack],
        [{ ...doc, pedalboardMode: 'classic' as const }, { preloadPedalboardBanks: true }, rack],
      ] as const) {
        const [plain] = songs(d, [pedal()], { targets, options });
        expect(plain.presets).toHaveLength(1);
        expect(plain.presets[0].oneShot).toBe(true);
        expect('bank' in plain.presets[0]).toBe(false);
      }
    });

    it('starts the first song from the manual board, with initialSlot null for a preset outside the resolved slots', () => {
      const doc = pedalDoc();
      const built = songs(doc, [pedal(), pedal({ id: 'pt2' })], {
        targets: rack,
        options: { preloadPedalboardBanks: true, currentPedalboard: { presetId: 'p1', bankIndex: 1, overrides: { fx1: true } } },
      });
      expect(built[0].presets[0].route).toEqual({
        kind: 'midi',
        portName: 'Port A',
        messages: [{ kind: 'pc', channel: 0, program: 0 }, { kind: 'cc', channel: 0, controller: 20, value: 127 }],
        restoreMessages: [{ kind: 'pc', channel: 0, program: 0 }, { kind: 'cc', channel: 0, controller: 20, value: 127 }],
      });
      expect(built[0].presets[0].bank?.initialSlot).toBeNull();
      // The board belongs to the first song; the next starts from its own first block.
      expect(built[1].presets[0].bank?.initialSlot).toBe(1);
    });

    it('refuses the build when the initial preset sits in an unavailable slot, and passes a stem failure on', () => {
      const doc = pedalDoc();
      doc.pedalboardBanks![1].presetIds[1] = 'ghost';
      const t = pedal({ blocks: [block('a', { presetId: 'ghost' })] });
      expect(() => songs(doc, [t], { targets: rack, options: { preloadPedalboardBanks: true } })).toThrow(PEDALBOARD_START_UNAVAILABLE + 'Song pt');
      expect(() =>
        songs(doc, [track('a')], {
          stemSets: () => {
            throw new Error('audio missing');
          },
        }),
      ).toThrow('audio missing');
    });

    it('falls back to the first bank when the start bank is unknown', () => {
      const doc = pedalDoc();
      const [song] = songs(doc, [pedal({ pedalboardStartBankId: 'nope', blocks: [block('a', { presetId: 'p2' })] })], { targets: rack, options: { preloadPedalboardBanks: true } });
      // pb1 holds only MIDI presets: no companion slot, so no bank to stage.
      expect('bank' in song.presets[0]).toBe(false);
      expect(song.presets[0].route.kind).toBe('midi');
    });
  });

  it('leaves undefined fields out of the JSON', () => {
    const json = JSON.parse(JSON.stringify(songs(documentFixture(), [track('a', { title: 'Ночной дождь' })])));
    expect(json[0].plan).not.toHaveProperty('loopStartSeconds');
    expect(Object.keys(json[0]).sort()).toEqual(
      ['backingVolume', 'breakAfterSec', 'entryIndex', 'loadMidi', 'midi', 'offsetMs', 'plan', 'playbackRate', 'presets', 'stemSets', 'trackId', 'trackTitle'].sort(),
    );
    // The player names the song by its title when it cannot prepare it.
    expect(json[0].trackTitle).toBe('Ночной дождь');
  });
});
