// What the engine sounds under the stage screen, for its tests: the
// workspace's own loader over a small engine that holds the stems it was
// last loaded with, refuses a plan or a set as the real one does, and says
// which files are heard.
import { type AudioProblem, TrackAudioLoader } from '../audio/loader';
import type { AudioStemInput, PerformancePlanInput } from '../services/records/audio';
import type { PerformViewProps } from '../perform/types';
import { recordingEngine } from './performEngine';

export function heldAudio(files: Iterable<string>) {
  const existing = new Set(files);
  // The stems the engine holds (none: nothing loaded) and the song of the plan it plays by.
  let held: AudioStemInput[] | null = null;
  let planTrack: string | null = null;
  let playing = false;
  let backing = 1;
  let problem: AudioProblem | null = null;
  let loads = 0;
  const stands = () => {
    playing = false;
    planTrack = null;
  };
  const unloaded = (plan: PerformancePlanInput) => held !== null && plan.blocks.some((b) => b.stems.some((s) => !held!.some((h) => h.id === s.id)));
  const fake = recordingEngine({
    async performancePlan(plan) {
      if (unloaded(plan)) throw 'performance plan references an unloaded stem';
      planTrack = plan.trackId ?? null;
      return null;
    },
    // The player takes the first song over from the engine as it stands: it must be the song the engine plays, with its stems.
    async setlist(songs) {
      const first = songs[0];
      if (!first || first.trackId !== planTrack) throw 'native set-list current song changed';
      if (unloaded(first.plan)) throw 'performance plan references an unloaded stem';
      return 7;
    },
  });
  const engine = fake.engine;
  const { play, pause, setVolumes } = engine;
  engine.play = () => {
    playing = true;
    return play();
  };
  engine.pause = () => {
    playing = false;
    return pause();
  };
  engine.setVolumes = (volumes) => {
    if (typeof volumes.backing === 'number') backing = volumes.backing;
    return setVolumes(volumes);
  };
  const loader = new TrackAudioLoader({
    desktop: true,
    audio: {
      setBackingVolume: async () => null,
      setPlaybackRate: async () => null,
      clickOnly: async () => {
        held = [];
        stands();
        return null;
      },
      loadStems: async (stems) => {
        loads += 1;
        const gone = stems.find((s) => !existing.has(s.path));
        if (gone) throw `cannot open ${gone.path}`;
        held = stems;
        stands();
        return 20;
      },
      setStems: async () => true,
      unload: async () => {
        held = null;
        stands();
        return null;
      },
      peaks: async () => [],
      prefetchStems: async () => null,
    },
    files: { pathExists: async (path) => existing.has(path), findLibraryAudio: async () => ({}) },
    folder: () => '',
    outputs: () => [{ id: 'output-1', name: 'Main' }],
    engineHealthy: () => true,
    beginWork: () => 0,
    endWork: () => {},
    loadingLabel: (title) => title,
    wavesLabel: (title) => title,
    ambiguousReason: () => 'several',
    setProblem: (change) => {
      problem = typeof change === 'function' ? change(problem) : change;
    },
    hasPeaks: () => true,
    storePeaks: () => {},
    recordLength: () => {},
  });
  const props: Partial<PerformViewProps> = {
    loadTrackAudio: (track) => loader.loadTrackAudio(track),
    audioKeyOf: (track) => loader.wantedKeyOf(track),
    prefetchTrackAudio: (track, stillWanted) => loader.prefetchTrackAudio(track, stillWanted),
    prepareSetlistStemSets: (tracks) => loader.prepareSetlistStemSets(tracks),
  };
  return {
    fake,
    loader,
    props,
    /** The files heard now: the held stems while the engine plays with its backing up. */
    sounds: () => (playing && backing > 0 && held ? held.map((s) => s.path) : []),
    /** How many times stems were loaded into the engine. */
    loads: () => loads,
    /** The song whose files the workspace reports missing or unreadable. */
    problemTrackId: () => problem?.trackId ?? null,
    /** A file that is there from now on (chosen again, copied back). */
    add: (path: string) => void existing.add(path),
  };
}
