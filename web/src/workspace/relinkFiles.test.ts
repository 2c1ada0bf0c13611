import { describe, expect, it } from 'vitest';
import { matchProblemFiles } from './useEditorAudio';

describe('files chosen for a problem\'s missing files', () => {
  it.each<[string, string[], string[], Record<string, string>]>([
    // The file matched by name is set aside: the name without a match takes the file left, not it again.
    ['one by name, the other by the file left', ['a.wav', 'b.wav'], ['/x/B.WAV', '/x/c.wav'], { 'a.wav': '/x/c.wav', 'b.wav': '/x/B.WAV' }],
    ['every file by its name, whatever the order', ['a.wav', 'b.wav'], ['/x/b.wav', '/x/A.wav'], { 'a.wav': '/x/A.wav', 'b.wav': '/x/b.wav' }],
    ['no name matches: in order', ['a.wav', 'b.wav'], ['/x/c.wav', '/x/d.wav'], { 'a.wav': '/x/c.wav', 'b.wav': '/x/d.wav' }],
    ['fewer chosen than missing: by name only', ['a.wav', 'b.wav', 'c.wav'], ['/x/b.wav', '/x/z.wav'], { 'b.wav': '/x/b.wav' }],
    ['two chosen files of one name: each goes once', ['a.wav', 'b.wav'], ['/1/a.wav', '/2/a.wav'], { 'a.wav': '/1/a.wav', 'b.wav': '/2/a.wav' }],
  ])('%s', (_name, missing, chosen, expected) => {
    const matches = matchProblemFiles(missing, chosen);
    expect(Object.fromEntries(matches)).toEqual(expected);
    const used = [...matches.values()];
    expect(new Set(used).size).toBe(used.length);
  });
});
