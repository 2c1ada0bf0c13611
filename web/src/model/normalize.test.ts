import { describe, expect, it } from 'vitest';
import { block, documentFixture, track } from '../test/fixtures';
import { normalizeRepertoire, normalizeTrack } from './normalize';
import { type Block, type PresetControlMode, type Track, emptyRepertoire } from './types';
import { validateRepertoire } from './validate';

const base = (): Record<string, unknown> => ({ tracks: {}, presets: [], setlists: [] });
const normalizedTrack = (raw: Record<string, unknown>): Track => normalizeRepertoire({ ...base(), tracks: { t: { id: 't', ...raw } } }).tracks.t;

describe('normalizeTrack', () => {
  it('turns a single older backing file into one stem', () => {
    const t = normalizedTrack({ title: 'x', audioName: 'song.mp3', audioPath: '/a/song.mp3', blocks: [] });
    expect(t.audioStems).toEqual([
      { id: 't-main', name: 'Основной минус', fileName: 'song.mp3', path: '/a/song.mp3', enabled: true, volume: 1, offsetMs: 0, solo: false, outputId: 'output-1' },
    ]);
    expect(t.hasBacking).toBe(true);
  });

  it.each([
    ['both', '*'],
    ['iem', 'output-2'],
    ['foh', 'output-1'],
    [undefined, 'output-1'],
  ])('maps outputBus %s to outputId %s and drops the older key', (outputBus, outputId) => {
    const t = normalizedTrack({ blocks: [], audioStems: [{ id: 's', name: 'n', fileName: 'f', enabled: true, volume: 1, outputBus }] });
    expect(t.audioStems![0].outputId).toBe(outputId);
    expect(t.audioStems![0]).not.toHaveProperty('outputBus');
  });

  it('keeps a stem output that is set', () => {
    const t = normalizedTrack({ blocks: [], audioStems: [{ id: 's', name: 'n', fileName: 'f', enabled: true, volume: 1, outputBus: 'iem', outputId: 'x' }] });
    expect(t.audioStems![0].outputId).toBe('x');
  });

  it('renumbers placeholder block names and keeps given ones', () => {
    const names = ['', 'Block 7', 'блок 2', 'Название блока', 'Verse', ' BLOCK   12 ', 'block name'];
    const t = normalizedTrack({ blocks: names.map((name, i) => block(`b${i}`, { name })) });
    expect(t.blocks.map((b) => b.name)).toEqual(['Блок 1', 'Блок 2', 'Блок 3', 'Блок 4', 'Verse', 'Блок 6', 'Блок 7']);
  });

  it.each([
    [{ playbackRate: 2 }, 'playbackRate', 1.25],
    [{ playbackRate: 0.1 }, 'playbackRate', 0.5],
    [{}, 'playbackRate', 1],
    [{ breakAfterSec: 700.4 }, 'breakAfterSec', 600],
    [{ breakAfterSec: -3 }, 'breakAfterSec', 0],
    [{ breakAfterSec: 2.5 }, 'breakAfterSec', 3],
    [{ presetControlMode: 'nonsense' }, 'presetControlMode', 'automatic'],
    [{ presetControlMode: 'midi-script' }, 'presetControlMode', 'midi-script'],
    [{}, 'hasBacking', false],
    [{}, 'defaultSig', [4, 4]],
    [{}, 'midiCues', []],
  ])('%j gives %s = %j', (raw, key, expected) => {
    expect(normalizedTrack({ blocks: [], ...raw })[key]).toEqual(expected);
  });

  it.each([
    ['no stems and no stored value', {}, false],
    ['stems, whatever is stored', { hasBacking: false, audioStems: [{ id: 's', name: 'n', fileName: 'f', enabled: true, volume: 1 }] }, true],
    ['false stored', { hasBacking: false }, false],
    ['a text stored', { hasBacking: 'yes' }, 'yes'],
    ['a number stored', { hasBacking: 1 }, 1],
    ['null stored', { hasBacking: null }, null],
  ])('hasBacking with %s: %j gives %j', (_name, raw, expected) => {
    expect(normalizedTrack({ blocks: [], ...raw }).hasBacking).toEqual(expected);
  });

  it.each([
    ['its own id when the key differs', { id: 'other' }, 'other'],
    ['no id when it has none', {}, undefined],
  ])('a track keeps %s', (_name, raw, id) => {
    const doc = normalizeRepertoire({ ...base(), tracks: { key: { title: 'x', hasBacking: false, blocks: [], ...raw } } });
    expect(Object.keys(doc.tracks)).toEqual(['key']);
    expect(doc.tracks.key.id).toBe(id);
  });

  it('takes the most frequent block tempo, the first to reach the count on a tie', () => {
    const bpms = (list: number[]) => normalizedTrack({ blocks: list.map((bpm, i) => block(`b${i}`, { bpm })) }).defaultBpm;
    expect(bpms([90, 100, 100, 90])).toBe(100);
    expect(bpms([90, 100, 90, 100, 100])).toBe(100);
    expect(bpms([])).toBe(120);
    expect(normalizedTrack({ blocks: [block('b', { sig: [7, 8] })] }).defaultSig).toEqual([7, 8]);
  });

  it('keeps only muted stems that exist and drops presetVolume', () => {
    const t = normalizedTrack({
      audioStems: [{ id: 's1', name: 'a', fileName: 'a', enabled: true, volume: 1 }],
      blocks: [block('b1', { mutedStemIds: ['s1', 'gone'], presetVolume: 0.4 } as Partial<Block>), block('b2')],
    });
    expect(t.blocks[0].mutedStemIds).toEqual(['s1']);
    expect(t.blocks[0]).not.toHaveProperty('presetVolume');
    expect(t.blocks[1].mutedStemIds).toEqual([]);
  });

  it('gives every block a start once the audio length is known, capped at it', () => {
    const t = normalizedTrack({
      audioDurSec: 20,
      blocks: [block('b1'), block('b2', { startSec: 18 }), block('b3')],
    });
    expect(t.blocks.map((b) => b.startSec)).toEqual([0, 18, 20]);
  });

  it('normalises cues: unknown triggers become timeline at 0, numbers are clamped', () => {
    const t = normalizedTrack({
      blocks: [],
      midiCues: [
        { id: 'c1', trigger: 'later', messages: [{ kind: 'pc', program: 300, channel: 0 }] },
        { id: 'c2', trigger: 'manual', messages: [{ kind: 'x', controller: 200.4, value: -4 }], releaseMessages: [{ kind: 'pc', program: 'x' }] },
        { id: 'c3', trigger: 'block', blockId: 'b', atSec: 5, manualBehavior: 'toggle', messages: [] },
        { id: 'no-messages', trigger: 'play' },
        { trigger: 'play', messages: [] },
        null,
      ],
    });
    expect(t.midiCues).toEqual([
      { id: 'c1', name: '', destinationId: '', trigger: 'timeline', atSec: 0, behavior: 'state', messages: [{ kind: 'pc', program: 159, channel: 1 }] },
      { id: 'c2', name: '', destinationId: '', trigger: 'manual', behavior: 'state', manualBehavior: 'hold', messages: [{ kind: 'cc', controller: 127, value: 0 }], releaseMessages: [{ kind: 'pc', program: 0 }] },
      { id: 'c3', name: '', destinationId: '', trigger: 'block', blockId: 'b', behavior: 'state', manualBehavior: 'toggle', messages: [] },
    ]);
  });

  it('leaves a normal track as it was apart from the filled defaults', () => {
    const t = normalizeTrack(track('t1'));
    expect(t.title).toBe('Song t1');
    expect(t.audioStems?.[1]).toMatchObject({ id: 'st2', path: '/music/bass.wav', solo: false, offsetMs: 0, outputId: 'output-1' });
  });
});

