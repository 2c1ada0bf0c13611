// The audio command service: the one way screens reach the audio engine.
// Tolerant calls log a failure and give null, so a missed status or volume
// never breaks a screen; strict calls hand the engine's text to the caller,
// who must show it. Outside the desktop shell nothing is called at all.
import { invoke, isDesktopShell } from './bridge';
import type { CommandArgs, CommandName, CommandResult } from './commands';
import type {
  AudioRouteInput,
  AudioStemInput,
  AudioStemStateInput,
  EngineClock,
  EngineStatus,
  OutputDeviceInfo,
  PerformancePlanInput,
  SetlistSongInput,
} from './records/audio';
import type { QueueClock } from './nativeScheduledStart';

export type AudioCaller = <N extends CommandName>(name: N, args: CommandArgs<N>) => Promise<CommandResult<N> | null>;

export interface AudioServiceOptions {
  desktop: boolean;
  call: AudioCaller;
  /** Where tolerant failures are reported. */
  log?: (command: string, error: unknown) => void;
}

export interface StemState {
  id: string;
  enabled: boolean;
  volume: number;
  offsetMs?: number;
  outputId?: string;
}

export interface ConfigureOutputs {
  outputs: AudioRouteInput[];
  metroOutputId: string;
  outputMode: string;
  force?: boolean;
}

/** A practice loop in song seconds. */
export interface LoopRange {
  start: number;
  end: number;
}

export const DEFAULT_OUTPUT_ID = 'output-1';

