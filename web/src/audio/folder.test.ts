import { describe, expect, it } from 'vitest';
import type { AudioStem, RepertoireDocument, Track } from '../model/types';
import { type FolderFiles, applyStemRelinks, stemsIntoFolder } from './folder';

const stem = (id: string, fileName: string, path?: string): AudioStem => ({ id, name: id, fileName, enabled: true, volume: 1, ...(path ? { path } : {}) });
const track = (id: string, stems: AudioStem[]): Track => ({
  id,
  title: id,
  hasBacking: true,
  audioStems: stems,
  audioName: stems[0]?.fileName,
  audioPath: stems[0]?.path,
  blocks: [],
});

/** A disk of existing files; a copy lands in the folder under a free name, like the library's import. */
function disk(existing: string[], failOn: string[] = []) {
  const files = new Set(existing);
  const copied: [string, string][] = [];
  const fs: FolderFiles = {
    pathExists: async (p) => files.has(p),
    copyToFolder: async (source, folder) => {
      copied.push([source, folder]);
      if (failOn.includes(source)) throw new Error(`cannot copy ${source}`);
      const dir = folder.replace(/[/\\]+$/, '');
      const name = source.split('/').pop()!;
      let target = `${dir}/${name}`;
      for (let n = 2; files.has(target); n += 1) target = `${dir}/${name.replace(/(\.[^.]*)?$/, ` (${n})$1`)}`;
      files.add(target);
      return target;
    },
  };
  return { fs, copied };
}

describe('moving the stems onto a library folder', () => {
  it.each([
    {
      what: 'a name the folder holds is used as it is; nothing is copied',
      stems: [stem('a', 'Bass.wav', '/old/Bass.wav')],
      existing: ['/lib/Bass.wav', '/old/Bass.wav'],
      relinks: [{ stemId: 'a', path: '/lib/Bass.wav', fileName: 'Bass.wav' }],
      copies: [],
    },
    {
      what: 'an own file elsewhere is copied in with the folder as given',
      stems: [stem('a', 'Aux.wav', '/old/Aux.wav')],
      existing: ['/old/Aux.wav'],
      relinks: [{ stemId: 'a', path: '/lib/Aux.wav', fileName: 'Aux.wav' }],
      copies: [['/old/Aux.wav', '/lib/']],
    },
    {
      what: 'a name taken in the folder gives the copy a free name, which the stem takes',
      stems: [stem('a', 'Keys.wav', '/old/Aux.wav')],
      existing: ['/old/Aux.wav', '/lib/Aux.wav'],
      relinks: [{ stemId: 'a', path: '/lib/Aux (2).wav', fileName: 'Aux (2).wav' }],
      copies: [['/old/Aux.wav', '/lib/']],
    },
    {
      what: 'two stems of one source are copied once and share the copy',
      stems: [stem('a', 'Mix.wav', '/old/Mix.wav'), stem('b', 'Mix-b.wav', '/old/Mix.wav')],
      existing: ['/old/Mix.wav'],
      relinks: [
        { stemId: 'a', path: '/lib/Mix.wav', fileName: 'Mix.wav' },
        { stemId: 'b', path: '/lib/Mix.wav', fileName: 'Mix.wav' },
      ],
      copies: [['/old/Mix.wav', '/lib/']],
    },
    {
      what: 'a stem found nowhere stays as it is',
      stems: [stem('a', 'Gone.wav', '/old/Gone.wav'), stem('b', 'NoPath.wav')],
      existing: [],
      relinks: [],
      copies: [],
    },
    {
      what: 'a name that is not one plain component is never looked for in the folder',
      stems: [stem('a', '../secret.wav', '/old/x.wav')],
      existing: ['/secret.wav', '/lib/../secret.wav', '/old/x.wav'],
      relinks: [{ stemId: 'a', path: '/lib/x.wav', fileName: 'x.wav' }],
      copies: [['/old/x.wav', '/lib/']],
    },
  ])('$what', async ({ stems, existing, relinks, copies }) => {
    const { fs, copied } = disk(existing);
    const found = await stemsIntoFolder([track('t1', stems)], '/lib/', fs);
    expect(found).toEqual(relinks.map((r) => ({ trackId: 't1', ...r })));
    expect(copied).toEqual(copies);
  });

  it('one source shared by stems of different tracks is copied once', async () => {
    const { fs, copied } = disk(['/old/Click.wav']);
    const found = await stemsIntoFolder([track('t1', [stem('a', 'Click.wav', '/old/Click.wav')]), track('t2', [stem('b', 'Click.wav', '/old/Click.wav')])], '/lib', fs);
    expect(copied).toEqual([['/old/Click.wav', '/lib']]);
    expect(found.map((r) => r.path)).toEqual(['/lib/Click.wav', '/lib/Click.wav']);
  });

  it('a failed copy fails the whole change', async () => {
    const { fs } = disk(['/old/a.wav', '/old/b.wav'], ['/old/b.wav']);
    await expect(stemsIntoFolder([track('t1', [stem('a', 'a.wav', '/old/a.wav')]), track('t2', [stem('b', 'b.wav', '/old/b.wav')])], '/lib', fs)).rejects.toThrow(
      'cannot copy /old/b.wav',
    );
  });
});

describe('applying the new places to the document as it is when the copies end', () => {
  const before: RepertoireDocument = {
    schemaVersion: 3,
    tracks: { t1: track('t1', [stem('a', 'a.wav', '/old/a.wav'), stem('b', 'b.wav', '/old/b.wav')]), t2: track('t2', [stem('c', 'c.wav', '/old/c.wav')]) },
    setlists: [],
    presets: [],
    presetGroups: [],
    presetDestinations: [],
    effectGroups: [],
    effects: [],
  } as unknown as RepertoireDocument;

  it('keeps edits made meanwhile, does not bring back a removed stem or track, leaves the track\'s audio name alone', () => {
    const t1 = before.tracks.t1;
    const edited: RepertoireDocument = {
      ...before,
      tracks: { t1: { ...t1, title: 'Renamed', audioStems: [{ ...t1.audioStems![0], volume: 0.4 }] } },
    };
    const after = applyStemRelinks(edited, [
      { trackId: 't1', stemId: 'a', path: '/lib/a.wav', fileName: 'a.wav' },
      { trackId: 't1', stemId: 'b', path: '/lib/b.wav', fileName: 'b.wav' },
      { trackId: 't2', stemId: 'c', path: '/lib/c.wav', fileName: 'c.wav' },
    ]);
    expect(after.tracks.t1.title).toBe('Renamed');
    expect(after.tracks.t1.audioStems).toEqual([{ ...t1.audioStems![0], volume: 0.4, path: '/lib/a.wav' }]);
    expect(after.tracks.t1.audioPath).toBe('/old/a.wav');
    expect(Object.keys(after.tracks)).toEqual(['t1']);
  });

  it('changes nothing, not even the object, when no stem moves', () => {
    expect(applyStemRelinks(before, [])).toBe(before);
    expect(applyStemRelinks(before, [{ trackId: 'gone', stemId: 'a', path: '/lib/a.wav', fileName: 'a.wav' }])).toBe(before);
  });
});
