import { describe, expect, it, vi } from 'vitest';
import type { AudioStem } from '../model/types';
import { MAX_COMBINATIONS, isPlainFileName, pathCombinations, resolveStemPaths, stemCandidatePaths } from './resolve';

const stem = (id: string, fileName: string, path?: string): AudioStem => ({ id, name: id, fileName, enabled: true, volume: 1, ...(path ? { path } : {}) });

function disk(files: string[], library: Record<string, string | null> = {}) {
  const findLibraryAudio = vi.fn(async (_folder: string, names: string[]) => Object.fromEntries(names.filter((n) => Object.hasOwn(library, n)).map((n) => [n, library[n]])));
  return { pathExists: async (p: string) => files.includes(p), findLibraryAudio };
}

describe('finding stem files', () => {
  it('tries the library copy first, then the stored path', () => {
    expect(stemCandidatePaths(stem('a', 'A.wav', '/home/x/A.wav'), '/lib//')).toEqual(['/lib/A.wav', '/home/x/A.wav']);
    expect(stemCandidatePaths(stem('a', 'A.wav', '/lib/A.wav'), '/lib')).toEqual(['/lib/A.wav']);
    expect(stemCandidatePaths(stem('a', 'A.wav', '/home/x/A.wav'), '')).toEqual(['/home/x/A.wav']);
  });

  it.each(['', '.', '..', '../etc/passwd', 'sub/A.wav', 'a\\b.wav', 'nul\0.wav'])('gives no library candidate for the name %j', (name) => {
    expect(isPlainFileName(name)).toBe(false);
    expect(stemCandidatePaths(stem('a', name, '/own/A.wav'), '/lib')).toEqual(['/own/A.wav']);
  });

  it('accepts ordinary names', () => {
    expect(isPlainFileName('Aux.wav')).toBe(true);
    expect(isPlainFileName('..hidden.wav')).toBe(true);
  });

  it('asks the library once for the stems without an existing file, and marks names it holds twice', async () => {
    const files = disk(['/lib/A.wav', '/own/B.wav'], { 'C.wav': '/lib/sub/C.wav', 'D.wav': null });
    const stems = [stem('a', 'A.wav', '/own/A.wav'), stem('b', 'B.wav', '/own/B.wav'), stem('c', 'C.wav'), stem('d', 'D.wav'), stem('d2', 'D.wav'), stem('e', '../x.wav')];
    const resolved = await resolveStemPaths(stems, '/lib', files);
    expect(resolved).toEqual([
      { paths: ['/lib/A.wav'], ambiguous: false },
      { paths: ['/own/B.wav'], ambiguous: false },
      { paths: ['/lib/sub/C.wav'], ambiguous: false },
      { paths: [], ambiguous: true },
      { paths: [], ambiguous: true },
      { paths: [], ambiguous: false },
    ]);
    expect(files.findLibraryAudio.mock.calls).toEqual([['/lib', ['C.wav', 'D.wav']]]);
  });

  it('does not ask the library without a folder', async () => {
    const files = disk([]);
    expect(await resolveStemPaths([stem('a', 'A.wav', '/own/A.wav')], '', files)).toEqual([{ paths: [], ambiguous: false }]);
    expect(files.findLibraryAudio).not.toHaveBeenCalled();
  });
});

describe('combinations', () => {
  it('vary the first stem slowest', () => {
    expect(pathCombinations([['a1', 'a2'], ['b1', 'b2']])).toEqual([
      ['a1', 'b1'],
      ['a1', 'b2'],
      ['a2', 'b1'],
      ['a2', 'b2'],
    ]);
    expect(pathCombinations([['a1'], []])).toEqual([]);
  });

  it('stop at the cap, keeping all-first and all-last', () => {
    const lists = Array.from({ length: 10 }, (_, i) => [`s${i}-first`, `s${i}-last`]);
    const combos = pathCombinations(lists);
    expect(combos).toHaveLength(MAX_COMBINATIONS);
    expect(combos[0]).toEqual(lists.map((l) => l[0]));
    expect(combos[MAX_COMBINATIONS - 1]).toEqual(lists.map((l) => l[1]));
    expect(combos[1]).toEqual([...lists.slice(0, 9).map((l) => l[0]), 's9-last']);
  });
});