describe('normalizeRepertoire: libraries', () => {
  it('names companion destinations by their order, whatever was stored', () => {
    const doc = normalizeRepertoire({
      ...base(),
      presetDestinations: [
        { id: 'q1', kind: 'quorrel', name: 'Main', qlinkTargetId: '' },
        { id: 'q2', kind: 'quorrel', name: 'Spare', enabled: false, qlinkTargetId: 'rack-2', extra: 1 },
      ],
    });
    expect(doc.presetDestinations).toEqual([
      { id: 'q1', kind: 'quorrel', name: 'Quorrel', description: '', enabled: true, qlinkTargetId: 'default' },
      { id: 'q2', kind: 'quorrel', name: 'Quorrel 2', description: '', enabled: false, qlinkTargetId: 'rack-2' },
    ]);
  });

  it.each([
    [{ deviceProfile: 'nope' }, { deviceProfile: 'generic' }],
    [{ muteProgram: 200 }, { muteProgram: 128 }],
    [{ muteProgram: 200, deviceProfile: 'mvave-mk300' }, { muteProgram: 160 }],
    [{ channel: 0 }, { channel: 1 }],
    [{ channel: 17 }, { channel: 16 }],
    [{ channel: 'x' }, { channel: 1 }],
    [{ sceneController: 300 }, { sceneController: 127 }],
    [{ pcDisplayBase: 0 }, { pcDisplayBase: 0 }],
    [{ pcDisplayBase: 7 }, { pcDisplayBase: 1 }],
    [{ name: '  ', portName: 'Port' }, { name: 'Port', enabled: true }],
    [{}, { name: 'MIDI', enabled: false, portName: '', description: '' }],
  ])('repairs a MIDI destination %j', (stored, expected) => {
    const doc = normalizeRepertoire({ ...base(), presetDestinations: [{ id: 'd', ...stored }] });
    expect(doc.presetDestinations[0]).toMatchObject({ id: 'd', kind: 'midi', ...expected });
  });

  it('reads the older midiTargets list and drops entries without an id', () => {
    const doc = normalizeRepertoire({ ...base(), midiTargets: [{ id: 'm', portName: 'P' }, { portName: 'no id' }, 5] });
    expect(doc.presetDestinations.map((d) => d.id)).toEqual(['m']);
  });

  it.each([
    ['presets but nothing else', { presets: [{ id: 'p', name: 'p', program: 1, group: 'g' }] }, '', { name: 'MIDI', enabled: false, portName: '' }],
    ['only a legacy port', {}, 'USB MIDI', { name: 'USB MIDI', enabled: true, portName: 'USB MIDI' }],
  ])('adds the default destination for %s', (_name, extra, legacyPort, expected) => {
    const doc = normalizeRepertoire({ ...base(), ...extra }, legacyPort);
    expect(doc.presetDestinations).toEqual([{ id: 'midi-target-default', kind: 'midi', description: '', channel: 1, pcDisplayBase: 1, deviceProfile: 'generic', ...expected }]);
  });

  it('adds no destination to an empty document', () => {
    expect(normalizeRepertoire(emptyRepertoire()).presetDestinations).toEqual([]);
  });

  it('points groups at an existing destination and drops a parent that does not exist', () => {
    const doc = normalizeRepertoire({
      ...base(),
      presetDestinations: [{ id: 'd1', portName: 'P' }],
      presetGroups: [
        { id: 'g1', name: 'A', targetId: 'gone', extra: true },
        { id: 'g2', name: 'B', targetId: 'd1', parentId: 'missing' },
        { id: 'g3', name: 'C', targetId: 'd1', parentId: 'g3' },
        { id: 'g4', name: 'D', targetId: 'd1', parentId: 'g1' },
      ],
    });
    expect(doc.presetGroups).toEqual([
      { id: 'g1', name: 'A', targetId: 'd1' },
      { id: 'g2', name: 'B', targetId: 'd1' },
      { id: 'g3', name: 'C', targetId: 'd1' },
      { id: 'g4', name: 'D', targetId: 'd1', parentId: 'g1' },
    ]);
  });

  it('gives modifications without any group the default group', () => {
    const doc = normalizeRepertoire({ ...base(), presetDestinations: [{ id: 'd1', portName: 'P' }], effects: [{ id: 'fx', name: 'Delay', cc: 4 }] });
    expect(doc.effectGroups).toEqual([{ id: 'effect-group-default', name: 'Модификации', targetId: 'd1' }]);
    expect(doc.effects[0].group).toBe('effect-group-default');
  });

  it('repairs modification groups and moves orphans to the first group', () => {
    const doc = normalizeRepertoire({
      ...base(),
      effectGroups: [{ id: 'a', targetId: 'x', parentId: 'zz' }, { name: 'no id' }, { id: 'b', name: 'B', parentId: 'a' }],
      effects: [{ id: 'fx', name: 'x', cc: 1, group: 'nowhere' }],
    });
    expect(doc.effectGroups).toEqual([
      { id: 'a', name: '', targetId: '' },
      { id: 'b', name: 'B', targetId: '', parentId: 'a' },
    ]);
    expect(doc.effects[0].group).toBe('a');
  });

  it('cuts a classic list into banks of four', () => {
    const doc = normalizeRepertoire({ ...base(), pad: ['a', 'b', 'c', 'd', 'e', 'f'] });
    expect(doc.pedalboardBanks).toEqual([
      { id: 'pedal-bank-1', name: 'Банк 1', presetIds: ['a', 'b', 'c', 'd'] },
      { id: 'pedal-bank-2', name: 'Банк 2', presetIds: ['e', 'f', null, null] },
    ]);
    expect(doc.pad).toEqual(['a', 'b', 'c', 'd', 'e', 'f']);
  });

  it('always holds at least one bank, each with four slots', () => {
    expect(normalizeRepertoire(base()).pedalboardBanks).toEqual([{ id: 'pedal-bank-1', name: 'Банк 1', presetIds: [null, null, null, null] }]);
    const doc = normalizeRepertoire({ ...base(), pedalboardBanks: [{ id: '', name: ' ', presetIds: ['a', 3, 'b', 'c', 'd', 'e'] }] });
    expect(doc.pedalboardBanks).toEqual([{ id: 'pedal-bank-1', name: 'Банк 1', presetIds: ['a', null, 'b', 'c'] }]);
  });

  it.each([
    ['classic', 'classic'],
    ['grid', 'banks'],
    [undefined, 'banks'],
  ])('pedalboardMode %s becomes %s', (stored, expected) => {
    expect(normalizeRepertoire({ ...base(), pedalboardMode: stored }).pedalboardMode).toBe(expected);
  });
});

