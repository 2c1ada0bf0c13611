import { describe, expect, it, vi } from 'vitest';
import type { AudioStem, Track } from '../model/types';
import { type AudioProblem, type LoaderAudio, TrackAudioLoader, setAudioDuration } from './loader';

const stem = (id: string, path: string, fields: Partial<AudioStem> = {}): AudioStem => ({
  id,
  name: id,
  fileName: path.split('/').pop()!,
  path,
  enabled: true,
  volume: 1,
  outputId: 'output-1',
  ...fields,
});

const block = (id: string, bars = 2) => ({ id, name: id, bars, bpm: 120, sig: [4, 4] as [number, number], presetId: null, overrides: {} });

function track(id: string, stems: AudioStem[], fields: Partial<Track> = {}): Track {
  return { id, title: `Song ${id}`, hasBacking: stems.length > 0, audioStems: stems, blocks: [block(`${id}-b1`), block(`${id}-b2`)], ...fields };
}

interface Deferred {
  resolve: (v: number | null) => void;
  reject: (e: Error) => void;
}

function setup(options: { files?: readonly string[]; library?: Record<string, string | null>; folder?: string; manual?: boolean } = {}) {
  const calls: string[] = [];
  const pending: Deferred[] = [];
  const lengths = new Map<string, number | Error>();
  let setStemsOk = true;
  const audio: LoaderAudio = {
    setBackingVolume: async (v) => calls.push(`volume ${v}`),
    setPlaybackRate: async (r) => calls.push(`rate ${r}`),
    clickOnly: async (d) => calls.push(`click ${d}`),
    loadStems: (stems) => {
      const paths = stems.map((s) => s.path).join(',');
      calls.push(`load ${paths}`);
      if (options.manual) return new Promise((resolve, reject) => pending.push({ resolve, reject }));
      const answer = lengths.get(paths) ?? 30;
      return answer instanceof Error ? Promise.reject(answer) : Promise.resolve(answer);
    },
    setStems: async (stems) => {
      calls.push(`stems ${stems.map((s) => `${s.id}:${s.enabled}`).join(',')}`);
      return setStemsOk;
    },
    unload: async () => calls.push('unload'),
    peaks: async (buckets, id) => {
      calls.push(`peaks ${buckets} ${id}`);
      return [0.5, null, 1];
    },
    prefetchStems: async (paths) => {
      calls.push(`prefetch ${paths.join(',')}`);
      if (!(options.files ?? []).includes(paths[0])) throw new Error('unreadable');
    },
  };
  let problem: AudioProblem | null = null;
  const peaks = new Map<string, number[]>();
  const recorded: [string, number][] = [];
  const files: readonly string[] = options.files ?? ['/a/1.wav', '/a/2.wav', '/b/1.wav', '/b/2.wav'];
  const loader = new TrackAudioLoader({
    desktop: true,
    audio,
    files: {
      pathExists: async (p) => files.includes(p),
      findLibraryAudio: async (_f, names) => Object.fromEntries(names.filter((n) => Object.hasOwn(options.library ?? {}, n)).map((n) => [n, options.library![n]])),
    },
    folder: () => options.folder ?? '',
    outputs: () => [{ id: 'output-1', name: 'Hall' }],
    engineHealthy: () => true,
    beginWork: () => 1,
    endWork: () => {},
    loadingLabel: (title) => `Loading ${title}`,
    wavesLabel: (title) => `Waves ${title}`,
    ambiguousReason: () => 'several',
    setProblem: (change) => {
      problem = typeof change === 'function' ? change(problem) : change;
    },
    hasPeaks: (t, s) => peaks.has(`${t}::${s}`),
    storePeaks: (t, s, p) => peaks.set(`${t}::${s}`, p),
    recordLength: (t, s) => recorded.push([t, s]),
  });
  return {
    loader,
    calls,
    pending,
    lengths,
    peaks,
    recorded,
    problem: () => problem,
    failSetStems: () => {
      setStemsOk = false;
    },
  };
}

