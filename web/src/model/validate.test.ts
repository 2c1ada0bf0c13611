import { describe, expect, it } from 'vitest';
import { documentFixture } from '../test/fixtures';
import { validateRepertoire } from './validate';

// Loosely typed on purpose: the cases write what a valid document may not hold.
// eslint-disable-next-line @typescript-eslint/no-explicit-any -- any shape at all is the point of these cases
type Doc = any;
const edit = (change: (doc: Doc) => void) => {
  const doc = documentFixture() as Doc;
  change(doc);
  return doc;
};

describe('validateRepertoire', () => {
  it('accepts the fixture and builds exactly the twelve keys, version 3', () => {
    const doc = edit((d) => {
      d.schemaVersion = 1;
      d.extra = 'dropped';
      d.tracks.t1.custom = 'kept';
    });
    const result = validateRepertoire(doc)!;
    expect(Object.keys(result).sort()).toEqual(
      ['effectGroups', 'effects', 'pad', 'padMods', 'pedalboardBanks', 'pedalboardMode', 'presetDestinations', 'presetGroups', 'presets', 'schemaVersion', 'setlists', 'tracks'].sort(),
    );
    expect(result.schemaVersion).toBe(3);
    expect(result.tracks.t1.custom).toBe('kept');
  });

  it('fills absent or null library lists with empty ones and leaves the four pad keys absent', () => {
    const result = validateRepertoire({ tracks: { t1: documentFixture().tracks.t1 }, presets: null, setlists: null })!;
    // the track's blocks name no cue destinations, so an empty library is consistent
    expect(result).toMatchObject({ presets: [], setlists: [], effects: [], presetDestinations: [] });
    expect(result).not.toHaveProperty('pad');
    expect(result).not.toHaveProperty('pedalboardBanks');
  });

  it.each<[string, (d: Doc) => void]>([
    ['absent version', (d) => delete d.schemaVersion],
    ['version null counts as 0', (d) => (d.schemaVersion = null)],
    ['version 0', (d) => (d.schemaVersion = 0)],
    ['version 2', (d) => (d.schemaVersion = 2)],
    ['defaultSig with fractions', (d) => (d.tracks.t1.defaultSig = [4.5, 4])],
    ['presetLeadSec 10', (d) => (d.tracks.t1.blocks[0].presetLeadSec = 10)],
    ['program 129 under an MK-300 root', (d) => d.presets.push({ id: 'p9', name: 'x', program: 129, group: 'g3' })],
    ['setlist naming a missing track', (d) => d.setlists[0].trackIds.push('gone')],
    ['a repeated track id in a setlist', (d) => d.setlists[0].trackIds.push('t1')],
    ['block preset naming a missing preset', (d) => (d.tracks.t1.blocks[0].presetId = 'gone')],
    ['pad naming a missing preset', (d) => (d.pad = ['gone'])],
    ['muteProgram 160 on an MK-300', (d) => (d.presetDestinations[1].muteProgram = 160)],
    ['cue with a block of its own track', (d) => (d.tracks.t1.midiCues = [{ id: 'c', name: '', destinationId: 'd1', trigger: 'block', blockId: 'b2', messages: [{ kind: 'pc', program: 3 }] }])],
    ['quorrel destination', (d) => d.presetDestinations.push({ id: 'q', kind: 'quorrel', name: 'Q', enabled: true, qlinkTargetId: 'rack-1' })],
    ['mode override with null block preset', (d) => (d.setlists[0].modes[0].trackOverrides.t2 = { blockPresetIds: { b1: null } })],
  ])('accepts %s', (_name, change) => {
    expect(validateRepertoire(edit(change))).not.toBeNull();
  });

  it.each<[string, (d: Doc) => void]>([
    ['no tracks, even with setlists and presets', (d) => (d.tracks = {})],
    ['tracks that is an array', (d) => (d.tracks = [])],
    ['version 4', (d) => (d.schemaVersion = 4)],
    ['version -1', (d) => (d.schemaVersion = -1)],
    ['version 2.5', (d) => (d.schemaVersion = 2.5)],
    ['version "3"', (d) => (d.schemaVersion = '3')],
    ['a track under another key', (d) => (d.tracks.t1.id = 'other')],
    ['a track without hasBacking', (d) => delete d.tracks.t1.hasBacking],
    ['sig [4, 4.5]', (d) => (d.tracks.t1.blocks[0].sig = [4, 4.5])],
    ['sig [0, 4]', (d) => (d.tracks.t1.blocks[0].sig = [0, 4])],
    ['sig of three numbers', (d) => (d.tracks.t1.blocks[0].sig = [4, 4, 4])],
    ['bpm 0', (d) => (d.tracks.t1.blocks[0].bpm = 0)],
    ['bars NaN', (d) => (d.tracks.t1.blocks[0].bars = Number.NaN)],
    ['presetLeadSec 10.01', (d) => (d.tracks.t1.blocks[0].presetLeadSec = 10.01)],
    ['startSec -0.5', (d) => (d.tracks.t1.blocks[0].startSec = -0.5)],
    ['overrides with a non-boolean', (d) => (d.tracks.t1.blocks[0].overrides = { fx1: 1 })],
    ['block null', (d) => d.tracks.t1.blocks.push(null)],
    ['duplicate block ids', (d) => (d.tracks.t1.blocks[1].id = 'b1')],
    ['duplicate stem ids', (d) => (d.tracks.t1.audioStems[1].id = 'st1')],
    ['stem volume as text', (d) => (d.tracks.t1.audioStems[0].volume = '1')],
    ['program 129 under another destination', (d) => d.presets.push({ id: 'p9', name: 'x', program: 129, group: 'g2' })],
    ['program 161 under an MK-300', (d) => d.presets.push({ id: 'p9', name: 'x', program: 161, group: 'g3' })],
    ['duplicate preset ids', (d) => (d.presets[1].id = 'p1')],
    ['preset in a missing group', (d) => (d.presets[0].group = 'gone')],
    ['group parent chain that loops', (d) => { d.presetGroups[0].parentId = 'g2'; }],
    ['group that is its own parent', (d) => (d.presetGroups[2].parentId = 'g3')],
    ['subgroup whose target names no destination', (d) => (d.presetGroups[1].targetId = 'nowhere')],
    ['modification in a missing group', (d) => (d.effects[0].group = 'gone')],
    ['cc 128', (d) => (d.effects[0].cc = 128)],
    ['destination channel 0', (d) => (d.presetDestinations[0].channel = 0)],
    ['destination of an unknown kind', (d) => (d.presetDestinations[0].kind = 'osc')],
    ['muteProgram 129 outside an MK-300', (d) => (d.presetDestinations[0].muteProgram = 129)],
    ['unknown device profile', (d) => (d.presetDestinations[0].deviceProfile = 'x')],
    ['cue with a missing destination', (d) => (d.tracks.t1.midiCues = [{ id: 'c', name: '', destinationId: 'gone', trigger: 'play', messages: [] }])],
    ['block cue naming a block of another track', (d) => {
      d.tracks.t2.blocks[0].id = 'other';
      d.tracks.t1.midiCues = [{ id: 'c', name: '', destinationId: 'd1', trigger: 'block', blockId: 'other', messages: [] }];
    }],
    ['block cue without a block', (d) => (d.tracks.t1.midiCues = [{ id: 'c', name: '', destinationId: 'd1', trigger: 'block', messages: [] }])],
    ['cue message program 160', (d) => (d.tracks.t1.midiCues = [{ id: 'c', name: '', destinationId: 'd1', trigger: 'play', messages: [{ kind: 'pc', program: 160 }] }])],
    ['cue message of an unknown kind', (d) => (d.tracks.t1.midiCues = [{ id: 'c', name: '', destinationId: 'd1', trigger: 'play', messages: [{ kind: 'nrpn' }] }])],
    ['override for a track not in that setlist', (d) => {
      d.setlists[0].trackIds = ['t1'];
      d.setlists[0].modes[0].trackOverrides.t2 = { disabledStemIds: ['st1'] };
    }],
    ['override naming a missing stem', (d) => (d.setlists[0].modes[0].trackOverrides.t1.disabledStemIds = ['gone'])],
    ['override naming a block of another track', (d) => (d.setlists[0].modes[0].trackOverrides.t1.blockPresetIds = { nope: null })],
    ['override naming a missing preset', (d) => (d.setlists[0].modes[0].trackOverrides.t1.blockPresetIds = { b1: 'gone' })],
    ['defaultModeId naming no mode', (d) => (d.setlists[0].defaultModeId = 'gone')],
    ['duplicate mode ids', (d) => d.setlists[0].modes.push({ id: 'm1', name: 'Again', trackOverrides: {} })],
    ['duplicate setlist ids', (d) => d.setlists.push({ id: 's1', name: 'x', trackIds: [] })],
    ['pedalboardBanks null', (d) => (d.pedalboardBanks = null)],
    ['pad null', (d) => (d.pad = null)],
    ['pad with a number', (d) => (d.pad = [1])],
    ['pedalboardMode "grid"', (d) => (d.pedalboardMode = 'grid')],
    ['bank slot that is a number', (d) => (d.pedalboardBanks[0].presetIds = [1])],
  ])('refuses %s', (_name, change) => {
    expect(validateRepertoire(edit(change))).toBeNull();
  });

  it.each([null, undefined, 0, 'text', [], [1], { tracks: null }, { tracks: { t: null } }, { tracks: { t: [] } }, { tracks: { a: { id: 'a' } } }])(
    'answers null and never throws for %j',
    (value) => {
      expect(validateRepertoire(value)).toBeNull();
    },
  );

  it('answers null for a value whose getters throw', () => {
    const hostile = { get tracks(): never { throw new Error('boom'); } };
    expect(validateRepertoire(hostile)).toBeNull();
  });
});