describe('normalizeRepertoire: setlists', () => {
  it('prunes modes: missing tracks, stems, blocks and presets go; empty overrides disappear', () => {
    const doc = documentFixture();
    doc.setlists[0].trackIds = ['t1', 'gone', 't2', 't1'];
    doc.setlists[0].defaultModeId = 'deleted';
    doc.setlists[0].modes![0].trackOverrides = {
      t1: { disabledStemIds: ['st1', 'gone', 'st1'], enabledStemIds: ['st1', 'st2'], blockPresetIds: { b1: 'gone', b2: null, other: 'p1' } },
      t2: { disabledStemIds: ['gone'] },
      gone: { disabledStemIds: ['st1'] },
    };
    const setlist = normalizeRepertoire(doc).setlists[0];
    expect(setlist.trackIds).toEqual(['t1', 't2', 't1']);
    expect(setlist.defaultModeId).toBe('m1');
    expect(setlist.modes?.[0].trackOverrides).toEqual({ t1: { disabledStemIds: ['st1'], enabledStemIds: ['st2'], blockPresetIds: { b2: null } } });
  });

  it.each([7, null, undefined])('keeps a mode whose id is %j, with its overrides pruned, and may make it the default', (id) => {
    const doc = documentFixture();
    const setlist = doc.setlists[0];
    setlist.defaultModeId = 'deleted';
    setlist.modes = [
      { id: id as unknown as string, name: 'Odd', trackOverrides: { t1: { disabledStemIds: ['st2', 'gone'] }, gone: { disabledStemIds: ['st1'] } } },
      { id: 'm2', name: 'Plain', trackOverrides: {} },
    ];
    const [kept] = normalizeRepertoire(doc).setlists;
    expect(kept.modes).toEqual([
      { id, name: 'Odd', trackOverrides: { t1: { disabledStemIds: ['st2'] } } },
      { id: 'm2', name: 'Plain', trackOverrides: {} },
    ]);
    expect(kept.defaultModeId).toBe(id);
  });

  it('gives a setlist without modes an empty list and no default', () => {
    const doc = normalizeRepertoire({ ...base(), setlists: [{ id: 's', name: 'S', trackIds: [], defaultModeId: 'x' }] });
    expect(doc.setlists[0].modes).toEqual([]);
    expect(doc.setlists[0]).not.toHaveProperty('defaultModeId');
  });
});

