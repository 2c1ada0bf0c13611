import { describe, expect, it } from 'vitest';
import type { PresetDestination, RepertoireDocument } from '../model/types';
import { block, documentFixture } from '../test/fixtures';
import {
  type CompanionTarget,
  type PresetCommand,
  buildBlockPresetRequest,
  destinationLabel,
  destinationRoute,
  displayPresetNumber,
  isBridgedDestination,
  modificationsForPreset,
  presetDisplayProgram,
  presetNumberRange,
  presetNumberingBase,
  resolveGroupDestination,
  routeKey,
  routeThroughCompanion,
  storedPresetNumber,
  blockModificationLabels,
  blockModificationCcs,
} from './library';
import {
  addModification,
  addModificationGroup,
  addPresetGroup,
  deleteModificationGroup,
  deletePreset,
  deletePresetGroup,
  replaceModifications,
} from './edits';

const midi = (extra: Partial<PresetDestination> = {}): PresetDestination => ({ id: 'm', kind: 'midi', name: 'Amp', enabled: true, portName: 'Port A', channel: 1, ...extra });
const companion = (extra: Partial<PresetDestination> = {}): PresetDestination => ({ id: 'q', kind: 'quorrel', name: 'Quorrel', enabled: true, qlinkTargetId: 'default', ...extra });

describe('program numbering', () => {
  const base0 = midi({ pcDisplayBase: 0 });
  const mk = midi({ deviceProfile: 'mvave-mk300', pcDisplayBase: 0 });
  it.each([
    // destination, stored, shown
    ['base 0', base0, 1, 0],
    ['base 0', base0, 128, 127],
    ['base 0, missing counts as 1', base0, 0, 0],
    ['base 1', midi(), 1, 1],
    ['base 1, above the range', midi(), 150, 128],
    ['mvave whatever its base', mk, 160, 160],
    ['mvave', mk, 1, 1],
    ['companion', companion(), 5, 5],
    ['no destination', undefined, 7.5, 8],
  ] as const)('%s: stored %d shows %d', (_, d, stored, shown) => {
    expect(displayPresetNumber(d, stored)).toBe(shown);
  });

  it.each([
    ['base 0', base0, 0, 1],
    ['base 0', base0, 127, 128],
    ['base 0, beyond the range', base0, 200, 128],
    ['base 1, below the range', midi(), 0, 1],
    ['mvave', mk, 160, 160],
    ['mvave, missing', mk, undefined, 1],
  ] as const)('%s: shown %s stores %d', (_, d, shown, stored) => {
    expect(storedPresetNumber(d, shown)).toBe(stored);
  });

  it('gives the base and the range by destination', () => {
    expect([presetNumberingBase(base0), presetNumberRange(base0)]).toEqual([0, [0, 127]]);
    expect([presetNumberingBase(mk), presetNumberRange(mk)]).toEqual([1, [1, 160]]);
    expect([presetNumberingBase(companion({ pcDisplayBase: 0 })), presetNumberRange(undefined)]).toEqual([1, [1, 128]]);
  });
});

describe('routes and keys', () => {
  it.each([
    ['channel 16 is 15, no profile is generic', midi({ channel: 16 }), 'midi:Port A:15:generic'],
    ['a channel out of range is limited', midi({ channel: 40, deviceProfile: 'line6-helix' }), 'midi:Port A:15:line6-helix'],
    ['no port: no route', midi({ portName: '' }), '-'],
    ['disabled: no route', midi({ enabled: false }), '-'],
    ['companion, empty target is the default', companion({ qlinkTargetId: '' }), 'quorrel:default'],
    ['companion', companion({ qlinkTargetId: 'rack-2' }), 'quorrel:rack-2'],
  ] as const)('%s', (_, d, key) => {
    expect(routeKey(destinationRoute(d))).toBe(key);
  });

  it('keeps the profile and bridge of a MIDI route', () => {
    expect(destinationRoute(midi({ channel: 3, deviceProfile: 'kemper-profiler', qlinkBridgeTargetId: '' }))).toEqual({
      kind: 'midi',
      portName: 'Port A',
      channel: 2,
      deviceProfile: 'kemper-profiler',
      qlinkBridgeTargetId: '',
      destinationName: 'Amp',
    });
  });

  it.each([
    [companion({ name: '  Q 2 ' }), 'Q 2'],
    [companion({ name: ' ', qlinkTargetId: '' }), 'rack-1'],
    [midi({ name: ' ', qlinkBridgeTargetId: 'rack-3' }), 'rack-3'],
    [midi({ portName: ' ', channel: 9 }), 'MIDI · — · CH 9'],
    [midi({ portName: 'Port A ' }), 'MIDI · Port A · CH 1'],
  ])('labels %j as %s', (d, label) => {
    expect(destinationLabel(d)).toBe(label);
  });
});

