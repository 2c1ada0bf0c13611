import { describe, expect, it } from 'vitest';
import { documentFixture, track } from '../test/fixtures';
import {
  SONG_SETTINGS,
  applyModeToTrack,
  createMode,
  patchStemState,
  readModeChoices,
  resolveSetlistMode,
  resolveSetlistTracks,
  setModeStemEnabled,
} from './modes';
import { removeMode } from './newObjects';
import type { Setlist, SetlistMode } from './types';
import { validateRepertoire } from './validate';

const mode = (id: string, trackOverrides: SetlistMode['trackOverrides'] = {}): SetlistMode => ({ id, name: id, trackOverrides });
const setlist = (modes: SetlistMode[] | undefined, defaultModeId?: string): Setlist => ({ id: 's', name: 'S', trackIds: ['t1'], modes, defaultModeId });

describe('resolveSetlistMode', () => {
  const two = [mode('a'), mode('b')];
  it.each([
    ['no modes, any choice', setlist(undefined), 'a', null],
    ['empty modes', setlist([]), 'a', null],
    ['the song settings', setlist(two, 'a'), SONG_SETTINGS, null],
    ['the chosen mode', setlist(two, 'a'), 'b', 'b'],
    ['a deleted choice falls back to the default', setlist(two, 'b'), 'gone', 'b'],
    ['no choice falls back to the default', setlist(two, 'b'), undefined, 'b'],
    ['then to the first mode', setlist(two, 'gone'), 'gone too', 'a'],
    ['the empty choice of a setlist whose modes came back', setlist(two), '', 'a'],
  ])('%s', (_name, s, chosen, want) => {
    expect(resolveSetlistMode(s, chosen)?.id ?? null).toBe(want);
  });
});

describe('applyModeToTrack', () => {
  const base = track('t1', {
    presetControlMode: 'automatic',
    pedalboardStartBankId: 'pb1',
    audioStems: [
      { id: 'off', name: 'Off', fileName: 'off.wav', enabled: false, volume: 1 },
      { id: 'on', name: 'On', fileName: 'on.wav', enabled: true, volume: 0.5 },
      { id: 'own', name: 'Own', fileName: 'own.wav', enabled: true, volume: 1 },
    ],
  });

  it('returns the track itself without a mode or without an override for it', () => {
    expect(applyModeToTrack(base, null)).toBe(base);
    expect(applyModeToTrack(base, mode('m', { other: { disabledStemIds: ['on'] } }))).toBe(base);
  });

  it('switches stems on and off, changes control mode, start bank and block presets (null too)', () => {
    const applied = applyModeToTrack(
      base,
      mode('m', {
        t1: {
          enabledStemIds: ['off'],
          disabledStemIds: ['on'],
          presetControlMode: 'pedalboard',
          pedalboardStartBankId: 'pb2',
          blockPresetIds: { b1: null },
        },
      }),
    );
    expect(applied.audioStems?.map((s) => [s.id, s.enabled, s.volume])).toEqual([['off', true, 1], ['on', false, 0.5], ['own', true, 1]]);
    expect(applied).toMatchObject({ presetControlMode: 'pedalboard', pedalboardStartBankId: 'pb2' });
    expect(applied.blocks.map((b) => b.presetId)).toEqual([null, null]);
    // An absent key keeps the block's own preset.
    const second = applyModeToTrack(base, mode('m', { t1: { blockPresetIds: { b2: 'p2' } } }));
    expect(second.blocks.map((b) => b.presetId)).toEqual(['p1', 'p2']);
    expect(base.audioStems?.[0].enabled).toBe(false);
  });
});

describe('resolveSetlistTracks', () => {
  it('keeps the order, skips missing tracks and applies the chosen mode', () => {
    const doc = documentFixture();
    doc.setlists[0].trackIds = ['t2', 'gone', 't1'];
    const tracks = resolveSetlistTracks(doc, doc.setlists[0], 'm1');
    expect(tracks.map((t) => t.id)).toEqual(['t2', 't1']);
    expect(tracks[1].audioStems?.find((s) => s.id === 'st2')?.enabled).toBe(false);
    expect(resolveSetlistTracks(doc, doc.setlists[0], SONG_SETTINGS)[1]).toBe(doc.tracks.t1);
  });
});

