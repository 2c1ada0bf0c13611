import { describe, expect, it } from 'vitest';
import { documentFixture, track } from '../test/fixtures';
import { attachPathsByFileName, referencedAudioFileNames, toPortableRepertoire, withLocalPaths } from './portable';
import { mergeSharedRepertoire, selectSharedRepertoire } from './share';
import type { RepertoireDocument } from './types';
import { validateRepertoire } from './validate';

/** Every path a document still carries, track or stem. */
function paths(doc: RepertoireDocument): string[] {
  return Object.values(doc.tracks).flatMap((t) => [t.audioPath, ...(t.audioStems ?? []).map((s) => s.path)]).filter((p) => p !== undefined);
}

/** Two setlists over three tracks, each with its own presets, switches, cues and banks. */
function twoSetlists(): RepertoireDocument {
  const doc = documentFixture();
  doc.tracks.t3 = track('t3', {
    pedalboardStartBankId: 'pb2',
    blocks: [{ id: 'b1', name: 'B', bars: 4, bpm: 100, sig: [4, 4], presetId: 'p3', overrides: { fx2: false } }],
    midiCues: [{ id: 'c1', name: 'Cue', destinationId: 'd3', trigger: 'load', messages: [] }],
  });
  doc.presetDestinations.push({ id: 'd3', kind: 'midi', name: 'Synth', enabled: true, portName: 'Port C', channel: 3 });
  doc.presetGroups.push({ id: 'g4', name: 'Pads', targetId: 'd2', parentId: 'g3' });
  doc.presets.push({ id: 'p3', name: 'Pad', program: 140, group: 'g4' }, { id: 'p4', name: 'Unused', program: 4, group: 'g3' });
  doc.effects.push({ id: 'fx2', name: 'Chorus', cc: 21, group: 'eg1' });
  doc.pedalboardBanks!.push({ id: 'pb2', name: 'Bank 2', presetIds: [null, null, null, null] }, { id: 'pb3', name: 'Bank 3', presetIds: ['p4', null, null, null] });
  doc.setlists.push({ id: 's2', name: 'Fest', trackIds: ['t3'], modes: [{ id: 'm2', name: 'M', trackOverrides: { t3: { pedalboardStartBankId: 'pb3' } } }] });
  doc.pad = [];
  doc.padMods = [];
  return doc;
}

describe('the portable form', () => {
  it('keeps file names and no path, prunes setlists and says version 3', () => {
    const doc = documentFixture();
    doc.schemaVersion = 2;
    doc.setlists[0].trackIds.push('missing');
    const portable = toPortableRepertoire(doc);
    expect(paths(portable)).toEqual([]);
    expect(portable.tracks.t1.audioStems?.map((s) => s.fileName)).toEqual(['drums.wav', 'bass.wav']);
    expect(portable.setlists[0].trackIds).toEqual(['t1', 't2']);
    expect(portable.schemaVersion).toBe(3);
    expect(paths(doc)).not.toEqual([]);
  });

  it('lists referenced file names trimmed, once, sorted; a track without stems by its audio name', () => {
    const doc = documentFixture();
    doc.tracks.t3 = track('t3', { audioStems: [], audioName: ' Zed.mp3 ' });
    doc.tracks.t4 = track('t4', { audioStems: [{ id: 'x', name: 'x', fileName: '  ', enabled: true, volume: 1 }], audioName: 'ignored.wav' });
    expect(referencedAudioFileNames(doc)).toEqual(['Zed.mp3', 'bass.wav', 'drums.wav']);
  });

  it('attaches paths by file name without letter case; unmatched ones keep theirs', () => {
    const doc = documentFixture();
    doc.tracks.t2 = track('t2', { audioName: '', audioPath: '/old' });
    const attached = attachPathsByFileName(doc, { 'DRUMS.wav': '/lib/drums.wav' });
    expect(attached.tracks.t1.audioStems?.map((s) => s.path)).toEqual(['/lib/drums.wav', '/music/bass.wav']);
    expect(attached.tracks.t1.audioPath).toBe('/lib/drums.wav');
    // An empty audio name is found by the first stem's file name.
    expect(attached.tracks.t2.audioPath).toBe('/lib/drums.wav');
  });

  it("withLocalPaths strips the sender's paths and gives the ones this device knows", () => {
    const working = documentFixture();
    for (const t of Object.values(working.tracks)) t.audioStems![1].path = '/here/bass.wav';
    const incoming = documentFixture();
    for (const t of Object.values(incoming.tracks)) {
      t.audioPath = '/sender/x';
      t.audioStems = t.audioStems!.map((s) => ({ ...s, fileName: s.fileName.toUpperCase(), path: '/sender/' + s.fileName }));
    }
    incoming.tracks.t2.audioStems!.push({ id: 'new', name: 'New', fileName: 'new.wav', path: '/sender/new.wav', enabled: true, volume: 1 });
    const result = withLocalPaths(incoming, working);
    expect(result.tracks.t1.audioStems?.map((s) => s.path)).toEqual(['/music/drums.wav', '/here/bass.wav']);
    expect(result.tracks.t2.audioStems?.map((s) => s.path)).toEqual(['/music/drums.wav', '/here/bass.wav', undefined]);
    expect(result.tracks.t1.audioPath).toBe('/music/drums.wav');
  });
});

