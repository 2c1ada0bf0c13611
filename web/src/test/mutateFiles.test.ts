import { describe, expect, it } from 'vitest';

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
});
