// A waveform without the desktop engine: in a plain web page the page's own
// decoder reads a file the musician chose, only to draw it.
/** Peaks per waveform, from the engine or from the page's decoder. */
export const PEAK_BUCKETS = 900;

export interface DecodedAudio {
  /** The first channel. */
  samples: ArrayLike<number>;
  duration: number;
}

/**
 * The first channel cut into `buckets` runs of floor(samples / buckets)
 * samples (at least 1), each bucket's largest absolute sample, scaled so
 * the loudest bucket is 1. Samples past the last whole run are left out.
 */
export function pagePeaks(samples: ArrayLike<number>, buckets = PEAK_BUCKETS): number[] {
  const size = Math.max(1, Math.floor(samples.length / buckets));
  const peaks = new Array<number>(buckets).fill(0);
  let top = 0;
  for (let b = 0; b < buckets; b += 1) {
    const end = Math.min(samples.length, (b + 1) * size);
    let peak = 0;
    for (let i = b * size; i < end; i += 1) {
      const v = Math.abs(samples[i]);
      if (v > peak) peak = v;
    }
    peaks[b] = peak;
    if (peak > top) top = peak;
  }
  return top > 0 ? peaks.map((p) => p / top) : peaks;
}

/** The page's decoder; an offline context needs no user gesture and plays nothing. */
export async function decodeInPage(file: Blob): Promise<DecodedAudio> {
  const data = await file.arrayBuffer();
  const context = new OfflineAudioContext(1, 1, 44100);
  const decoded = await context.decodeAudioData(data);
  return { samples: decoded.getChannelData(0), duration: decoded.duration };
}