describe('selectSharedRepertoire', () => {
  it('one setlist of two: its tracks and exactly what they use, groups with ancestors, in portable form', () => {
    const shared = selectSharedRepertoire(twoSetlists(), ['s2', 'unknown']);
    expect(shared.setlists.map((s) => s.id)).toEqual(['s2']);
    expect(Object.keys(shared.tracks)).toEqual(['t3']);
    // The track's own start bank and the one its mode starts on; the first bank only for tracks without one.
    expect(shared.pedalboardBanks?.map((b) => b.id)).toEqual(['pb2', 'pb3']);
    expect(shared.presets.map((p) => p.id)).toEqual(['p3', 'p4']);
    expect(shared.presetGroups.map((g) => g.id)).toEqual(['g3', 'g4']);
    // Switched off is still switched: the modification goes along.
    expect(shared.effects.map((m) => m.id)).toEqual(['fx2']);
    expect(shared.effectGroups.map((g) => g.id)).toEqual(['eg1']);
    expect(shared.presetDestinations.map((d) => d.id)).toEqual(['d1', 'd2', 'd3']);
    expect(paths(shared)).toEqual([]);
    expect(validateRepertoire(shared)).not.toBeNull();
  });

  it('carries the first bank for tracks without one, and pad and padMods whole with their presets', () => {
    const doc = twoSetlists();
    doc.pad = ['p4', 'p1'];
    doc.padMods = ['fx1'];
    const shared = selectSharedRepertoire(doc, ['s1']);
    expect(shared.pedalboardBanks?.map((b) => b.id)).toEqual(['pb1']);
    expect(shared.pad).toEqual(['p4', 'p1']);
    expect(shared.padMods).toEqual(['fx1']);
    expect(shared.presets.map((p) => p.id)).toEqual(['p1', 'p2', 'p4']);
    expect(validateRepertoire(shared)).not.toBeNull();
  });

  it('no chosen setlist fails with the message and changes nothing', () => {
    const doc = twoSetlists();
    const before = JSON.stringify(doc);
    expect(() => selectSharedRepertoire(doc, [])).toThrow('Выберите хотя бы один сет-лист.');
    expect(() => selectSharedRepertoire(doc, ['nope'])).toThrow('Выберите хотя бы один сет-лист.');
    expect(JSON.stringify(doc)).toBe(before);
  });
});

describe('mergeSharedRepertoire', () => {
  const received = () => {
    const doc = selectSharedRepertoire(twoSetlists(), ['s2']);
    doc.presetDestinations = doc.presetDestinations.map((d) => (d.id === 'd1' ? { ...d, portName: 'Their port', channel: 9 } : d));
    doc.presets = doc.presets.map((p) => (p.id === 'p3' ? { ...p, name: 'Their pad' } : p));
    return doc;
  };

  it('replaces records of the same id in place, appends new ones, and keeps local destinations', () => {
    const working = documentFixture();
    working.presets.push({ id: 'p3', name: 'My pad', program: 3, group: 'g1' });
    const merged = mergeSharedRepertoire(working, received());
    expect(Object.keys(merged.tracks)).toEqual(['t1', 't2', 't3']);
    expect(merged.setlists.map((s) => s.id)).toEqual(['s1', 's2']);
    expect(merged.presets.map((p) => [p.id, p.name])).toEqual([['p1', 'Clean'], ['p2', 'Lead'], ['p3', 'Their pad'], ['p4', 'Unused']]);
    expect(merged.presetGroups.map((g) => g.id)).toEqual(['g1', 'g2', 'g3', 'g4']);
    // The received order, each known destination as this device has it, then local ones it lacks.
    expect(merged.presetDestinations.map((d) => [d.id, d.portName, d.channel])).toEqual([
      ['d1', 'Port A', 1],
      ['d2', 'Port B', 2],
      ['d3', 'Port C', 3],
    ]);
    expect(merged.pad).toBe(working.pad);
    expect(merged.pedalboardMode).toBe('banks');
    expect(merged.pedalboardBanks?.map((b) => b.id)).toEqual(['pb1', 'pb2', 'pb3']);
  });

  it("received tracks carry this device's paths, never the sender's, with or without a working repertoire", () => {
    const sent = documentFixture();
    for (const t of Object.values(sent.tracks)) t.audioStems = t.audioStems!.map((s) => ({ ...s, path: '/sender/' + s.fileName }));
    sent.tracks.t1.audioPath = '/sender/drums.wav';
    const working = documentFixture();
    working.tracks = { t9: track('t9') };
    const merged = mergeSharedRepertoire(working, sent);
    expect(merged.tracks.t1.audioStems?.map((s) => s.path)).toEqual(['/music/drums.wav', '/music/bass.wav']);
    expect(paths(mergeSharedRepertoire(null, sent))).toEqual([]);
  });

  it.each([
    ['null', null],
    ['a text', 'repertoire'],
    ['a document without tracks', { tracks: {}, setlists: [], presets: [] }],
    ['a newer version', { ...documentFixture(), schemaVersion: 4 }],
  ])('refuses %s with the message and changes nothing', (_name, value) => {
    const working = documentFixture();
    const before = JSON.stringify(working);
    expect(() => mergeSharedRepertoire(working, value)).toThrow('В ссылке нет репертуара Tessaro.');
    expect(JSON.stringify(working)).toBe(before);
  });
});