describe('loading a track', () => {
  it('A then B quickly: B is loaded, A answers nothing and shows no problem', async () => {
    const s = setup({ manual: true });
    const a = s.loader.loadTrackAudio(track('A', [stem('x', '/a/1.wav')]));
    await vi.waitFor(() => expect(s.pending).toHaveLength(1));
    const b = s.loader.loadTrackAudio(track('B', [stem('y', '/b/1.wav')]));
    // The engine gives A's load up for the newer one.
    s.pending[0].reject(new Error('audio loading superseded'));
    await vi.waitFor(() => expect(s.pending).toHaveLength(2));
    expect(await a).toBeNull();
    expect(s.calls.filter((c) => c.startsWith('load'))).toEqual(['load /a/1.wav', 'load /b/1.wav']);
    s.pending[1].resolve(12);
    expect(await b).toBe(12);
    expect(s.loader.holdsStemsOf('B')).toBe(true);
    expect(s.problem()).toBeNull();
  });

  it('a load the engine gives up as superseded while it is still the newest ends quietly: no result, no other path tried, no problem', async () => {
    const s = setup();
    s.lengths.set('/a/1.wav', new Error('audio loading superseded'));
    const a = track('A', [stem('x', '/a/1.wav', { path: '/a/1.wav' })]);
    expect(await s.loader.loadTrackAudio(a)).toBeNull();
    expect(s.calls.filter((c) => c.startsWith('load'))).toEqual(['load /a/1.wav']);
    expect(s.problem()).toBeNull();
    expect(s.loader.holdsStemsOf('A')).toBe(false);
  });

  it('the loaded track again sends only the rate and the stem states; a failed state update reloads', async () => {
    const s = setup();
    const a = track('A', [stem('x', '/a/1.wav'), stem('y', '/a/2.wav', { enabled: false })], { playbackRate: 0.9 });
    expect(await s.loader.loadTrackAudio(a)).toBe(30);
    s.calls.length = 0;
    expect(await s.loader.loadTrackAudio(a)).toBe(30);
    expect(s.calls).toEqual(['volume 1', 'rate 0.9', 'stems x:true,y:false']);
    s.calls.length = 0;
    s.failSetStems();
    expect(await s.loader.loadTrackAudio(a)).toBe(30);
    expect(s.calls).toEqual(['volume 1', 'rate 0.9', 'stems x:true,y:false', 'unload', 'rate 0.9', 'load /a/1.wav,/a/2.wav']);
  });

  it('a click-only song loads its timeline length', async () => {
    const s = setup();
    expect(await s.loader.loadTrackAudio(track('C', [], { backingVolume: 9 }))).toBe(8);
    expect(s.calls).toEqual(['volume 1.5', 'unload', 'rate 1', 'click 8']);
    expect(s.loader.loadedKey).toBe('click:C');
  });

  it('tries the library copy first and the stored path next', async () => {
    const s = setup({ folder: '/lib', files: ['/lib/1.wav', '/a/1.wav'] });
    s.lengths.set('/lib/1.wav', new Error('cannot decode'));
    expect(await s.loader.loadTrackAudio(track('A', [stem('x', '/a/1.wav')]))).toBe(30);
    expect(s.calls.filter((c) => c.startsWith('load'))).toEqual(['load /lib/1.wav', 'load /a/1.wav']);
  });

  it.each([
    ['missing', { files: [] }, { kind: 'missing', fileNames: ['1.wav'] }],
    ['ambiguous in the library', { files: [], folder: '/lib', library: { '1.wav': null } }, { kind: 'unreadable', reason: 'several', fileNames: ['1.wav'] }],
  ] as const)('a %s file shows the problem and gives nothing', async (_, options, shown) => {
    const s = setup(options);
    expect(await s.loader.loadTrackAudio(track('A', [stem('x', '/a/1.wav')]))).toBeNull();
    expect(s.problem()).toMatchObject({ trackId: 'A', title: 'Song A', ...shown });
    expect(s.calls.some((c) => c.startsWith('load'))).toBe(false);
  });

  it('every combination failing shows the last engine error and leaves nothing loaded', async () => {
    const s = setup();
    s.lengths.set('/a/1.wav', new Error('bad header'));
    await s.loader.loadTrackAudio(track('Z', [], {}));
    expect(await s.loader.loadTrackAudio(track('A', [stem('x', '/a/1.wav')]))).toBeNull();
    expect(s.problem()).toEqual({ trackId: 'A', title: 'Song A', fileNames: ['1.wav'], kind: 'unreadable', reason: 'bad header' });
    expect(s.calls.slice(-3)).toEqual(['unload', 'rate 1', 'load /a/1.wav']);
    expect(s.loader.loadedKey).toBeNull();
    // A later good load of that track clears its problem.
    s.lengths.delete('/a/1.wav');
    expect(await s.loader.loadTrackAudio(track('A', [stem('x', '/a/1.wav')]))).toBe(30);
    expect(s.problem()).toBeNull();
  });

  it('an engine change makes a load under way answer nothing', async () => {
    const s = setup({ manual: true });
    const a = s.loader.loadTrackAudio(track('A', [stem('x', '/a/1.wav')]));
    await vi.waitFor(() => expect(s.pending).toHaveLength(1));
    s.loader.engineChanged();
    s.pending[0].resolve(10);
    expect(await a).toBeNull();
    expect(s.loader.loadedKey).toBeNull();
  });
});

