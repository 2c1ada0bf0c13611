import { describe, expect, it } from 'vitest';
import { documentFixture, track } from '../test/fixtures';
import { clearMissingPresetRefs, compactTrackOverride } from './setlists';
import {
  addStems,
  appendedBlock,
  duplicateBlock,
  newMidiDestinationDraft,
  replaceStems,
  splitBlockAt,
  createTrack,
  deleteSetlist,
  deleteTrackEverywhere,
  newIds,
  newSetlist,
  newStem,
  newTrack,
  removeFromSetlist,
  removeMode,
} from './newObjects';
import { validateRepertoire } from './validate';

const NOW = 1_700_000_000_000;

describe('ids of new objects', () => {
  it.each([
    [newIds.track(NOW), `t${NOW}`],
    [newIds.block(NOW), `b${NOW}`],
    [newIds.stem(NOW), `stem-${NOW}`],
    [newIds.stem(NOW, 2), `stem-${NOW}-2`],
    [newIds.setlist(NOW), `s${NOW}`],
    [newIds.mode(NOW), `mode-${NOW.toString(36)}`],
    [newIds.presetGroup(NOW), `g${NOW}`],
    [newIds.preset(NOW), `p${NOW}`],
    [newIds.modificationGroup(NOW), `eg${NOW}`],
    [newIds.modification(NOW), `fx${NOW}`],
  ])('%s', (id, expected) => expect(id).toBe(expected));

  it('makes bank ids from position, clock and four base-36 characters', () => {
    expect(newIds.bank(3, NOW)).toMatch(new RegExp(`^pedal-bank-3-${NOW}-[0-9a-z]{4}$`));
  });
});

describe('new objects', () => {
  it('a new track is untitled, click-only, with one 8-bar block', () => {
    const t = newTrack(NOW, 'Без названия', 'Блок');
    expect(t).toEqual({
      id: `t${NOW}`,
      title: 'Без названия',
      hasBacking: false,
      audioStems: [],
      playbackRate: 1,
      defaultBpm: 120,
      defaultSig: [4, 4],
      breakAfterSec: 0,
      blocks: [{ id: `b${NOW}`, name: 'Блок 1', bars: 8, bpm: 120, sig: [4, 4], presetId: null, presetLeadSec: 0, overrides: {}, mutedStemIds: [] }],
    });
    const doc = createTrack(documentFixture(), 's1', t);
    expect(doc.setlists[0].trackIds.at(-1)).toBe(t.id);
    expect(validateRepertoire(doc)).not.toBeNull();
  });

  it('an appended block takes the track tempo and the last preset, and starts halfway to the end', () => {
    const t = track('t', { defaultBpm: 90, defaultSig: [3, 4], audioDurSec: 100 });
    t.blocks[1].startSec = 40;
    t.blocks[1].presetId = 'p2';
    t.blocks[1].presetLeadSec = 2;
    expect(appendedBlock(t, NOW, 'Block')).toEqual({
      id: `b${NOW}`, name: 'Block 3', bars: 8, bpm: 90, sig: [3, 4], presetId: 'p2', presetLeadSec: 2, overrides: {}, mutedStemIds: [], startSec: 70,
    });
    expect(appendedBlock(track('t', { audioDurSec: 30 }), NOW, 'Block')).not.toHaveProperty('startSec');
  });

  it('a stem is named after its file without the last extension', () => {
    expect(newStem(NOW, 'Drums.take2.wav', 'output-1', '/lib/Drums.take2.wav', 0)).toEqual({
      id: `stem-${NOW}-0`, name: 'Drums.take2', fileName: 'Drums.take2.wav', path: '/lib/Drums.take2.wav', enabled: true, solo: false, volume: 1, offsetMs: 0, outputId: 'output-1',
    });
    expect(newStem(NOW, 'x.mp3', '*')).not.toHaveProperty('path');
  });

  it('a new setlist has one base mode, which is its default', () => {
    expect(newSetlist(NOW, 'Новый сет', 'Базовые настройки')).toEqual({
      id: `s${NOW}`, name: 'Новый сет', trackIds: [],
      modes: [{ id: `mode-${NOW.toString(36)}`, name: 'Базовые настройки', trackOverrides: {} }],
      defaultModeId: `mode-${NOW.toString(36)}`,
    });
  });
});