const GARBAGE: unknown[] = [
  null,
  undefined,
  42,
  'text',
  [],
  { tracks: null },
  { tracks: [], presets: 'x', setlists: {} },
  { tracks: { a: null, b: 5, c: [] }, presets: [] },
  { tracks: { a: { blocks: 'x', audioStems: {}, midiCues: 'x' } }, presets: [] },
  { tracks: { a: { blocks: [null, 1, { sig: 'x', bpm: -1, bars: 'y' }], audioStems: [null, { id: 3 }] } }, presets: [] },
  { tracks: {}, presets: [], setlists: [null, 1, { modes: [null, { id: 'm', trackOverrides: 5 }], trackIds: 'x' }] },
  { tracks: {}, presets: [], presetDestinations: [null, 'x', { id: 1 }], presetGroups: [null, 3], effectGroups: 'x', effects: [null] },
  { tracks: {}, presets: [], pedalboardBanks: [null, { presetIds: 'x' }], pad: 'x' },
  { tracks: { t: { id: 't', audioDurSec: 10, blocks: [{}, {}] } }, presets: [] },
];

describe('normalizeRepertoire: any input', () => {
  it.each(GARBAGE.map((value) => [value]))('never throws for %j and returns a document of version 3', (value) => {
    const doc = normalizeRepertoire(value);
    expect(doc.schemaVersion).toBe(3);
    expect(doc.pedalboardBanks?.length).toBeGreaterThan(0);
  });

  it.each([...GARBAGE, documentFixture(), emptyRepertoire(), { ...base(), pad: ['a', 'b', 'c', 'd', 'e'], midiTargets: [{ id: 'm', portName: 'P' }] }].map((v) => [v]))(
    'normalising twice changes nothing (%j)',
    (value) => {
      const once = normalizeRepertoire(value, 'Legacy Port');
      const twice = normalizeRepertoire(JSON.parse(JSON.stringify(once)), 'Legacy Port');
      expect(twice).toEqual(JSON.parse(JSON.stringify(once)));
    },
  );

  it('keeps a valid document valid', () => {
    expect(validateRepertoire(normalizeRepertoire(documentFixture()))).not.toBeNull();
  });

  it('does not change its input', () => {
    const doc = documentFixture();
    const before = JSON.stringify(doc);
    normalizeRepertoire(doc);
    expect(JSON.stringify(doc)).toBe(before);
  });
});

describe('keys that are not special', () => {
  it('keeps a track stored under "__proto__" as an ordinary track', () => {
    const text = '{"tracks":{"__proto__":{"id":"__proto__","title":"P","hasBacking":false,"blocks":[]}},"presets":[],"setlists":[{"id":"s","name":"S","trackIds":["__proto__"],"modes":[{"id":"m","name":"M","trackOverrides":{"__proto__":{"presetControlMode":"pedalboard"}}}]}]}';
    const doc = normalizeRepertoire(JSON.parse(text));
    expect(Object.keys(doc.tracks)).toEqual(['__proto__']);
    expect(Object.getPrototypeOf(doc.tracks)).toBe(Object.prototype);
    expect(Object.keys(doc.setlists[0].modes![0].trackOverrides)).toEqual(['__proto__']);
    expect(validateRepertoire(JSON.parse(JSON.stringify(doc)))).not.toBeNull();
  });

  it('drops an override preset control mode that is not one of the three', () => {
    const doc = documentFixture();
    doc.setlists[0].modes![0].trackOverrides = { t1: { presetControlMode: 'bogus' as PresetControlMode } };
    expect(normalizeRepertoire(doc).setlists[0].modes?.[0].trackOverrides).toEqual({});
  });
});
