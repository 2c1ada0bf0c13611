// One track at a time in the engine for the editor: finding its files,
// loading them on one chain, and letting a newer request overtake an older
// one, which then stops at its next step without touching the engine.
import { RU_ONLY } from '../i18n/russianTexts';
import { type DecodedAudio, PEAK_BUCKETS, pagePeaks } from './browserWave';
import { blockDurationSeconds, blockTimeline } from '../model/timeline';
import type { AudioStem, Block, Track } from '../model/types';
import type { AudioStemInput, AudioStemStateInput } from '../services/records/audio';
import { type ResolvedStem, type StemFiles, pathCombinations, resolveStemPaths, stemCandidatePaths } from './resolve';
import { type NamedOutput, backingVolumeOf, engineStemStates, isStemAudible, playedOffsetMs, resolveStemOutput } from './stemRules';

export { PEAK_BUCKETS };
export const SUPERSEDED = 'audio loading superseded';

export type AudioProblemKind = 'missing' | 'unreadable' | 'mix';

export interface AudioProblem {
  trackId: string;
  title: string;
  fileNames: string[];
  kind: AudioProblemKind;
  reason?: string;
}

/** The engine calls the loader makes; answers as the audio service gives them. */
export interface LoaderAudio {
  setBackingVolume: (volume: number) => Promise<unknown>;
  setPlaybackRate: (rate: number) => Promise<unknown>;
  clickOnly: (duration: number) => Promise<unknown>;
  /** Rejects with the engine's text; answers the length in seconds. */
  loadStems: (stems: AudioStemInput[]) => Promise<number | null>;
  setStems: (stems: AudioStemStateInput[]) => Promise<boolean | null>;
  unload: () => Promise<unknown>;
  peaks: (buckets: number, stemId?: string | null) => Promise<(number | null)[]>;
  prefetchStems: (paths: string[]) => Promise<unknown>;
}

export interface LoaderDeps {
  desktop: boolean;
  audio: LoaderAudio;
  files: StemFiles;
  folder: () => string;
  outputs: () => readonly NamedOutput[];
  /** False while the engine is busy or failed. */
  engineHealthy: () => boolean;
  /** Busy-indicator jobs (the frame's). */
  beginWork: (label: string) => number;
  endWork: (id: number) => void;
  loadingLabel: (title: string) => string;
  wavesLabel: (title: string) => string;
  /** The reason shown when the library holds a stem's name more than once. */
  ambiguousReason: () => string;
  /** Shows, or with a function updates, the audio problem. */
  setProblem: (change: AudioProblem | null | ((current: AudioProblem | null) => AudioProblem | null)) => void;
  /** Peaks already cached for the stem. */
  hasPeaks: (trackId: string, stemId: string) => boolean;
  storePeaks: (trackId: string, stemId: string, peaks: number[]) => void;
  /** Records a measured length into the document (a forced track edit). */
  recordLength: (trackId: string, seconds: number) => void;
  log?: (what: string, error: unknown) => void;
  /** A plain web page: the file chosen for a track in this page, and the page's decoder. */
  page?: {
    chosenFile: (trackId: string) => Blob | null;
    decode: (file: Blob) => Promise<DecodedAudio>;
  };
}

const stemsOf = (track: Track): AudioStem[] => track.audioStems ?? [];
const isClickOnly = (track: Track) => !track.hasBacking || stemsOf(track).length === 0;
const rateOf = (track: Track) => (typeof track.playbackRate === 'number' && Number.isFinite(track.playbackRate) && track.playbackRate > 0 ? track.playbackRate : 1);
const fileNamesOf = (stems: readonly AudioStem[]) => stems.map((s) => s.fileName || s.name);
const messageOf = (error: unknown) => (error instanceof Error ? error.message : String(error));

/**
 * The bar layout turned into a time layout of the measured length, or only
 * the length when every block already has its start.
 */
