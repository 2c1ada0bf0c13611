// The open track heard in the editor: its audio loaded into the engine, the
// stem mixer's operations, and the transport. Engines calls go out only as
// the edits that need them happen; everything else is read again at the
// next start, seek or block change.
import { useCallback, useDeferredValue, useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { type DecodedAudio, decodeInPage } from '../audio/browserWave';
import { type ControllerCommand, type ManualCueService, NO_MANUAL_CUES, runControllerAction } from '../audio/controllerActions';
import { applyStemRelinks, stemsIntoFolder } from '../audio/folder';
import { type AudioProblem, TrackAudioLoader, setAudioDuration } from '../audio/loader';
import { isPlainFileName } from '../audio/resolve';
import { type NamedOutput, engineStemState, engineStemStates } from '../audio/stemRules';
import { type BlockPresets, type CueSending, EditorTransport, blockIndexAt } from '../audio/transport';
import { RU_ONLY } from '../i18n/russianTexts';
import { normalizeMidiCues } from '../model/midiCues';
import { blockCuesToTimeline } from '../playback/midiMessages';
import { useConfirmation } from '../confirm';
import { useI18n } from '../i18n';
import { blockTimeline } from '../model/timeline';
import type { StemChange } from '../model/modes';
import { newStem, addStems as appendStems, replaceStems } from '../model/newObjects';
import type { AudioStem, Block, Track } from '../model/types';
import type { AudioService } from '../services/audio';
import { type AudioFiles, baseName } from '../services/library';
import { showToast } from '../ui/toast';
import { beginWork, endWork } from '../ui/work';
import type { Frame } from './useFrame';

export interface EditorAudioOptions {
  desktop: boolean;
  frame: Frame;
  /** The open track as the current mode plays it. */
  track: Track | null;
  audio: AudioService;
  files: AudioFiles;
  folder: string;
  outputs: readonly NamedOutput[];
  defaultStemOutputId: string;
  returnToStart: boolean;
  engine: { busy: boolean; error: string; revision: number };
  performing: boolean;
  caches: {
    peaks: Readonly<Record<string, readonly number[]>>;
    waveformStem: Readonly<Record<string, string>>;
    storePeaks: (trackId: string, stemId: string, values: readonly number[]) => void;
    chooseWaveformStem: (trackId: string, stemId: string) => void;
    forgetPeaks: (trackId: string, stemId?: string) => void;
  };
  presetProblem: (error: unknown) => void;
  /** Stores the audio library folder setting (the shell saves it). */
  onFolderChange: (folder: string) => void;
  /** The silencing of inactive preset destinations: a change restarts the poll. */
  muteInactive?: boolean;
  /** Block presets as blocks pass (the preset switching service). */
  presets?: BlockPresets;
  /** The MIDI cue service. */
  cues?: CueSending;
  manualCues?: ManualCueService;
  /** Latched manual cues are let go whenever this changes (Settings opened, a controller connected, …). */
  latchKey?: string;
  /** The page's own decoder, in a plain web page. */
  decodeAudio?: (file: Blob) => Promise<DecodedAudio>;
  now?: () => number;
}

/** The latest props, for steps that resume after an await. */
class Latest<T> {
  #value: T;
  constructor(value: T) {
    this.#value = value;
  }
  get(): T {
    return this.#value;
  }
  set(value: T) {
    this.#value = value;
  }
}

function engineHealthy(live: Latest<EditorAudioOptions>): boolean {
  const { engine } = live.get();
  return !engine.busy && !engine.error;
}

function lockedIn(live: Latest<EditorAudioOptions>, trackId: string): boolean {
  return live.get().frame.locks.has(trackId);
}

function cueService(live: Latest<EditorAudioOptions>): CueSending {
  return live.get().cues ?? { stateAt: () => [], between: () => [], acrossLoop: () => [], send: async () => {} };
}

/** The track's cues on its timeline: block cues at their block's start. */
function cueTimelineOf(track: Track) {
  return blockCuesToTimeline(normalizeMidiCues(track), track.blocks, blockTimeline(track).starts);
}

export function useEditorAudio(o: EditorAudioOptions) {
  const { t } = useI18n();
  const confirm = useConfirmation();
  const [problem, setProblem] = useState<AudioProblem | null>(null);
  // The latest values, read by the loader and the transport after their awaits.
  const [live] = useState(() => new Latest(o));
  const [tRef] = useState(() => new Latest(t));
  useEffect(() => {
    live.set(o);
    tRef.set(t);
  });
  const healthy = () => engineHealthy(live);
  // Files chosen in a plain web page, per track, for their waveform.
  const [browserFiles] = useState(() => new Map<string, Blob>());

  const [loader] = useState(
    () =>
      new TrackAudioLoader({
        desktop: o.desktop,
        audio: {
          setBackingVolume: (v) => live.get().audio.setBackingVolume(v),
          setPlaybackRate: (r) => live.get().audio.setPlaybackRate(r),
          clickOnly: (d) => live.get().audio.clickOnly(d),
          loadStems: (stems) => live.get().audio.loadStems(stems) as Promise<number | null>,
          setStems: (stems) => live.get().audio.setStems(stems),
          unload: () => live.get().audio.unload(),
          peaks: (buckets, stemId) => live.get().audio.peaks(buckets, stemId),
          prefetchStems: (paths) => live.get().audio.prefetchStems(paths),
        },
        files: { pathExists: (p) => live.get().files.pathExists(p), findLibraryAudio: (f, n) => live.get().files.findLibraryAudio(f, n) },
        folder: () => live.get().folder,
        outputs: () => live.get().outputs,
        engineHealthy: healthy,
        beginWork,
        endWork,
        loadingLabel: (title) => `${tRef.get()('loadingTrackAudio')}: ${title}`,
        wavesLabel: (title) => `${tRef.get()('buildingWave')}: ${title}`,
        ambiguousReason: () => tRef.get()('audioLibraryAmbiguous'),
        setProblem,
        hasPeaks: (trackId, stemId) => Object.hasOwn(live.get().caches.peaks, `${trackId}::${stemId}`),
        storePeaks: (trackId, stemId, peaks) => live.get().caches.storePeaks(trackId, stemId, peaks),
        recordLength: (trackId, seconds) => live.get().frame.patchTrack(trackId, (tr) => setAudioDuration(tr, seconds), true),
        log: (what, error) => console.error(what, error),
        page: {
          chosenFile: (trackId) => browserFiles.get(trackId) ?? null,
          decode: (file) => (live.get().decodeAudio ?? decodeInPage)(file),
        },
      }),
  );

  const [transport] = useState(
    () =>
      new EditorTransport({
        desktop: o.desktop,
        audio: {
          play: () => live.get().audio.play(),
          pause: () => live.get().audio.pause(),
          seek: (s) => live.get().audio.seek(s),
          setOffset: (ms) => live.get().audio.setOffset(ms),
          status: () => live.get().audio.status(),
          metroEnabled: (on) => live.get().audio.metroEnabled(on),
          metroSet: (bpm, beats, phase) => live.get().audio.metroSet(bpm, beats, phase),
          loopOnlyPlan: (loop) => live.get().audio.loopOnlyPlan(loop),
        },
        track: () => live.get().track,
        engineHealthy: healthy,
        returnToStart: () => live.get().returnToStart,
        loadTrackAudio: (track) => loader.loadTrackAudio(track),
        applyBlockStems: (track, block) => loader.applyBlockStems(track, block),
        mixFailed: (track) => {
          loader.forget();
          setProblem({ trackId: track.id, title: track.title, fileNames: (track.audioStems ?? []).map((s) => s.fileName || s.name), kind: 'mix' });
        },
        presetProblem: (error) => live.get().presetProblem(error),
        currentBlockId: () => live.get().frame.frame.blockId,
        selectBlock: (id) => live.get().frame.openBlock(id),
        presets: {
          prepare: (tr, i) => live.get().presets?.prepare(tr, i),
          activate: (tr, i) => live.get().presets?.activate(tr, i),
          resend: (tr, i) => live.get().presets?.resend(tr, i),
          reset: () => live.get().presets?.reset(),
        },
        presetsWanted: (tr) => tr.presetControlMode !== 'midi-script' && !live.get().performing,
        cues: {
          stateAt: (cues, t) => cueService(live).stateAt(cues, t),
          between: (cues, a, b) => cueService(live).between(cues, a, b),
          acrossLoop: (cues, start, t) => cueService(live).acrossLoop(cues, start, t),
          send: (cues) => cueService(live).send(cues),
        },
        cueTimeline: (tr) => (tr.presetControlMode === 'midi-script' && !live.get().performing ? cueTimelineOf(tr) : []),
        log: (what, error) => console.error(what, error),
      }),
  );
  const state = useSyncExternalStore(transport.subscribe, () => transport.state);
  // The playhead moves every poll: drawn as a low-priority update, so typing and dragging stay responsive.
  const playhead = useDeferredValue(state.position);
  useEffect(() => () => transport.dispose(), [transport]);

  const { track, performing, engine, desktop } = o;
  const trackId = track?.id ?? null;

  // Another track opened: playback stops there and its audio is made ready.
  useEffect(() => {
    transport.trackOpened(live.get().track);
    // Only the id opens a track; its edits do not.
  }, [trackId, transport, live]);

  // The engine became busy, failed or took new outputs: nothing under way stands.
  const engineKey = `${engine.busy}:${engine.error}:${engine.revision}`;
  const firstEngineKey = useRef(engineKey);
  useEffect(() => {
    if (engineKey === firstEngineKey.current) return;
    firstEngineKey.current = engineKey;
    loader.engineChanged();
    transport.resetEditorPlayback();
  }, [engineKey, loader, transport]);

  const waveformStemId = track ? (o.caches.waveformStem[track.id] ?? track.audioStems?.[0]?.id ?? null) : null;
  const waveformStem = track?.audioStems?.find((s) => s.id === waveformStemId);
  // A reload asked for by an edit of the stems (added, replaced, relinked, a
  // file chosen in the page), with what to do once it is over; it runs once
  // the document holds the edit.
  const [reloads, setReloads] = useState(0);
  const afterReload = useRef<{ trackId: string; then: (length: number | null) => void } | null>(null);
  const reloadTrack = useCallback((trackId: string, then: (length: number | null) => void = () => {}) => {
    loader.forget();
    afterReload.current = { trackId, then };
    setReloads((n) => n + 1);
  }, [loader]);

  const waveKey = `${trackId}|${waveformStemId}|${waveformStem?.path ?? ''}|${waveformStem?.fileName ?? ''}|${o.folder}|${performing}|${engineKey}|${reloads}`;
  useEffect(() => {
    const current = live.get().track;
    const pending = afterReload.current;
    afterReload.current = null;
    if (!current || live.get().performing || !engineHealthy(live)) return;
    // Before the outputs are first configured a load would only be thrown away by that configuration.
    if (live.get().desktop && live.get().engine.revision === 0) return;
    const stemId = live.get().caches.waveformStem[current.id] ?? null;
    void loader.ensureTrackWaveform(current, stemId).then((length) => {
      if (pending?.trackId === current.id) pending.then(length);
    });
    // The key names every reason to look again.
  }, [waveKey, loader, live]);

  // The open track as heard changed while its stems are loaded: the block under the playhead again.
  useEffect(() => {
    if (!track || performing) return;
    transport.restartPoll();
    if (!loader.holdsStemsOf(track.id)) return;
    const block = track.blocks[blockIndexAt(blockTimeline(track), transport.state.position)];
    void loader.applyBlockStems(track, block);
  }, [track, performing, loader, transport]);

  // Silencing other destinations changes what a block change sends: the poll starts over.
  const muteInactive = o.muteInactive ?? false;
  const firstMute = useRef(muteInactive);
  useEffect(() => {
    if (firstMute.current === muteInactive) return;
    firstMute.current = muteInactive;
    transport.restartPoll();
  }, [muteInactive, transport]);

  // Latched manual cues are let go when playback stops and when what they were latched under changes.
  const [latch] = useState(() => (o.manualCues ?? NO_MANUAL_CUES).createLatch());
  const releaseKey = `${state.playing}|${trackId}|${track?.presetControlMode ?? ''}|${performing}|${o.latchKey ?? ''}|${JSON.stringify(o.frame.project.presetDestinations)}`;
  useEffect(() => {
    transport.sendCueList(latch.releaseAll(), (error) => live.get().presetProblem(error));
  }, [releaseKey, latch, transport, live]);

  /** The track d places after or before the open one in the setlist. */
  const stepTrack = useCallback((d: -1 | 1) => {
    const { track: open, frame } = live.get();
    if (!open) return;
    const ids = frame.setlistTracks.map((x) => x.id);
    const next = ids[ids.indexOf(open.id) + d];
    if (next === undefined) return;
    transport.stopForTrackStep();
    frame.openTrack(next);
  }, [live, transport]);

  /** The block d places after or before the current one, selected with seek. */
  const stepBlock = useCallback((d: -1 | 1) => {
    const { track: open, frame } = live.get();
    if (!open) return;
    const i = open.blocks.findIndex((b) => b.id === frame.frame.blockId);
    const next = open.blocks[i + d];
    if (next) void transport.selectBlockWithSeek(next.id);
  }, [live, transport]);

  /** One controller action; `covered` when a view or dialog is over the editor. */
  const controllerAction = useCallback(
    (command: ControllerCommand, covered: boolean) => {
      const { track: open, frame, manualCues, presetProblem } = live.get();
      runControllerAction(command, {
        track: open,
        locked: open ? lockedIn(live, open.id) : false,
        covered: covered || live.get().performing,
        destinations: frame.project.presetDestinations,
        transport: {
          togglePlayback: transport.togglePlayback,
          stopEditor: () => void transport.stopEditor(),
          toggleMetronome: () => void transport.toggleMetronome(),
          stepTrack: (d) => stepTrack(d),
          stepBlock: (d) => stepBlock(d),
        },
        toggleLoop: (id) => frame.patchTrack(id, (tr) => ({ ...tr, loop: !tr.loop })),
        manual: manualCues ?? NO_MANUAL_CUES,
        latch,
        sendCues: (cues) => transport.sendCueList(cues, presetProblem),
        notice: (key) => presetProblem(new Error(tRef.get()(key))),
      });
    },
    [live, transport, latch, tRef, stepTrack, stepBlock],
  );

  /** Forgets the loaded track's files and the audio problem: the library changed. */
  const libraryChanged = useCallback(() => {
    loader.forget();
    setProblem(null);
  }, [loader]);

  /**
   * Makes `folder` the audio library: every stem takes its file there (copied
   * in when only its own path has it). The new places go into the document
   * as it is when the copies end; a failed copy changes nothing and rejects.
   */
  const setAudioFolder = useCallback(
    async (folder: string) => {
      if (folder === '') {
        live.get().onFolderChange('');
        return;
      }
      const job = beginWork(RU_ONLY.libraryPreparing);
      try {
        const { frame, files } = live.get();
        const relinks = await stemsIntoFolder(Object.values(frame.project.tracks), folder, files);
        live.get().frame.updateProject((project) => applyStemRelinks(project, relinks));
        live.get().onFolderChange(folder);
        libraryChanged();
      } finally {
        endWork(job);
      }
    },
    [live, libraryChanged],
  );

  const backingVolume = track?.backingVolume;
  useEffect(() => {
    if (!desktop || trackId === null || performing) return;
    void live.get().audio.setBackingVolume(typeof backingVolume === 'number' && Number.isFinite(backingVolume) ? Math.min(1.5, Math.max(0, backingVolume)) : 1);
  }, [desktop, trackId, backingVolume, performing, live]);

  // --- the mixer's operations ---

  
  const patchStem = useCallback(
    (stemId: string, change: StemChange) => {
      const { track: open, frame } = live.get();
      if (!open || lockedIn(live, open.id)) return;
      const stems = open.audioStems ?? [];
      if (!stems.some((s) => s.id === stemId)) return;
      frame.patchStemState(open.id, stemId, change);
      if (!loader.holdsStemsOf(open.id)) return;
      const next = stems.map((s) => (s.id === stemId ? { ...s, ...change } : s));
      const block = open.blocks[blockIndexAt(blockTimeline(open), transport.state.position)];
      const { outputs, audio } = live.get();
      if ('enabled' in change || 'solo' in change) void audio.setStems(engineStemStates(next, outputs, block));
      else if ('volume' in change || 'offsetMs' in change || 'outputId' in change) {
        void audio.setStem(engineStemState(next.find((s) => s.id === stemId)!, next, outputs, block));
      }
    },
    [loader, transport, live],
  );

  /** One stem's state as a block gives it, after a block mute changed under the playhead. */
  const applyBlockStem = useCallback(
    (open: Track, block: Block, stemId: string) => {
      const stems = open.audioStems ?? [];
      const target = stems.find((s) => s.id === stemId);
      if (!target || !loader.holdsStemsOf(open.id)) return;
      void live.get().audio.setStem(engineStemState(target, stems, live.get().outputs, block));
    },
    [loader, live],
  );

  const setBackingVolume = useCallback((volume: number) => {
    const { track: open, frame } = live.get();
    if (open) frame.patchTrack(open.id, { backingVolume: volume });
  }, [live]);

  const moveStem = useCallback((draggedId: string, targetId: string) => {
    const { track: open, frame } = live.get();
    if (!open || draggedId === targetId) return;
    frame.patchTrack(open.id, (tr) => {
      const stems = tr.audioStems ?? [];
      const from = stems.findIndex((s) => s.id === draggedId);
      const to = stems.findIndex((s) => s.id === targetId);
      if (from < 0 || to < 0) return tr;
      const moved = [...stems];
      const [item] = moved.splice(from, 1);
      moved.splice(to, 0, item);
      return withFirstAsAudio(tr, moved);
    });
  }, [live]);

  const chooseWaveformStem = useCallback((stemId: string) => {
    const open = live.get().track;
    if (open) live.get().caches.chooseWaveformStem(open.id, stemId);
  }, [live]);

  const stopAndUnload = useCallback(async () => {
    transport.resetEditorPlayback();
    await loader.unloadEngineTrack();
  }, [loader, transport]);

  const removeStem = useCallback(
    async (stemId: string) => {
      const open = live.get().track;
      const stem = open?.audioStems?.find((s) => s.id === stemId);
      if (!open || !stem || lockedIn(live, open.id)) return;
      const yes = await confirm({ title: tRef.get()('removeTrack'), name: stem.name, description: tRef.get()('confirmDelAudioTrack') });
      if (!yes || lockedIn(live, open.id)) return;
      await stopAndUnload();
      const { caches, frame } = live.get();
      caches.forgetPeaks(open.id, stemId);
      frame.patchTrack(open.id, (tr) => withoutStem(tr, stemId));
      if (caches.waveformStem[open.id] === stemId) {
        const first = (open.audioStems ?? []).find((s) => s.id !== stemId);
        if (first) caches.chooseWaveformStem(open.id, first.id);
      }
    },
    [confirm, stopAndUnload, live, tRef],
  );

  const removeAllAudio = useCallback(async () => {
    const open = live.get().track;
    if (!open || lockedIn(live, open.id)) return;
    const yes = await confirm({ title: tRef.get()('removeAudio'), name: open.title, description: tRef.get()('removeAudioWarning') });
    if (!yes || lockedIn(live, open.id)) return;
    browserFiles.delete(open.id);
    await stopAndUnload();
    live.get().caches.forgetPeaks(open.id);
    live.get().frame.patchTrack(open.id, withoutAudio);
  }, [confirm, stopAndUnload, live, tRef, browserFiles]);

  /**
   * A plain web page: the chosen file becomes the track's one stem, without
   * a path; the page keeps the file to draw its waveform.
   */
  const attachBrowserFile = useCallback(
    (file: File): boolean => {
      const { track: open, frame, caches, desktop: onDesktop } = live.get();
      if (onDesktop || !open || lockedIn(live, open.id)) return false;
      const now = (live.get().now ?? Date.now)();
      const made = newStem(now, baseName(file.name), live.get().defaultStemOutputId);
      browserFiles.set(open.id, file);
      caches.forgetPeaks(open.id);
      frame.patchTrack(open.id, (tr) => replaceStems(tr, [made]));
      caches.chooseWaveformStem(open.id, made.id);
      reloadTrack(open.id);
      return true;
    },
    [live, browserFiles, reloadTrack],
  );

  /** Answers how many stems were added. */
  const addStems = useCallback(
    async (replace: boolean): Promise<number> => {
      const first = live.get().track;
      if (!first || lockedIn(live, first.id)) return 0;
      if (!live.get().desktop) {
        // A plain web page has no file library: one chosen file replaces the stems.
        const file = await pickPageAudio();
        if (!file) return 0;
        return attachBrowserFile(file) ? 1 : 0;
      }
      const chosen = await live.get().files.pickAudio();
      if (!chosen || lockedIn(live, first.id)) return 0;
      const files = await takeChosenFiles(chosen, live.get().files, live.get().folder);
      if (!files.ok) {
        // Said where a relink says it: on the track's audio problem, which this choice now has.
        const { kind, reason } = files;
        const fileNames = (kind === 'missing' ? files.missing : chosen).map(baseName);
        setProblem((current) =>
          current && current.trackId === first.id && current.kind !== 'mix' ? { ...current, reason } : { trackId: first.id, title: first.title, fileNames, kind, reason },
        );
        return 0;
      }
      const paths = files.paths;
      if (lockedIn(live, first.id)) return 0;
      const now = (live.get().now ?? Date.now)();
      const taken = new Set((live.get().track?.audioStems ?? []).map((s) => s.id));
      const made: AudioStem[] = paths.map((path, i) => newStem(now, baseName(path), live.get().defaultStemOutputId, path, i, (id) => taken.has(id)));
      const { frame, caches } = live.get();
      frame.patchTrack(first.id, (tr) => (replace ? replaceStems(tr, made) : appendStems(tr, made)));
      if (replace) {
        caches.forgetPeaks(first.id);
        caches.chooseWaveformStem(first.id, made[0].id);
      } else {
        showToast(made.length === 1 ? tRef.get()('audioTrackAdded') : `${tRef.get()('audioTracksAdded')}: ${made.length}`);
      }
      reloadTrack(first.id, (length) => {
        if (replace && length !== null) showToast(made.length === 1 ? tRef.get()('audioTrackLoaded') : `${tRef.get()('audioTracksLoaded')}: ${made.length}`);
      });
      return made.length;
    },
    [live, tRef, reloadTrack, attachBrowserFile],
  );

  const relinkProblemFiles = useCallback(async () => {
    const p = problem;
    const { frame } = live.get();
    const target = p && Object.hasOwn(frame.project.tracks, p.trackId) ? frame.project.tracks[p.trackId] : undefined;
    if (!p || !target || lockedIn(live, target.id)) return;
    const chosen = await live.get().files.pickAudio();
    if (!chosen) return;
    const taken = await takeChosenFiles(chosen, live.get().files, live.get().folder);
    if (!taken.ok) {
      const { reason } = taken;
      setProblem((current) => (current && current.trackId === p.trackId && current.kind === p.kind ? { ...current, reason } : current));
      return;
    }
    if (lockedIn(live, target.id)) return;
    const matches = matchProblemFiles(p.fileNames, taken.paths);
    live.get().frame.patchTrack(target.id, (tr) => relinkStems(tr, matches));
    live.get().caches.forgetPeaks(target.id);
    setProblem(null);
    // The open track loads again and is measured; another one loads when it is opened.
    if (live.get().track?.id === target.id) reloadTrack(target.id);
    else loader.forget();
  }, [problem, loader, live, reloadTrack]);

  return useMemo(
    () => ({
      loader,
      transport,
      state,
      playhead,
      problem,
      setProblem,
      patchStem,
      applyBlockStem,
      setBackingVolume,
      moveStem,
      chooseWaveformStem,
      removeStem,
      removeAllAudio,
      addStems,
      attachBrowserFile,
      relinkProblemFiles,
      setAudioFolder,
      libraryChanged,
      controllerAction,
      stepTrack,
      stepBlock,
      waveformStemId,
      track,
    }),
    [
      loader,
      transport,
      state,
      playhead,
      problem,
      patchStem,
      applyBlockStem,
      setBackingVolume,
      moveStem,
      chooseWaveformStem,
      removeStem,
      removeAllAudio,
      addStems,
      attachBrowserFile,
      relinkProblemFiles,
      setAudioFolder,
      libraryChanged,
      controllerAction,
      stepTrack,
      stepBlock,
      waveformStemId,
      track,
    ],
  );
}

export type EditorAudio = ReturnType<typeof useEditorAudio>;

type TakenFiles = { ok: true; paths: string[] } | { ok: false; kind: 'missing'; missing: string[]; reason: string } | { ok: false; kind: 'unreadable'; reason: string };

/**
 * Chosen audio files as a track takes them: each one checked first, since the
 * file chooser answers a typed name whether or not a file has it, then
 * imported into the library folder when one is set. A choice with a file that
 * is not there, or an import that fails, gives nothing but the reason (the
 * import's own text), and nothing has changed.
 */
async function takeChosenFiles(chosen: readonly string[], files: AudioFiles, folder: string): Promise<TakenFiles> {
  const there = await Promise.all(chosen.map((c) => files.pathExists(c).catch(() => false)));
  const missing = chosen.filter((_, i) => !there[i]);
  if (missing.length > 0) {
    return { ok: false, kind: 'missing', missing, reason: `${missing.length === 1 ? RU_ONLY.audioChosenFileMissing : RU_ONLY.audioChosenFilesMissing}: ${missing.join(', ')}` };
  }
  if (folder === '') return { ok: true, paths: [...chosen] };
  try {
    return { ok: true, paths: await Promise.all(chosen.map((c) => files.copyToFolder(c, folder))) };
  } catch (error) {
    return { ok: false, kind: 'unreadable', reason: error instanceof Error ? error.message : String(error) };
  }
}

/** The page's hidden file input for one audio file; null when nothing was chosen. */
function pickPageAudio(): Promise<File | null> {
  return new Promise((resolve) => {
    const input = document.createElement('input');
    input.type = 'file';
    input.accept = 'audio/*';
    input.hidden = true;
    const done = (file: File | null) => {
      input.remove();
      resolve(file);
    };
    input.addEventListener('change', () => done(input.files?.[0] ?? null), { once: true });
    input.addEventListener('cancel', () => done(null), { once: true });
    document.body.append(input);
    input.click();
  });
}

function withFirstAsAudio(track: Track, stems: AudioStem[]): Track {
  return { ...appendStems({ ...track, audioStems: [] }, stems), hasBacking: track.hasBacking };
}

export function withoutStem(track: Track, stemId: string): Track {
  const stems = (track.audioStems ?? []).filter((s) => s.id !== stemId);
  const blocks = track.blocks.map((b) => ({ ...b, mutedStemIds: (b.mutedStemIds ?? []).filter((id) => id !== stemId) }));
  const next = withFirstAsAudio({ ...track, blocks }, stems);
  next.hasBacking = stems.length > 0;
  if (stems.length === 0) return barLayout(next);
  return next;
}

function barLayout(track: Track): Track {
  const { audioDurSec: _gone, audioName: _name, audioPath: _path, ...rest } = track;
  return { ...rest, blocks: track.blocks.map(({ startSec: _start, ...b }) => b) };
}

export function withoutAudio(track: Track): Track {
  const bare = barLayout({ ...track, audioStems: [], hasBacking: false });
  return { ...bare, blocks: bare.blocks.map((b) => ({ ...b, mutedStemIds: [] })) };
}

/**
 * Chosen paths matched to the problem's file names: the same name ignoring
 * case first; when exactly as many files were chosen as the problem lists,
 * the names left take the files left, in order. A chosen file goes to one
 * name at most: one matched by name is never also taken by position.
 */
export function matchProblemFiles(fileNames: readonly string[], chosen: readonly string[]): Map<string, string> {
  const names = [...new Set(fileNames.map((name) => name.toLowerCase()))];
  const free = [...chosen];
  const matches = new Map<string, string>();
  for (const name of names) {
    const at = free.findIndex((p) => baseName(p).toLowerCase() === name);
    if (at >= 0) matches.set(name, free.splice(at, 1)[0]);
  }
  if (chosen.length !== fileNames.length) return matches;
  for (const name of names) {
    if (!matches.has(name) && free.length > 0) matches.set(name, free.shift() as string);
  }
  return matches;
}

export function relinkStems(track: Track, matches: ReadonlyMap<string, string>): Track {
  const stems = (track.audioStems ?? []).map((s) => {
    const path = matches.get((s.fileName || '').toLowerCase());
    if (!path) return s;
    const fileName = baseName(path);
    return { ...s, path, fileName: isPlainFileName(fileName) ? fileName : s.fileName };
  });
  return withFirstAsAudio(track, stems);
}