describe('waveform, length and stem sets', () => {
  it('builds the missing peaks once and records the length', async () => {
    const s = setup();
    const a = track('A', [stem('x', '/a/1.wav'), stem('y', '/a/2.wav')]);
    await s.loader.ensureTrackWaveform(a);
    expect(s.calls.filter((c) => c.startsWith('peaks'))).toEqual(['peaks 900 x', 'peaks 900 y']);
    expect(s.peaks.get('A::x')).toEqual([0.5, 0, 1]);
    expect(s.recorded).toEqual([['A', 30]]);
    await s.loader.ensureTrackWaveform(a);
    expect(s.calls.filter((c) => c.startsWith('peaks'))).toHaveLength(2);
    expect(s.recorded).toEqual([
      ['A', 30],
      ['A', 30],
    ]);
  });

  it('places bar-layout blocks at their bar starts, limited to the audio', () => {
    const a = track('A', [], { blocks: [block('1', 4), block('2', 4), block('3', 4)] });
    expect(setAudioDuration(a, 10).blocks.map((b) => b.startSec)).toEqual([0, 8, 10]);
    const timed = { ...a, blocks: a.blocks.map((b, i) => ({ ...b, startSec: i })) };
    expect(setAudioDuration(timed, 10)).toEqual({ ...timed, audioDurSec: 10 });
  });

  it('without a library folder both stem sets use the stored paths; a stem without any path fails', async () => {
    const s = setup();
    const sets = await s.loader.prepareSetlistStemSets([]);
    const a = track('A', [stem('x', '/a/1.wav', { offsetMs: 9000 })]);
    expect(sets(a)).toEqual([
      [{ id: 'x', path: '/a/1.wav', enabled: true, volume: 1, offsetMs: 5000, outputId: 'output-1' }],
      [{ id: 'x', path: '/a/1.wav', enabled: true, volume: 1, offsetMs: 5000, outputId: 'output-1' }],
    ]);
    expect(sets(track('N', []))).toEqual([]);
    expect(() => sets(track('B', [{ id: 'y', name: 'y', fileName: '', enabled: true, volume: 1 }]))).toThrow('Не найдены пути дорожек: Song B');
  });

  it('prefetch tries combinations until one is warmed, and says which track failed', async () => {
    const s = setup({ files: ['/a/1.wav'] });
    await s.loader.prefetchTrackAudio(track('A', [stem('x', '/a/1.wav')]), () => true);
    expect(s.calls).toEqual(['prefetch /a/1.wav']);
    const none = setup({ files: [] });
    await expect(none.loader.prefetchTrackAudio(track('B', [stem('x', '/a/1.wav')]), () => true)).rejects.toThrow('Не удалось заранее подготовить дорожки: Song B');
  });
});