export function setAudioDuration(track: Track, seconds: number): Track {
  if (track.blocks.every((b) => typeof b.startSec === 'number' && Number.isFinite(b.startSec))) {
    return track.audioDurSec === seconds ? track : { ...track, audioDurSec: seconds };
  }
  let running = 0;
  const blocks: Block[] = track.blocks.map((block) => {
    const placed = { ...block, startSec: Math.min(running, seconds) };
    running += blockDurationSeconds(block);
    return placed;
  });
  return { ...track, blocks, audioDurSec: seconds };
}

/**
 * What a load of the track asks the engine to hold: the song, whether it has
 * a backing, and every stem's candidate files, a switched-off stem's too, so
 * that only a change of files makes another load, never a mute or a solo.
 */
export function wantedKeyOf(track: Track, folder: string): string {
  return `${track.id}:${track.hasBacking}:${JSON.stringify(stemsOf(track).map((s) => stemCandidatePaths(s, folder)))}`;
}

export class TrackAudioLoader {
  #deps: LoaderDeps;
  #loadedKey: string | null = null;
  #loadedLength: number | null = null;
  #wantedKey: string | null = null;
  #counter = 0;
  #chain: Promise<unknown> = Promise.resolve();
  #pageRequests = 0;

  constructor(deps: LoaderDeps) {
    this.#deps = deps;
  }

  get loadedKey() {
    return this.#loadedKey;
  }

  /** Whether the engine holds this track's stems (not a click-only track). */
  holdsStemsOf(trackId: string): boolean {
    return this.#loadedKey !== null && this.#loadedKey.startsWith(`${trackId}:`);
  }

  /** Whether the engine holds this track's audio, stems or click-only. */
  holdsTrack(trackId: string): boolean {
    return this.holdsStemsOf(trackId) || this.#loadedKey === `click:${trackId}`;
  }

  /** The next load really loads. */
  forget(): void {
    this.#loadedKey = null;
    this.#loadedLength = null;
  }

  /** The engine became busy, failed or took new outputs: every load under way is stale. */
  engineChanged(): void {
    this.#counter += 1;
    this.forget();
  }

  async unloadEngineTrack(): Promise<void> {
    this.forget();
    await this.#deps.audio.unload();
  }

  wantedKeyOf(track: Track): string {
    const folder = this.#deps.folder();
    return `${track.id}:${track.hasBacking}:${JSON.stringify(stemsOf(track).map((s) => stemCandidatePaths(s, folder)))}`;
  }

