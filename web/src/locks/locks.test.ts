import { act, renderHook } from '@testing-library/react';
import { beforeEach, describe, expect, it } from 'vitest';
import { documentFixture } from '../test/fixtures';
import { failWrites } from '../test/storage';
import { loadLockedTracks, patchTrack, storeLockedTracks, toggledLocks } from './lockedTracks';
import { useTrackLocks } from './useTrackLocks';

const KEY = 'tessaro:locked-tracks';
beforeEach(() => localStorage.clear());

describe('locked tracks in storage', () => {
  it.each([
    [null, []],
    ['["t1", 3, null, "t2"]', ['t1', 't2']],
    ['{"t1": true}', []],
    ['not json', []],
  ])('%s reads as %j', (stored, ids) => {
    if (stored !== null) localStorage.setItem(KEY, stored);
    expect([...loadLockedTracks()]).toEqual(ids);
  });

  it('toggles and stores; a failing write is ignored', () => {
    const locked = toggledLocks(new Set(), 't1');
    storeLockedTracks(locked);
    expect(localStorage.getItem(KEY)).toBe('["t1"]');
    expect([...toggledLocks(locked, 't1')]).toEqual([]);
    failWrites();
    expect(() => storeLockedTracks(new Set(['x']))).not.toThrow();
  });
});

describe('patchTrack', () => {
  const locks = new Set(['t1']);
  it.each([
    ['an unlocked track changes', 't2', false, 'New'],
    ['a locked track is left alone', 't1', false, 'Song t1'],
    ['a forced change reaches a locked track', 't1', true, 'New'],
  ])('%s', (_name, id, force, title) => {
    const doc = patchTrack(documentFixture(), locks, id, { title: 'New' }, force);
    expect(doc.tracks[id].title).toBe(title);
  });

  it('returns the same document when nothing changes and ignores unknown tracks', () => {
    const doc = documentFixture();
    expect(patchTrack(doc, locks, 't1', { title: 'x' })).toBe(doc);
    expect(patchTrack(doc, locks, 'nope', { title: 'x' })).toBe(doc);
  });
});

describe('useTrackLocks', () => {
  it('starts from storage and makes a new lock visible at once to checks made after an await', () => {
    localStorage.setItem(KEY, '["t0"]');
    const { result } = renderHook(() => useTrackLocks());
    expect(result.current.isTrackLocked('t0')).toBe(true);
    const check = result.current.isTrackLocked;
    act(() => result.current.toggleTrackLock('t1'));
    expect(check('t1')).toBe(true);
    expect([...result.current.locks]).toEqual(['t0', 't1']);
    expect(localStorage.getItem(KEY)).toBe('["t0","t1"]');
  });
});