describe('cascades keep the document valid', () => {
  it('removing a track from one setlist drops its overrides there and keeps the track', () => {
    const doc = removeFromSetlist(documentFixture(), 's1', 't1');
    expect(doc.setlists[0].trackIds).toEqual(['t2']);
    expect(doc.setlists[0].modes?.[0].trackOverrides).toEqual({});
    expect(doc.tracks.t1).toBeDefined();
    expect(validateRepertoire(doc)).not.toBeNull();
  });

  it('deleting a track everywhere removes it from tracks, setlists and modes', () => {
    const doc = deleteTrackEverywhere(documentFixture(), 't1');
    expect(Object.keys(doc.tracks)).toEqual(['t2']);
    expect(doc.setlists[0].trackIds).toEqual(['t2']);
    expect(validateRepertoire(doc)).not.toBeNull();
  });

  it('deleting a setlist keeps its tracks', () => {
    const doc = deleteSetlist(documentFixture(), 's1');
    expect(doc.setlists).toEqual([]);
    expect(Object.keys(doc.tracks)).toEqual(['t1', 't2']);
  });

  it('deleting the default mode makes the first remaining one the default; the last leaves none', () => {
    const start = documentFixture();
    start.setlists[0].modes!.push({ id: 'm2', name: 'Rehearsal', trackOverrides: {} });
    const one = removeMode(start, 's1', 'm1');
    expect(one.setlists[0].defaultModeId).toBe('m2');
    const none = removeMode(one, 's1', 'm2');
    expect(none.setlists[0].modes).toEqual([]);
    expect(none.setlists[0]).not.toHaveProperty('defaultModeId');
  });

  it('a deleted preset leaves no block, bank slot, pad entry or mode choice pointing at it', () => {
    const doc = documentFixture();
    doc.presets = doc.presets.filter((p) => p.id !== 'p1');
    const cleared = clearMissingPresetRefs(doc);
    expect(cleared.tracks.t1.blocks[0].presetId).toBeNull();
    expect(cleared.pedalboardBanks?.[0].presetIds).toEqual([null, 'p2', null, null]);
    expect(cleared.pad).toEqual([]);
    expect(cleared.setlists[0].modes?.[0].trackOverrides.t1).toEqual({ disabledStemIds: ['st2'] });
  });

  it('a stem both disabled and enabled ends up disabled only; an empty override is nothing', () => {
    expect(compactTrackOverride({ disabledStemIds: ['a', 'a'], enabledStemIds: ['a', 'b', 'b'] })).toEqual({ disabledStemIds: ['a'], enabledStemIds: ['b'] });
    expect(compactTrackOverride({ disabledStemIds: [], presetControlMode: undefined, pedalboardStartBankId: '', blockPresetIds: {} })).toBeNull();
  });
});

