// A recording engine for the stage screen's tests: every call is written
// down in order, answers come from a small script, and any call can be held
// (it reaches the engine at once, its answer waits) to overtake the step that
// made it.
import type { PerformEngine } from '../perform/engine';
import type { EngineStatus, PerformancePlanInput, SetlistSongInput } from '../services/records/audio';

export interface EngineScript {
  /** Answers audio_status; the default is the engine standing still at 0. */
  status?: () => Partial<EngineStatus> | null;
  /** Answers audio_setlist (7 by default). */
  setlist?: (songs: SetlistSongInput[]) => Promise<number | null>;
  /** How long the engine takes to take a set, in ms. */
  setlistMs?: number;
  /** What audio_setlist answers when `setlist` is not given. */
  generation?: number | null;
  cancelSetlist?: () => Promise<null>;
  /** Answers audio_performance_plan; rejects as the engine refuses. */
  performancePlan?: (plan: PerformancePlanInput) => Promise<null>;
}

/** The offset of the engine's clock the group tests expect in the songs. */
export const ENGINE_OFFSET_MS = 5000;

export function recordingEngine(script: EngineScript = {}) {
  const calls: [string, ...unknown[]][] = [];
  const held = new Map<string, { go: () => void; fail: (error: unknown) => void } | null>();
  const gate = (name: string): Promise<void> => {
    if (!held.has(name) || held.get(name) !== null) return Promise.resolve();
    return new Promise<void>((go, fail) => held.set(name, { go, fail }));
  };
  const record =
    (name: string, answer: () => unknown = () => null) =>
    async (...args: unknown[]) => {
      calls.push([name, ...args]);
      await gate(name);
      return answer();
    };
  const engine = {
    play: record('play'),
    pause: record('pause'),
    seek: record('seek'),
    setOffset: record('setOffset'),
    async status() {
      calls.push(['status']);
      // A held status read is the one after a scheduled start: the poll reads on meanwhile.
      if (calls.some(([n]) => n === 'scheduleStart')) await gate('status');
      const reply = script.status ? script.status() : {};
      return reply === null ? null : ({ position: 0, playing: false, error: null, warning: null, end_remaining_ms: null, setlist_active: false, ...reply } as EngineStatus);
    },
    metroEnabled: record('metroEnabled'),
    metroSet: record('metroSet'),
    setVolumes: record('setVolumes'),
    setBackingVolume: record('setBackingVolume'),
    setPlaybackRate: record('setPlaybackRate'),
    async performancePlan(plan: unknown) {
      calls.push(['performancePlan', plan]);
      await gate('performancePlan');
      return script.performancePlan ? script.performancePlan(plan as PerformancePlanInput) : null;
    },
    async setlist(songs: SetlistSongInput[]) {
      calls.push(['setlist', songs]);
      await gate('setlist');
      if (script.setlist) return script.setlist(songs);
      if (script.setlistMs) await new Promise((resolve) => setTimeout(resolve, script.setlistMs));
      return script.generation === undefined ? 7 : script.generation;
    },
    async cancelSetlist() {
      calls.push(['cancelSetlist']);
      await gate('cancelSetlist');
      return script.cancelSetlist ? script.cancelSetlist() : null;
    },
    async scheduleStart(target: number, seconds: number, stillCurrent?: () => boolean) {
      calls.push(['scheduleStart', target, seconds]);
      await gate('scheduleStart');
      // As the playback client: a start its caller no longer wants once armed is withdrawn again.
      return stillCurrent ? stillCurrent() : true;
    },
    cancelScheduledStart: record('cancelScheduledStart'),
    queueClock: record('queueClock', () => ({ offsetMs: ENGINE_OFFSET_MS, outputLatencyMs: 12 })),
    groupBind: record('groupBind'),
  };
  const named = (name: string) => calls.filter(([n]) => n === name).map(([, ...args]) => args);
  return {
    engine: engine as unknown as PerformEngine,
    calls,
    named,
    clear: () => calls.splice(0),
    /** The next call of `name` waits for `release`. */
    hold: (name: string) => void held.set(name, null),
    /** Answers the held call of `name`, or refuses it with `error`. */
    release: (name: string, error?: unknown) => {
      const waiting = held.get(name);
      held.delete(name);
      if (error === undefined) waiting?.go();
      else waiting?.fail(error);
    },
  };
}
