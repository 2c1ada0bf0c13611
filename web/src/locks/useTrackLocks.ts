import { useCallback, useRef, useState } from 'react';
import { loadLockedTracks, storeLockedTracks, toggledLocks } from './lockedTracks';

/**
 * The lock set as view state and as a reference replaced at once, so an
 * action that resumes after a confirmation or a file picker sees a lock set
 * meanwhile.
 */
export function useTrackLocks() {
  const [locks, setLocks] = useState<ReadonlySet<string>>(loadLockedTracks);
  const locksRef = useRef<ReadonlySet<string>>(locks);

  const toggleTrackLock = useCallback((trackId: string) => {
    const next = toggledLocks(locksRef.current, trackId);
    locksRef.current = next;
    setLocks(next);
    storeLockedTracks(next);
  }, []);

  const isTrackLocked = useCallback((trackId: string) => locksRef.current.has(trackId), []);

  return { locks, locksRef, toggleTrackLock, isTrackLocked };
}