describe('block and stem edits', () => {
  const timed = () => {
    const t = track('t', { audioDurSec: 40 });
    t.blocks = [
      { ...t.blocks[0], name: 'Блок 1', startSec: 0, mutedStemIds: ['st1'] },
      { ...t.blocks[1], name: 'Chorus', startSec: 20 },
    ];
    return t;
  };

  it('splits the block containing p: the new block copies its settings and starts at p', () => {
    const t = splitBlockAt(timed(), 10, NOW, 'Block');
    expect(t.blocks.map((b) => [b.name, b.startSec])).toEqual([['Block 1', 0], ['Block 2', 10], ['Chorus', 20]]);
    expect(t.blocks[1]).toMatchObject({ id: `b${NOW}`, bars: 8, presetId: 'p1', presetLeadSec: 0, overrides: {}, mutedStemIds: [] });
    expect(splitBlockAt(track('t'), 500, NOW, 'Block').blocks).toHaveLength(3);
    expect(splitBlockAt(timed(), -1, NOW, 'Block').blocks).toHaveLength(2);
  });

  it('duplicates a block halfway to the next boundary with its own copies', () => {
    const source = timed();
    const t = duplicateBlock(source, 'b1', NOW, 'Block');
    expect(t.blocks.map((b) => [b.name, b.startSec])).toEqual([['Block 1', 0], ['Block 2', 10], ['Chorus', 20]]);
    expect(t.blocks[1].overrides).toEqual({ fx1: true });
    expect(t.blocks[1].mutedStemIds).not.toBe(source.blocks[0].mutedStemIds);
  });

  it('replacing stems clears the audio length and the muted stems; adding keeps them', () => {
    const stem = newStem(NOW, 'new.wav', 'output-1', '/lib/new.wav');
    const replaced = replaceStems(timed(), [stem]);
    expect(replaced).toMatchObject({ hasBacking: true, audioName: 'new.wav', audioPath: '/lib/new.wav' });
    expect(replaced).not.toHaveProperty('audioDurSec');
    expect(replaced.blocks[0].mutedStemIds).toEqual([]);
    const emptied = replaceStems(timed(), []);
    expect(emptied.hasBacking).toBe(false);
    expect(emptied).not.toHaveProperty('audioName');
    const added = addStems(timed(), [stem]);
    expect(added.audioStems?.map((s) => s.id)).toEqual(['st1', 'st2', stem.id]);
    expect(added).toMatchObject({ audioName: 'drums.wav', audioDurSec: 40 });
  });

  it('a MIDI destination draft', () => {
    expect(newMidiDestinationDraft(() => 'u-1')).toEqual({ id: 'midi-u-1', kind: 'midi', name: '', portName: '', channel: 1, deviceProfile: 'generic', pcDisplayBase: 1, enabled: true });
  });
});

describe('ids made within one millisecond', () => {
  it('a second track, setlist or block of the same clock value takes the next free one, in the same form', () => {
    let doc = documentFixture();
    const first = newTrack(NOW, 'A', 'Block', doc);
    doc = createTrack(doc, 's1', first);
    const second = newTrack(NOW, 'B', 'Block', doc);
    doc = createTrack(doc, 's1', second);
    expect([first.id, second.id]).toEqual([`t${NOW}`, `t${NOW + 1}`]);
    expect(doc.tracks[first.id].title).toBe('A');

    const one = newSetlist(NOW, 'S', 'Base', doc);
    doc = { ...doc, setlists: [...doc.setlists, one] };
    expect([one.id, newSetlist(NOW, 'S', 'Base', doc).id]).toEqual([`s${NOW}`, `s${NOW + 1}`]);

    const withBlock = { ...second, blocks: [...second.blocks, appendedBlock(second, NOW, 'Block')] };
    expect(withBlock.blocks.map((b) => b.id)).toEqual([`b${NOW}`, `b${NOW + 1}`]);
    expect(splitBlockAt(withBlock, 1, NOW, 'Block').blocks.map((b) => b.id)).toEqual([`b${NOW}`, `b${NOW + 2}`, `b${NOW + 1}`]);
    expect(duplicateBlock(withBlock, `b${NOW}`, NOW, 'Block').blocks[1].id).toBe(`b${NOW + 2}`);
  });

  it('every maker keeps its form while skipping taken values', () => {
    const taken = (id: string) => id.endsWith(String(NOW)) || id === `mode-${NOW.toString(36)}` || id === `stem-${NOW}-0`;
    expect([
      newIds.preset(NOW, taken),
      newIds.presetGroup(NOW, taken),
      newIds.modification(NOW, taken),
      newIds.modificationGroup(NOW, taken),
      newIds.mode(NOW, taken),
      newIds.stem(NOW, 0, taken),
      newStem(NOW, 'a.wav', '*', undefined, undefined, taken).id,
    ]).toEqual([`p${NOW + 1}`, `g${NOW + 1}`, `fx${NOW + 1}`, `eg${NOW + 1}`, `mode-${(NOW + 1).toString(36)}`, `stem-${NOW + 1}-0`, `stem-${NOW + 1}`]);
  });
});
