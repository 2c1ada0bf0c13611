import { describe, expect, it } from 'vitest';
import type { AudioStem, Track } from '../model/types';
import { type DecodedAudio, pagePeaks } from './browserWave';
import { type LoaderDeps, TrackAudioLoader } from './loader';

describe('peaks from the page decoder', () => {
  it.each([
    { what: 'each bucket holds its largest absolute sample, scaled to the loudest', samples: [0.1, -0.4, 0.2, 0.2, -0.1, 0.05], buckets: 3, peaks: [1, 0.5, 0.25] },
    { what: 'samples past the last whole bucket are left out', samples: [0.5, 0.5, 0.25, 0.25, 1], buckets: 2, peaks: [1, 0.5] },
    { what: 'fewer samples than buckets: one sample each, the rest empty', samples: [0.5, -1], buckets: 4, peaks: [0.5, 1, 0, 0] },
    { what: 'silence stays flat', samples: [0, 0, 0, 0], buckets: 2, peaks: [0, 0] },
  ])('$what', ({ samples, buckets, peaks }) => {
    expect(pagePeaks(Float32Array.from(samples), buckets)).toEqual(peaks.map((p) => expect.closeTo(p, 6)));
  });

  it('900 buckets by default', () => {
    expect(pagePeaks(new Float32Array(44100).fill(0.3))).toHaveLength(900);
  });
});

const stem = (id: string): AudioStem => ({ id, name: id, fileName: `${id}.wav`, enabled: true, volume: 1 });
const song = (stems: AudioStem[]): Track => ({ id: 't1', title: 'Song', hasBacking: true, audioStems: stems, blocks: [] });

function pageLoader(chosen: Blob | null, decode: (file: Blob) => Promise<DecodedAudio>) {
  const stored: [string, number[]][] = [];
  const lengths: number[] = [];
  const peaks = new Set<string>();
  const deps = {
    desktop: false,
    audio: {} as LoaderDeps['audio'],
    files: { pathExists: async () => false, findLibraryAudio: async () => ({}) },
    folder: () => '',
    outputs: () => [],
    engineHealthy: () => true,
    beginWork: () => 1,
    endWork: () => {},
    loadingLabel: (t: string) => t,
    wavesLabel: (t: string) => t,
    ambiguousReason: () => '',
    setProblem: () => {},
    hasPeaks: (trackId: string, stemId: string) => peaks.has(`${trackId}::${stemId}`),
    storePeaks: (trackId: string, stemId: string, values: number[]) => {
      peaks.add(`${trackId}::${stemId}`);
      stored.push([stemId, values]);
    },
    recordLength: (_: string, seconds: number) => lengths.push(seconds),
    page: { chosenFile: () => chosen, decode },
  } satisfies LoaderDeps;
  return { loader: new TrackAudioLoader(deps), stored, lengths };
}

describe('the waveform in a plain web page', () => {
  const decoded: DecodedAudio = { samples: new Float32Array(1800).fill(0.25), duration: 12.5 };

  it('decodes the file chosen for the first stem once: its peaks and its length', async () => {
    const file = new Blob(['x']);
    const { loader, stored, lengths } = pageLoader(file, async () => decoded);
    expect(await loader.ensureTrackWaveform(song([stem('a'), stem('b')]))).toBe(12.5);
    expect(stored.map(([id, values]) => [id, values.length, values[0]])).toEqual([['a', 900, 1]]);
    expect(lengths).toEqual([12.5]);
    // Peaks exist now: nothing is decoded again.
    expect(await loader.ensureTrackWaveform(song([stem('a'), stem('b')]))).toBeNull();
  });

  it.each([
    { what: 'another stem than the first', file: new Blob(['x']), stemId: 'b' },
    { what: 'no file chosen in this page', file: null, stemId: 'a' },
  ])('draws nothing for $what', async ({ file, stemId }) => {
    let decodes = 0;
    const { loader, stored } = pageLoader(file, async () => {
      decodes += 1;
      return decoded;
    });
    expect(await loader.ensureTrackWaveform(song([stem('a'), stem('b')]), stemId)).toBeNull();
    expect([decodes, stored]).toEqual([0, []]);
  });

  it('a file the page cannot decode draws nothing and records nothing', async () => {
    const { loader, stored, lengths } = pageLoader(new Blob(['x']), async () => {
      throw new Error('EncodingError');
    });
    expect(await loader.ensureTrackWaveform(song([stem('a')]))).toBeNull();
    expect([stored, lengths]).toEqual([[], []]);
  });
});