describe('groups, destinations and modifications', () => {
  it('takes only the top group target, and stops at a loop', () => {
    const doc = documentFixture();
    doc.presetGroups = [
      { id: 'top', name: 'Top', targetId: 'd2' },
      { id: 'sub', name: 'Sub', targetId: 'd1', parentId: 'top' },
      { id: 'a', name: 'A', targetId: 'd1', parentId: 'b' },
      { id: 'b', name: 'B', targetId: 'd2', parentId: 'a' },
    ];
    expect(resolveGroupDestination(doc, 'sub')?.id).toBe('d2');
    expect(resolveGroupDestination(doc, 'a')?.id).toBe('d2');
    expect(resolveGroupDestination(doc, 'missing')).toBeUndefined();
  });

  it('offers and sends only modifications of the preset destination, in override order', () => {
    const doc = documentFixture();
    doc.effectGroups.push({ id: 'eg2', name: 'MK', targetId: 'd2' });
    doc.effects.push({ id: 'fx2', name: 'Chorus', cc: 30, group: 'eg2' }, { id: 'fx3', name: 'Boost', cc: 31, group: 'eg1' });
    const available = modificationsForPreset(doc, doc.presets[1]);
    expect(available.map((m) => m.id)).toEqual(['fx1', 'fx3']);
    const b = block('x', { presetId: 'p2', overrides: { fx3: false, fx2: true, gone: true, fx1: true } });
    expect(blockModificationCcs(b, available)).toEqual([[31, 0], [20, 127]]);
    expect(blockModificationLabels(b, available)).toEqual([
      { id: 'fx3', label: 'Boost OFF', on: false },
      { id: 'fx1', label: 'Delay ON', on: true },
    ]);
    expect(presetDisplayProgram(doc, doc.presets[1])).toBe(12);
  });

  it('keys a block request by track, block, route, program and switches', () => {
    const doc = documentFixture();
    const request = buildBlockPresetRequest(doc, 't1', doc.tracks.t1.blocks[0]);
    expect(request).toEqual({
      route: { kind: 'midi', portName: 'Port A', channel: 0, destinationName: 'Amp' },
      program: 1,
      ccs: [[20, 127]],
      key: 't1:b1:midi:Port A:0:generic:1:[[20,127]]',
    });
    expect(buildBlockPresetRequest(doc, 't1', block('b9')).key).toBe('t1:b9:-:-:[]');
  });
});

describe('the companion bridge', () => {
  const ready = (id: string, midiPort = '', isReady = true): CompanionTarget => ({ id, midiPort, ready: isReady });
  const command = (route: PresetCommand['route']): PresetCommand => ({ route, program: 3, ccs: [], key: 'k' });

  it.each([
    ['"default" goes to a ready rack-1', companion(), [ready('rack-1')], 'quorrel:rack-1', 'k:via:quorrel:rack-1'],
    ['its own ready target stays as it is', companion({ qlinkTargetId: 'rack-2' }), [ready('rack-2')], 'quorrel:rack-2', 'k'],
    ['a target not ready is never used', companion(), [ready('rack-1', '', false)], 'quorrel:default', 'k'],
    ['MIDI with a ready target on its port', midi(), [ready('rack-4', 'Port A')], 'quorrel:rack-4', 'k:via:quorrel:rack-4'],
    ['MIDI with its named bridge', midi({ qlinkBridgeTargetId: 'rack-5' }), [ready('rack-4', 'Port A'), ready('rack-5')], 'quorrel:rack-5', 'k:via:quorrel:rack-5'],
    ['MIDI with "" never goes through the host', midi({ qlinkBridgeTargetId: '' }), [ready('rack-4', 'Port A')], 'midi:Port A:0:generic', 'k'],
    ['the M-Vave never goes through the host', midi({ deviceProfile: 'mvave-mk300' }), [ready('rack-4', 'Port A')], 'midi:Port A:0:mvave-mk300', 'k'],
    ['MIDI with no target on its port', midi(), [ready('rack-4', 'Port B')], 'midi:Port A:0:generic', 'k'],
  ] as const)('%s', (_, d, targets, key, commandKey) => {
    const bridged = routeThroughCompanion(command(destinationRoute(d)), targets);
    expect(routeKey(bridged.route)).toBe(key);
    expect(bridged.key).toBe(commandKey);
  });

  it('keeps the MIDI route to silence, and calls such a device bridged', () => {
    const d = midi();
    const bridged = routeThroughCompanion(command(destinationRoute(d)), [ready('rack-4', 'Port A')]);
    expect(bridged.silenceRoute).toEqual(destinationRoute(d));
    expect(isBridgedDestination(d, [ready('rack-4', 'Port A')])).toBe(true);
    expect(isBridgedDestination(midi({ qlinkBridgeTargetId: '' }), [ready('rack-4', 'Port A')])).toBe(false);
    expect(isBridgedDestination(midi(), [ready('rack-4', 'Port A', false)])).toBe(false);
  });
});

