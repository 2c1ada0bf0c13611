// A room's participant list as it arrives from a peer or a server: names
// are cut to 32 code points without reading further into them.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { MAX_PARTICIPANT_NAME, readParticipants } from './channel';

/** Counts the code points any string iteration reads while it runs. */
function countingIteration() {
  const original = String.prototype[Symbol.iterator];
  let read = 0;
  vi.spyOn(String.prototype, Symbol.iterator).mockImplementation(function (this: string) {
    const inner = original.call(this);
    return {
      next: () => {
        read++;
        return inner.next();
      },
      [Symbol.iterator]() {
        return this;
      },
    } as StringIterator<string>;
  });
  return () => read;
}

afterEach(() => vi.restoreAllMocks());

describe('participant names', () => {
  it.each([
    ['a short name as it is', 'Гитара', 'Гитара'],
    ['exactly 32 code points', 'g'.repeat(32), 'g'.repeat(32)],
    ['cut after 32 code points, a character of two units whole', '😀'.repeat(40), '😀'.repeat(32)],
    ['cut after 32, mixed', 'ab😀'.repeat(20), 'ab😀'.repeat(10) + 'ab'],
    ['a name that is not text as empty', 42, ''],
  ])('%s', (_, name, expected) => {
    expect(readParticipants([{ id: 'p', name }], 'server')[0].name).toBe(expected);
  });

  it('a name of a megabyte is read no further than its first 32 code points', () => {
    const read = countingIteration();
    const list = readParticipants(
      Array.from({ length: 4 }, (_, i) => ({ id: `p${i}`, name: '😀'.repeat(512 * 1024) })),
      'local',
    );
    expect(list.map((p) => p.name)).toEqual(Array(4).fill('😀'.repeat(MAX_PARTICIPANT_NAME)));
    expect(read()).toBeLessThanOrEqual(4 * (MAX_PARTICIPANT_NAME + 1));
  });
});
