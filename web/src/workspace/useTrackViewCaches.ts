import { useCallback, useMemo, useState } from 'react';

/** The key of a stem's waveform peaks. */
export const peaksKey = (trackId: string, stemId: string) => `${trackId}::${stemId}`;

/**
 * What the workspace remembers of each track's look while the window is
 * open: the waveform peaks per stem and which stem the waveform shows.
 */
export function useTrackViewCaches() {
  const [peaks, setPeaks] = useState<Readonly<Record<string, readonly number[]>>>({});
  const [waveformStem, setWaveformStem] = useState<Readonly<Record<string, string>>>({});

  const storePeaks = useCallback((trackId: string, stemId: string, values: readonly number[]) => {
    setPeaks((all) => ({ ...all, [peaksKey(trackId, stemId)]: values }));
  }, []);
  const chooseWaveformStem = useCallback((trackId: string, stemId: string) => {
    setWaveformStem((all) => ({ ...all, [trackId]: stemId }));
  }, []);
  const forgetTrack = useCallback((trackId: string) => {
    setPeaks((all) => Object.fromEntries(Object.entries(all).filter(([key]) => !key.startsWith(`${trackId}::`))));
    setWaveformStem(({ [trackId]: _gone, ...rest }) => rest);
  }, []);
  /** One stem's peaks, or every stem's of the track. */
  const forgetPeaks = useCallback((trackId: string, stemId?: string) => {
    const prefix = stemId === undefined ? `${trackId}::` : peaksKey(trackId, stemId);
    setPeaks((all) => Object.fromEntries(Object.entries(all).filter(([key]) => (stemId === undefined ? !key.startsWith(prefix) : key !== prefix))));
  }, []);
  const clear = useCallback(() => {
    setPeaks({});
    setWaveformStem({});
  }, []);

  return useMemo(
    () => ({ peaks, waveformStem, storePeaks, chooseWaveformStem, forgetTrack, forgetPeaks, clear }),
    [peaks, waveformStem, storePeaks, chooseWaveformStem, forgetTrack, forgetPeaks, clear],
  );
}