describe('library edits', () => {
  const uses = (doc: RepertoireDocument) => ({
    blocks: doc.tracks.t1.blocks.map((b) => b.presetId),
    pad: doc.pad,
    bank: doc.pedalboardBanks?.[0].presetIds,
    modePresets: doc.setlists[0].modes?.[0].trackOverrides.t1?.blockPresetIds,
  });

  it('deleting a subgroup moves its presets to the parent', () => {
    const doc = deletePresetGroup(documentFixture(), 'g2');
    expect(doc.presets.find((p) => p.id === 'p2')?.group).toBe('g1');
    expect(doc.presetGroups.map((g) => g.id)).toEqual(['g1', 'g3']);
  });

  it('deleting a top group moves presets to a top group of the same destination, else the first group', () => {
    const doc = documentFixture();
    doc.presetGroups.push({ id: 'g4', name: 'More', targetId: 'd1' });
    const moved = deletePresetGroup(doc, 'g1');
    expect(moved.presets.map((p) => p.group)).toEqual(['g4', 'g4']);
    const other = deletePresetGroup(documentFixture(), 'g1');
    expect(other.presets.map((p) => p.group)).toEqual(['g3', 'g3']);
  });

  it('deleting the only top group deletes every preset and clears their uses', () => {
    const doc = documentFixture();
    doc.presetGroups = doc.presetGroups.filter((g) => g.id !== 'g3');
    doc.setlists[0].modes![0].trackOverrides.t1.blockPresetIds = { b2: 'p1' };
    const after = deletePresetGroup(doc, 'g1');
    expect(after.presets).toEqual([]);
    expect(uses(after)).toEqual({ blocks: [null, null], pad: [], bank: [null, null, null, null], modePresets: undefined });
  });

  it('deleting a preset clears blocks, the pad, bank slots and mode presets that named it', () => {
    const after = deletePreset(documentFixture(), 'p1');
    expect(uses(after)).toEqual({ blocks: [null, null], pad: [], bank: [null, 'p2', null, null], modePresets: undefined });
  });

  it('a new subgroup takes its parent target; a new top group the chosen one', () => {
    const doc = addPresetGroup(addPresetGroup(documentFixture(), 'Sub', 'd2', 'g1', 5), 'Top', 'd2', undefined, 5);
    expect(doc.presetGroups.slice(-2)).toEqual([
      { id: 'g5', name: 'Sub', targetId: 'd1', parentId: 'g1' },
      { id: 'g6', name: 'Top', targetId: 'd2' },
    ]);
  });

  it('modification groups: deletion moves modifications to the first remaining group, whatever its destination', () => {
    let lists = { effectGroups: documentFixture().effectGroups, effects: documentFixture().effects };
    lists = addModificationGroup(lists, 'Other', 'd2', undefined, 9);
    lists = addModificationGroup(lists, 'Sub', 'd2', 'eg1', 9);
    lists = addModification(lists, ' Wah ', 300, 'eg10', 9);
    expect(lists.effects[1]).toEqual({ id: 'fx9', name: 'Wah', cc: 127, group: 'eg10' });
    const after = deleteModificationGroup(lists, 'eg1');
    expect(after.effectGroups.map((g) => g.id)).toEqual(['eg9']);
    expect(after.effects.map((m) => m.group)).toEqual(['eg9', 'eg9']);
    expect(deleteModificationGroup(after, 'eg9')).toEqual({ effectGroups: [], effects: [] });
  });

  it('replacing modifications drops switches of removed ones from blocks and the pad', () => {
    const doc = replaceModifications(documentFixture(), [], []);
    expect(doc.tracks.t1.blocks[0].overrides).toEqual({});
    expect(doc.padMods).toEqual([]);
  });
});
