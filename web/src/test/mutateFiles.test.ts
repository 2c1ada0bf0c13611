import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { afterAll, describe, expect, it } from 'vitest';

import { verdict } from '../../mutateVerdict.mjs';
import { mutatePatterns } from '../../stryker.config.mjs';

// `make mutate` must mutate exactly what was named, or say what it could not read:
// an entry it dropped silently reads as "no survivors".
describe('make mutate FILES', () => {
  it.each([
    ['web/src/audio/transport.ts', ['src/audio/transport.ts']],
    ['src/audio/transport.ts:293', ['src/audio/transport.ts:293-293']],
    ['./web/src/audio/transport.ts:250-280', ['src/audio/transport.ts:250-280']],
    ['web/src/perform/', ['src/perform/**/*.{ts,tsx}', '!src/perform/**/*.test.{ts,tsx}', '!src/perform/**/*.d.ts']],
  ])('%s is mutated as %j', (entry, patterns) => {
    expect(mutatePatterns(entry)).toEqual(patterns);
  });

  it.each([
    ['web/src/audio/transport.ts:12:3', 'is not understood'],
    ['web/src/audio/transport.ts:5x', 'is not understood'],
    ['web/src/audio/transport.ts:9-3', 'are not a range'],
    ['web/src/audio/transport.ts:0', 'are not a range'],
    ['web/src/perform:3', 'lines go with a file, not a folder'],
    ['web/src/no-such-module.ts', 'no such file or folder'],
  ])('%s stops the run: %s', (entry, text) => {
    expect(() => mutatePatterns(entry)).toThrow(text);
  });

  // A module of three lines, so the figures below never move with the program's own files.
  const root = mkdtempSync(path.join(tmpdir(), 'mutate-files-'));
  writeFileSync(path.join(root, 'three.ts'), 'const a = 1;\nconst b = 2;\nexport const c = a + b;\n');
  afterAll(() => rmSync(root, { recursive: true, force: true }));

  it.each([
    ['three.ts:3', ['three.ts:3-3']],
    ['three.ts:1-3', ['three.ts:1-3']],
  ])('%s, within the file, is mutated as %j', (entry, patterns) => {
    expect(mutatePatterns(entry, root)).toEqual(patterns);
  });

  it.each(['three.ts:4', 'three.ts:2-89'])('%s, past the file\'s end, stops the run instead of mutating nothing', (entry) => {
    expect(() => mutatePatterns(entry, root)).toThrow('the file has 3 lines');
  });
});

// A survivor reads as "no test holds this guard": it is said only of a change that ran under tests none of which failed.
describe('what make mutate says of a change once its tests ran', () => {
  const survived = (nrOfTests: number) => ({ status: 'survived' as const, nrOfTests });
  it.each([
    { case: 'tests that reached it, none failing', run: survived(3), activation: 'runtime' as const, hits: 5, says: survived(3) },
    { case: 'no test run at all', run: survived(0), activation: 'runtime' as const, hits: 0, says: { status: 'error', errorMessage: 'no test ran against this change' } },
    { case: 'a module-load change whose tests could not count it', run: survived(0), activation: 'static' as const, hits: 0, says: { status: 'error', errorMessage: 'no test ran against this change' } },
    { case: 'tests that never reached it', run: survived(4), activation: 'runtime' as const, hits: 0, says: { status: 'error', errorMessage: 'the 4 tests run never reached this change' } },
    { case: 'a module-load change in place from the first load', run: survived(4), activation: 'static' as const, hits: 0, says: survived(4) },
    { case: 'a failing test', run: { status: 'killed' as const, killedBy: ['t'], failureMessage: 'x', nrOfTests: 4 }, activation: 'runtime' as const, hits: 0, says: { status: 'killed', killedBy: ['t'], failureMessage: 'x', nrOfTests: 4 } },
  ])('$case: $says.status', ({ run, activation, hits, says }) => {
    expect(verdict(run as never, activation, hits)).toEqual(says);
  });
});