  #isCurrent(key: string, counter: number): boolean {
    return this.#wantedKey === key && this.#counter === counter && this.#deps.engineHealthy();
  }

  #clearProblemOf(trackId: string) {
    this.#deps.setProblem((p) => (p && p.trackId === trackId && p.kind !== 'mix' ? null : p));
  }

  /** The loaded length, or null when the load failed, was overtaken or cannot run now. */
  async loadTrackAudio(track: Track): Promise<number | null> {
    const deps = this.#deps;
    if (!deps.desktop || !deps.engineHealthy()) return null;
    const key = this.wantedKeyOf(track);
    this.#wantedKey = key;
    const counter = this.#counter;
    const job = deps.beginWork(deps.loadingLabel(track.title));
    const run = this.#chain.then(() => (this.#isCurrent(key, counter) ? this.#load(track, key, counter) : null));
    this.#chain = run.catch(() => undefined);
    try {
      const length = await run;
      return this.#isCurrent(key, counter) ? length : null;
    } catch (error) {
      if (this.#isCurrent(key, counter)) {
        deps.setProblem({ trackId: track.id, title: track.title, fileNames: fileNamesOf(stemsOf(track)), kind: 'unreadable', reason: messageOf(error) });
      }
      return null;
    } finally {
      deps.endWork(job);
    }
  }

  async #load(track: Track, key: string, counter: number): Promise<number | null> {
    const { audio } = this.#deps;
    const current = () => this.#isCurrent(key, counter);
    await audio.setBackingVolume(backingVolumeOf(track.backingVolume));
    if (!current()) return null;
    if (isClickOnly(track)) {
      const total = blockTimeline(track).total;
      await this.unloadEngineTrack();
      if (!current()) return null;
      await audio.setPlaybackRate(rateOf(track));
      if (!current()) return null;
      await audio.clickOnly(total);
      if (!current()) return null;
      this.#loadedKey = `click:${track.id}`;
      this.#loadedLength = total;
      this.#clearProblemOf(track.id);
      return total;
    }

    const stems = stemsOf(track);
    const resolved = await resolveStemPaths(stems, this.#deps.folder(), this.#deps.files);
    if (!current()) return null;
    const lacking = stems.filter((_, i) => resolved[i].paths.length === 0);
    if (lacking.length > 0) {
      const ambiguous = resolved.some((r) => r.ambiguous);
      this.#deps.setProblem({
        trackId: track.id,
        title: track.title,
        fileNames: fileNamesOf(lacking),
        ...(ambiguous ? { kind: 'unreadable' as const, reason: this.#deps.ambiguousReason() } : { kind: 'missing' as const }),
      });
      if (this.#loadedKey !== null) await this.unloadEngineTrack();
      return null;
    }

    const outputs = this.#deps.outputs();
    let lastError = '';
    for (const paths of pathCombinations(resolved.map((r) => r.paths))) {
      if (!current()) return null;
      const loadedKey = `${track.id}:${JSON.stringify(paths)}`;
      const states = engineStemStates(stems, outputs);
      if (this.#loadedKey === loadedKey && this.#loadedLength !== null) {
        await audio.setPlaybackRate(rateOf(track));
        if (!current()) return null;
        if (await audio.setStems(states)) return this.#loadedLength;
        if (!current()) return null;
      }
      await this.unloadEngineTrack();
      if (!current()) return null;
      await audio.setPlaybackRate(rateOf(track));
      if (!current()) return null;
      try {
        const length = await audio.loadStems(states.map((s, i) => ({ ...s, path: paths[i] })));
        if (!current()) return null;
        if (typeof length === 'number' && Number.isFinite(length)) {
          this.#loadedKey = loadedKey;
          this.#loadedLength = length;
          this.#clearProblemOf(track.id);
          return length;
        }
        lastError = 'no length';
      } catch (error) {
        const message = messageOf(error);
        if (message === SUPERSEDED) return null;
        lastError = message;
      }
    }
    if (!current()) return null;
    if (this.#loadedKey !== null) await this.unloadEngineTrack();
    this.#deps.setProblem({ trackId: track.id, title: track.title, fileNames: fileNamesOf(stems), kind: 'unreadable', reason: lastError });
    return null;
  }

  /**
   * Loads the track, builds the peaks it lacks and records its length;
   * answers the length, or null when nothing was loaded or measured. In a
   * plain web page only a file chosen in this page for the track's first
   * stem can be measured, by the page's own decoder.
   */
  async ensureTrackWaveform(track: Track, stemId?: string | null): Promise<number | null> {
    const deps = this.#deps;
    const stems = stemsOf(track);
    if (stems.length === 0) return null;
    if (!deps.desktop) return this.#pageWaveform(track, stems.find((s) => s.id === stemId) ?? stems[0]);
    const length = await this.loadTrackAudio(track);
    if (length === null) return null;
    const key = this.#wantedKey;
    const lacking = stems.filter((s) => !deps.hasPeaks(track.id, s.id));
    if (lacking.length > 0) {
      const job = deps.beginWork(deps.wavesLabel(track.title));
      try {
        const all = await Promise.all(lacking.map((s) => deps.audio.peaks(PEAK_BUCKETS, s.id)));
        if (this.#wantedKey !== key) return null;
        lacking.forEach((s, i) => deps.storePeaks(track.id, s.id, all[i].map((v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0))));
      } finally {
        deps.endWork(job);
      }
    }
    if (this.#wantedKey !== key) return null;
    deps.recordLength(track.id, length);
    return length;
  }

  async #pageWaveform(track: Track, stem: AudioStem): Promise<number | null> {
    const deps = this.#deps;
    const file = deps.page?.chosenFile(track.id) ?? null;
    if (!deps.page || !file || stem.id !== stemsOf(track)[0].id || deps.hasPeaks(track.id, stem.id)) return null;
    const request = ++this.#pageRequests;
    const job = deps.beginWork(deps.wavesLabel(track.title));
    try {
      const decoded = await deps.page.decode(file);
      // A newer request, or another file chosen meanwhile, has the last word.
      if (request !== this.#pageRequests || deps.page.chosenFile(track.id) !== file) return null;
      deps.storePeaks(track.id, stem.id, pagePeaks(decoded.samples));
      deps.recordLength(track.id, decoded.duration);
      return decoded.duration;
    } catch (error) {
      deps.log?.('decode audio', error);
      return null;
    } finally {
      deps.endWork(job);
    }
  }

  /** Warms the engine's cache for a coming song; rejects when no combination could be read. */
  async prefetchTrackAudio(track: Track, stillWanted: () => boolean): Promise<void> {
    if (!this.#deps.desktop || isClickOnly(track)) return;
    const resolved = await resolveStemPaths(stemsOf(track), this.#deps.folder(), this.#deps.files);
    for (const paths of pathCombinations(resolved.map((r) => r.paths))) {
      if (!stillWanted()) return;
      try {
        await this.#deps.audio.prefetchStems(paths);
        return;
      } catch (error) {
        this.#deps.log?.('audio_prefetch_stems', error);
      }
    }
    if (stillWanted()) throw new Error(`${RU_ONLY.prefetchFailed}${track.title}`);
  }

  /** The two stem sets per track the native setlist player tries, first paths then last paths. */
  async prepareSetlistStemSets(tracks: readonly Track[]): Promise<(track: Track) => AudioStemInput[][]> {
    const folder = this.#deps.folder();
    const resolved = new Map<string, ResolvedStem[]>();
    if (folder !== '') {
      await Promise.all(
        tracks
          .filter((t) => t.hasBacking && stemsOf(t).length > 0)
          .map(async (t) => resolved.set(t.id, await resolveStemPaths(stemsOf(t), folder, this.#deps.files))),
      );
    }
    const outputs = this.#deps.outputs();
    return (track) => {
      this.forget();
      const stems = stemsOf(track);
      if (isClickOnly(track)) return [];
      const lists = stems.map((stem, i) => {
        const found = resolved.get(track.id)?.[i]?.paths ?? [];
        return found.length > 0 ? found : stemCandidatePaths(stem, folder);
      });
      if (lists.some((l) => l.length === 0)) throw new Error(`${RU_ONLY.stemPathsMissing}${track.title}`);
      const set = (pick: (l: string[]) => string) =>
        stems.map((stem, i) => ({
          id: stem.id,
          path: pick(lists[i]),
          enabled: isStemAudible(stem, stems),
          volume: stem.volume,
          offsetMs: playedOffsetMs(stem),
          outputId: resolveStemOutput(stem, outputs),
        }));
      return [set((l) => l[0]), set((l) => l[l.length - 1])];
    };
  }

  /** Stem states for a block, when this track's stems are the ones loaded. */
  async applyBlockStems(track: Track, block: Block | null | undefined): Promise<boolean> {
    if (isClickOnly(track)) return true;
    if (!this.holdsStemsOf(track.id)) return false;
    return (await this.#deps.audio.setStems(engineStemStates(stemsOf(track), this.#deps.outputs(), block ?? null))) === true;
  }
}