export function createAudioService({ desktop, call, log = (command, error) => console.error(command, error) }: AudioServiceOptions) {
  async function strict<N extends CommandName>(name: N, args: CommandArgs<N>): Promise<CommandResult<N> | null> {
    if (!desktop) return null;
    return call(name, args);
  }

  async function tolerant<N extends CommandName>(name: N, args: CommandArgs<N>): Promise<CommandResult<N> | null> {
    if (!desktop) return null;
    try {
      return await call(name, args);
    } catch (error) {
      log(name, error);
      return null;
    }
  }

  // Taking the engine for something local ends any group binding first, so
  // the group cannot keep driving it; if that fails the local action still
  // goes ahead, because the musician asked for it.
  const unbindGroup = () => tolerant('native_group_unbind', {});

  // The setlist calls run one after another in call order; a failure is the
  // caller's and does not hold up the next call.
  let setlistChain: Promise<unknown> = Promise.resolve();
  function chained<T>(work: () => Promise<T>): Promise<T> {
    const run = setlistChain.then(work, work);
    setlistChain = run.catch(() => undefined);
    return run;
  }

  // A plan goes to the engine at once, whatever set call is on its way: a
  // mute or a loop is heard now, not when (or if) the engine answers a set.
  // A set replaces the engine's plan with its first song's when it lands, so
  // the newest plan of that song goes again the moment the set has landed,
  // when it was sent after the set was called, whatever plans of other songs
  // followed it; one sent before is in the set's own songs already. Sends are
  // counted, not plans: one plan sent twice is two sends.
  let sends = 0;
  // A plan of no song is kept too, under a key no set's song has.
  const newestOfSong = new Map<PerformancePlanInput['trackId'], { plan: PerformancePlanInput; send: number }>();
  // A load or an unload replaces what the engine holds, so a plan sent before
  // it is of a song the engine no longer has: none goes again after a set.
  const forgetPlans = () => newestOfSong.clear();
  const sendPlan = (plan: PerformancePlanInput) => {
    sends += 1;
    newestOfSong.set(plan.trackId, { plan, send: sends });
    return strict('audio_performance_plan', { plan });
  };
  const setlist = (songs: SetlistSongInput[]) => {
    const calledAfter = sends;
    return chained(async () => {
      const generation = await strict('audio_setlist', { songs });
      const newest = songs.length > 0 ? newestOfSong.get(songs[0].trackId) : undefined;
      if (newest && newest.send > calledAfter) {
        strict('audio_performance_plan', { plan: newest.plan }).catch((error) => log('audio_performance_plan', error));
      }
      return generation;
    });
  };

  // The generation a scheduled start will run under, until it is cancelled.
  let pendingStart: number | null = null;
  const clock = () => strict('audio_clock', {}) as Promise<EngineClock | null>;
  const cancelStart = async (generation: number) => {
    if (pendingStart === generation) pendingStart = null;
    return strict('audio_cancel_start', { generation });
  };

  return {
    async listOutputs(skipAsio = false): Promise<OutputDeviceInfo[]> {
      return (await tolerant('audio_list_output_info', { skipAsio })) ?? [];
    },
    /** Answers the engine sample rate now in force. */
    configureOutputs({ outputs, metroOutputId, outputMode, force = false }: ConfigureOutputs) {
      return strict('audio_init', { outputs, metroOutputId, outputMode, force });
    },
    prefetchStems: (paths: string[]) => strict('audio_prefetch_stems', { paths }),
    /** Answers the length of the loaded audio in seconds. */
    async loadStems(stems: AudioStemInput[]) {
      if (!desktop) return null;
      forgetPlans();
      await unbindGroup();
      return strict('audio_load_stems', { stems });
    },
    async clickOnly(duration: number) {
      if (!desktop) return null;
      forgetPlans();
      await unbindGroup();
      return tolerant('audio_click_only', { duration });
    },
    async unload() {
      if (!desktop) return null;
      forgetPlans();
      await unbindGroup();
      return tolerant('audio_unload', {});
    },
    play: () => tolerant('audio_play', {}),
    pause: () => tolerant('audio_pause', {}),
    seek: (seconds: number) => tolerant('audio_seek', { seconds }),
    setOffset: (ms: number) => tolerant('audio_set_offset', { ms }),
    status: () => tolerant('audio_status', {}) as Promise<EngineStatus | null>,
    metroEnabled: (on: boolean) => tolerant('metro_enabled', { on }),
    metroSet: (bpm: number, beats: number, phaseSeconds: number) => tolerant('metro_set', { bpm, beats, phaseSeconds }),
    metroSound: (sound: number) => tolerant('metro_sound', { sound }),
    /** A volume left out is sent as null, which leaves it as it is. */
    setVolumes: ({ backing, metro }: { backing?: number; metro?: number }) =>
      tolerant('audio_volumes', { backing: backing ?? null, metro: metro ?? null }),
    setBackingVolume: (volume: number) => tolerant('audio_backing_volume', { volume }),
    setPlaybackRate: (playbackRate: number) => tolerant('audio_set_playback_rate', { playbackRate }),
    async peaks(buckets: number, stemId?: string | null): Promise<(number | null)[]> {
      return (await tolerant('audio_peaks', { buckets, stemId: stemId ?? null })) ?? [];
    },
    setStem: ({ id, enabled, volume, offsetMs = 0, outputId = DEFAULT_OUTPUT_ID }: StemState) =>
      tolerant('audio_set_stem', { id, enabled, volume, offsetMs, outputId }),
    /** True when every stem took its state. */
    /** True when every stem took its state, false when the engine refused; null outside the shell, like every call. */
    async setStems(stems: AudioStemStateInput[]): Promise<boolean | null> {
      if (!desktop) return null;
      try {
        await strict('audio_set_stems', { stems });
        return true;
      } catch (error) {
        log('audio_set_stems', error);
        return false;
      }
    },
    performancePlan: (plan: PerformancePlanInput) => sendPlan(plan),
    /** Only the practice loop; without one the loop is removed. */
    loopOnlyPlan: (loop: LoopRange | null) =>
      sendPlan(loop ? { blocks: [], durationSeconds: loop.end, loopStartSeconds: loop.start } : { blocks: [] }),
    clock,
    /** The engine clock relative to the interface clock; null when `stillCurrent` turned false. */
    async queueClock(stillCurrent?: () => boolean): Promise<QueueClock | null> {
      if (!desktop) return null;
      const { nativeQueueClock } = await import('./nativeScheduledStart');
      return nativeQueueClock(clock, stillCurrent);
    },
    /**
     * Starts playing from `seconds` when the interface clock reaches
     * `target`. Answers whether the start still stands (false: it was
     * cancelled because the caller stopped wanting it).
     */
    async scheduleStart(target: number, seconds: number, stillCurrent?: () => boolean): Promise<boolean | null> {
      if (!desktop) return null;
      const { scheduleNativeStart } = await import('./nativeScheduledStart');
      return scheduleNativeStart(
        target,
        clock,
        async (deadlineMs, generation, outputLatencyMs) => {
          await strict('audio_play_at', { deadlineMs, generation, seconds, outputLatencyMs });
          pendingStart = generation + 1;
        },
        stillCurrent,
        cancelStart,
      );
    },
    /** Withdraws the last scheduled start, once; nothing to withdraw answers null at once. */
    async cancelScheduledStart() {
      if (pendingStart === null) return null;
      return cancelStart(pendingStart);
    },
    setlist,
    cancelSetlist: () =>
      chained(async () => {
        if (!desktop) return null;
        await unbindGroup();
        return strict('audio_cancel_setlist', {});
      }),
    claimManualPreset: (trackId: string, entryIndex: number) =>
      chained(() => strict('audio_claim_manual_preset', { trackId, entryIndex })),
  };
}

export type AudioService = ReturnType<typeof createAudioService>;

const bridgeCall: AudioCaller = (name, args) =>
  (invoke as (name: CommandName, args?: unknown) => Promise<unknown>)(name, args) as never;

export const audioService: AudioService = createAudioService({ desktop: isDesktopShell, call: bridgeCall });