describe('setModeStemEnabled', () => {
  it('records the choice explicitly: off and on again stays in enabledStemIds', () => {
    const off = setModeStemEnabled(mode('m'), 't1', 'st1', false);
    expect(off.trackOverrides).toEqual({ t1: { disabledStemIds: ['st1'] } });
    const on = setModeStemEnabled(off, 't1', 'st1', true);
    expect(on.trackOverrides).toEqual({ t1: { enabledStemIds: ['st1'] } });
  });

  it('keeps the other parts of the override and the other tracks', () => {
    const start = mode('m', { t1: { blockPresetIds: { b1: null }, disabledStemIds: ['st2'] }, t2: { enabledStemIds: ['x'] } });
    expect(setModeStemEnabled(start, 't1', 'st2', true).trackOverrides).toEqual({
      t1: { blockPresetIds: { b1: null }, enabledStemIds: ['st2'] },
      t2: { enabledStemIds: ['x'] },
    });
  });
});

describe('patchStemState', () => {
  const context = (doc = documentFixture(), modeId: string | null = 'm1') => ({
    locked: false,
    setlist: doc.setlists[0],
    mode: doc.setlists[0].modes?.find((m) => m.id === modeId) ?? null,
  });

  it('with a mode current, on/off goes into the mode and volume into the track', () => {
    const doc = documentFixture();
    const next = patchStemState(doc, context(doc), 't1', 'st1', { enabled: false, volume: 0.3 });
    expect(next.tracks.t1.audioStems?.[0]).toMatchObject({ enabled: true, volume: 0.3 });
    expect(next.setlists[0].modes?.[0].trackOverrides.t1.disabledStemIds).toEqual(['st2', 'st1']);
    expect(validateRepertoire(next)).not.toBeNull();
  });

  it('without a mode, or for a track outside the setlist, everything goes into the track', () => {
    const doc = documentFixture();
    const noMode = patchStemState(doc, context(doc, null), 't1', 'st1', { enabled: false });
    expect(noMode.tracks.t1.audioStems?.[0].enabled).toBe(false);
    expect(noMode.setlists).toBe(doc.setlists);
    doc.setlists[0].trackIds = ['t2'];
    const outside = patchStemState(doc, context(doc), 't1', 'st1', { enabled: false });
    expect(outside.tracks.t1.audioStems?.[0].enabled).toBe(false);
  });

  it.each([
    ['a locked track', { locked: true }, 'st1'],
    ['an unknown stem', {}, 'nope'],
  ])('changes nothing for %s', (_name, extra, stemId) => {
    const doc = documentFixture();
    expect(patchStemState(doc, { ...context(doc), ...extra }, 't1', stemId, { volume: 0 })).toBe(doc);
  });
});

describe('creating and removing modes', () => {
  it('a trimmed name; the default only when the setlist had none; blank names add nothing', () => {
    const doc = documentFixture();
    const made = createMode(doc, 's1', '  Rehearsal  ', 1000);
    expect(made?.doc.setlists[0].modes?.at(-1)).toEqual({ id: 'mode-rs', name: 'Rehearsal', trackOverrides: {} });
    expect(made?.doc.setlists[0].defaultModeId).toBe('m1');
    expect(createMode(doc, 's1', '   ', 1000)).toBeNull();
    expect(createMode(doc, 'unknown', 'x', 1000)).toBeNull();
    delete doc.setlists[0].defaultModeId;
    doc.setlists[0].modes = [];
    expect(createMode(doc, 's1', 'Show', 1000)?.doc.setlists[0].defaultModeId).toBe('mode-rs');
  });

  it('two modes made within one millisecond get different ids', () => {
    const first = createMode(documentFixture(), 's1', 'A', 1000)!;
    const second = createMode(first.doc, 's1', 'B', 1000)!;
    expect(second.modeId).toBe('mode-rt');
    expect(new Set(second.doc.setlists[0].modes?.map((m) => m.id)).size).toBe(3);
  });

  it('removing the last mode leaves a setlist that resolves to no mode', () => {
    const doc = removeMode(documentFixture(), 's1', 'm1');
    expect(resolveSetlistMode(doc.setlists[0], 'm1')).toBeNull();
  });
});

describe('stored mode choices', () => {
  it.each([
    [null, {}],
    ['not json', {}],
    ['[]', {}],
    ['"s1"', {}],
    ['null', {}],
    ['{"s1": "m1", "s2": 3, "s3": ""}', { s1: 'm1', s3: '' }],
  ])('%s reads as %j', (text, want) => {
    expect(readModeChoices(text)).toEqual(want);
  });
});
