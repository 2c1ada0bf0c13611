// The stored sync state as local storage holds it: anything but a whole
// record reads as none, so the next synchronisation asks rather than guesses.
import { beforeEach, describe, expect, it } from 'vitest';
import { readSyncState, syncStateKey, writeSyncState } from './syncState';

const KEY = syncStateKey('u1');
const good = { baseRevision: 3, fingerprint: '10:a:b', syncedAt: '2026-01-01T00:00:00.000Z' };

beforeEach(() => localStorage.clear());

describe('the stored sync state', () => {
  it.each([
    ['nothing stored', null],
    ['text that is not JSON', '{'],
    ['null', 'null'],
    ['a number', '5'],
    ['text', '"state"'],
    ['a list', JSON.stringify([3, '10:a:b', 'now'])],
    ['a revision of 0', JSON.stringify({ ...good, baseRevision: 0 })],
    ['a revision that is not whole', JSON.stringify({ ...good, baseRevision: 2.5 })],
    ['a revision as text', JSON.stringify({ ...good, baseRevision: '3' })],
    ['a fingerprint that is a number', JSON.stringify({ ...good, fingerprint: 1 })],
    ['a time that is a number', JSON.stringify({ ...good, syncedAt: 5 })],
  ])('%s reads as none', (_, stored) => {
    if (stored !== null) localStorage.setItem(KEY, stored);
    expect(readSyncState('u1')).toBeNull();
  });

  it('a whole record reads back as written, members beyond it left out, per user', () => {
    localStorage.setItem(KEY, JSON.stringify({ ...good, extra: true }));
    expect(readSyncState('u1')).toEqual(good);
    writeSyncState('u2', { ...good, baseRevision: 4 });
    expect(readSyncState('u2')).toEqual({ ...good, baseRevision: 4 });
    expect(readSyncState('u1')).toEqual(good);
  });
});
