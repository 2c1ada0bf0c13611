// The stage screen's transport: which track is current, where it stands,
// whether it plays, and how the engine is kept in step with that. It lives
// outside React so every asynchronous step can check, after each wait,
// whether the track, a seek or an engine reset has overtaken it; the screen
// renders its snapshot.
import { resolveStemOutput } from '../audio/stemRules';
import { type GroupAction, isObjectAction } from '../group/channel';
import { GroupQueueCompiler } from '../group/planBuilder';
import {
  type GroupQueuePlan,
  type TransportState,
  advanceAutomaticTransport,
  findLocalSongIndex,
  localIndexForNativeStatus,
  matchesEntryTiming,
  readyTargetOf,
} from '../group/queuePlan';
import { masterTransport, positionAt } from '../group/sessionClient';
import { buildGroupCatalog, buildGroupSetlistSongs, groupRateRefusal, groupSetlistReady, waitForSetlistStatus } from '../playback/groupPayloads';
import { isFiniteNumber } from '../model/guards';
import { blockTimeline, precountClickCount, type BlockTimeline } from '../model/timeline';
import type { Track } from '../model/types';
import { type CurrentPedalboard, type SetlistSongContext, buildPerformancePlan, buildSetlistSongs, refusedSongProgram, songOffsetMs } from '../playback/payloads';
import { unsendableProgramText } from '../playback/midiMessages';
import type { CompanionTarget } from '../presets/library';
import type { AudioStemInput, EngineStatus, PerformancePlanInput } from '../services/records/audio';
import { clampBackingVolume } from '../ui/MetroVolumeControl';
import { interfaceNow } from '../services/interfaceClock';
import type { AutomationContext, AutomationView, PerformAutomation } from './automation';
import { presetMode } from './stageAutomation';
import { type PracticeRange, cutPlanToRange } from './practice';
import type { StemChange } from '../model/modes';
import type { PerformEngine } from './engine';
import { GroupStartScheduler, type StillCurrent, screenTimers } from './groupStart';
import { type PerformSettings, blockTimesAt, breakSeconds, readPerformSettings, writePerformSettings } from './screenMath';
import { NATIVE_SETLIST_CURRENT } from './texts';
import { RU_ONLY } from '../i18n/russianTexts';
import type { PerformGroupSession, PerformViewProps } from './types';
import type { TextKey } from '../i18n';

const TICK_MS = 50;
const BREAK_TICK_MS = 100;
const END_TOLERANCE = 0.001;
const COUNT_IN_SLACK_MS = 30;
const PRECOUNT_WINDOW = 0.06;
// A prepared follower seeks again at the start only past this much drift.
const START_DRIFT = 0.02;
const STATUS_PAUSE_MS = 20;

export type AudioState = 'loading' | 'audio' | 'virtual';

/** A text under the timer: a dictionary text, then a literal tail. */
export interface StatusText {
  key?: TextKey;
  text?: string;
}

export interface BreakState {
  /** Wall-clock ms at which the next track starts. */
  until: number;
  nextTrackId: string;
}

export type Popover = 'settings' | 'mixer' | 'speed' | null;

/** The practice section as the screen's hook holds it. */
export interface SectionControl {
  activeRange: PracticeRange | null;
  range: PracticeRange | null;
  setEnabled(on: boolean): void;
}

const NO_SECTION: SectionControl = { activeRange: null, range: null, setEnabled() {} };

export const MIN_RATE = 0.5;
export const MAX_RATE = 1.25;

/** A rehearsal rate as stored: hundredths, within 50–125 %. */
export function rehearsalRate(rate: number): number {
  return Math.min(MAX_RATE, Math.max(MIN_RATE, Math.round(rate * 100) / 100));
}

export interface ViewState {
  index: number;
  position: number;
  playing: boolean;
  audio: AudioState;
  loading: boolean;
  autoAdvance: boolean;
  pause: BreakState | null;
  breakLeft: number;
  status: StatusText | null;
  countingIn: boolean;
  preparing: boolean;
  nativeActive: boolean;
  settings: PerformSettings;
  lampsShown: boolean;
  popover: Popover;
  scrub: number | null;
  /** The view refuses play while the engine is being reset. */
  resetting: boolean;
  /** A rehearsal speed change is being applied. */
  rateChanging: boolean;
}

export interface ControllerDeps {
  desktop: boolean;
  engine: PerformEngine;
  automation: PerformAutomation;
  /** The manual pedalboard's choice for the song on stage, handed to the native setlist. */
  currentPedalboard?: () => CurrentPedalboard | undefined;
  /** Wall-clock ms: the interface clock, which group starts are given on. */
  now?: () => number;
  /** A new group plan's identity. */
  createPlanId?: () => string;
  log?: (what: string, error: unknown) => void;
}

/** An error as the screen shows it whole: a command's text as it is, an own check as "Error: …". */
export function errorValueText(error: unknown): string {
  return String(error);
}

/** A command's text, or an own check's message. */
export function errorMessage(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

function blockGrid(track: Track, block: number) {
  const b = track.blocks[block];
  if (!b) return null;
  return { bpm: (b.bpm * b.sig[1]) / 4, beats: b.sig[0], denominator: b.sig[1] };
}

/** One empty list, so what follows the targets sees no change where there is none. */
const NO_TARGETS: CompanionTarget[] = [];

export function trackRate(track: Track | undefined): number {
  const rate = track?.playbackRate;
  return isFiniteNumber(rate) && rate > 0 ? rate : 1;
}

/** The track has audio of its own: backing on and at least one stem. Without it the engine plays the click alone. */
export function hasBackingAudio(track: Track): boolean {
  return track.hasBacking && (track.audioStems?.length ?? 0) > 0;
}

/**
 * The plan entry a local song plays: the group plan may order the songs its
 * own way and repeat them, so the n-th time a song stands in the set is the
 * n-th entry of that song in the plan; -1 when the plan has no such entry.
 */
export function planEntryOf(songs: readonly { id: string }[], plan: GroupQueuePlan, index: number): number {
  const id = songs[index]?.id;
  if (id === undefined) return -1;
  let wanted = 0;
  for (let i = 0; i <= index; i += 1) if (songs[i].id === id) wanted += 1;
  for (let e = 0; e < plan.entries.length; e += 1) {
    if (plan.entries[e].trackId === id) {
      wanted -= 1;
      if (wanted === 0) return e;
    }
  }
  return -1;
}

/** The output a stem plays on: its own when it still exists, else the first, else all. */
export function outputResolver(outputs: readonly { id: string }[]) {
  return (outputId: string | undefined) => {
    if (outputId === '*' || outputs.some((o) => o.id === outputId)) return outputId ?? outputs[0]?.id ?? '*';
    return outputs[0]?.id ?? '*';
  };
}

export class PerformController {
  props: PerformViewProps;
  state: ViewState;
  private readonly deps: Required<Pick<ControllerDeps, 'now' | 'log'>> & ControllerDeps;
  private listeners = new Set<() => void>();

  // Raised by every seek, track change and engine reset.
  private opGen = 0;
  // Raised by every track change: a newer load abandons an older one.
  private loadSeq = 0;
  private armGen = 0;
  private prepRevision = 0;
  private pollOutstanding = false;
  // The operation a seek in flight belongs to. It stops the poll only while
  // that operation is current: whatever overtook it (another seek, a track
  // change, an adoption, a reset) also ends its hold on the poll.
  private seekOperation: number | null = null;
  private trackEnding = false;
  private nativeStartArmed = false;
  private engineEndAt: number | null = null;
  private lastWarning: string | null = null;
  private heldTrackId: string | null = null;
  // The status reply that moved the view to another song, with that song's index here.
  private adoption: { reply: EngineStatus; index: number } | null = null;
  private loadWait: (() => void) | null = null;
  private countInTimer: ReturnType<typeof setTimeout> | undefined;
  private tickTimer: ReturnType<typeof setInterval> | undefined;
  private breakTimer: ReturnType<typeof setInterval> | undefined;
  private lastTickAt = 0;
  private metroSent: { index: number; bpm: number; beats: number; denominator: number } | null = null;
  private metroOn: boolean | null = null;
  private lastControllerId: string | null = null;
  private opened = false;
  private settling = false;
  private settleAgain = false;
  // Last inputs seen by the reactions that follow a change.
  private armKey: unknown[] = [];
  private planKey: unknown[] = [];
  private backingKey: unknown[] = [];
  private problemKey: unknown[] = [];
  private section: SectionControl = NO_SECTION;
  private rateChange = 0;

  // Group play. Raised by every new group action, disconnect, reset and track change by the user.
  private groupGen = 0;
  private groupTransport: TransportState | null = null;
  private lastGroupAction: GroupAction | null = null;
  // An action waiting until its track is loaded, and the track whose load finished.
  private pendingTransport: TransportState | null = null;
  private readyTrackId: string | null = null;
  // The master's user changed the track: re-announce with this playing state.
  private changedLocally = false;
  private replayPlaying: boolean | null = null;
  private announceSignature: string | null = null;
  private planError: string | null = null;
  private lastSetlistError: string | null = null;
  private lastAdvanceKey: string | null = null;
  // The generation `audio_setlist` answered for a group plan.
  private groupSetlistGeneration: number | null = null;
  private wasConnected = false;
  private registeredSession: PerformGroupSession | null = null;
  private readonly scheduler: GroupStartScheduler;
  private readonly compiler: GroupQueueCompiler;

  constructor(props: PerformViewProps, deps: ControllerDeps) {
    this.props = props;
    this.deps = { now: interfaceNow, log: (what, error) => console.error(what, error), ...deps };
    this.scheduler = new GroupStartScheduler({ now: () => this.deps.now(), ...screenTimers });
    this.compiler = new GroupQueueCompiler(deps.createPlanId ?? (() => crypto.randomUUID()));
    const start = props.tracks.findIndex((t) => t.id === props.startTrackId);
    this.state = {
      index: start >= 0 ? start : 0,
      position: 0,
      playing: false,
      audio: deps.desktop ? 'loading' : 'virtual',
      loading: false,
      autoAdvance: true,
      pause: null,
      breakLeft: 0,
      status: null,
      countingIn: false,
      preparing: false,
      nativeActive: false,
      settings: readPerformSettings(),
      lampsShown: true,
      popover: null,
      scrub: null,
      resetting: false,
      rateChanging: false,
    };
  }

  // ---- plumbing ----

  /**
   * A seek, a track change, an adoption or a reset begins: every step begun
   * before it is stale from here on, and a count-in it overtakes ends, which
   * gives the backing back.
   */
  private overtake(): number {
    if (this.state.countingIn) this.endCountIn();
    return ++this.opGen;
  }

  subscribe = (listener: () => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  snapshot = () => this.state;

  private set(patch: Partial<ViewState>) {
    const before = this.state;
    this.state = { ...before, ...patch };
    if (patch.playing !== undefined && patch.playing !== before.playing) this.followPlaying(patch.playing);
    for (const listener of this.listeners) listener();
    this.afterChange();
  }

  private get desktop() {
    return this.deps.desktop;
  }

  private get engine() {
    return this.deps.engine;
  }

  get track(): Track | undefined {
    return this.props.tracks[this.state.index];
  }

  get timeline(): BlockTimeline {
    const track = this.track;
    return track ? blockTimeline(track) : { starts: [], durs: [], total: 0 };
  }

  private get start0() {
    return this.timeline.starts[0] ?? 0;
  }

  get usable() {
    return !this.props.audioEngineError && !this.props.audioReconnecting;
  }

  private get groupConnected() {
    return this.props.groupSession?.status === 'connected';
  }

  /** A device that follows the group's main device: it neither starts, steps nor changes tracks. */
  get follower() {
    return this.groupConnected && !this.props.groupSession?.master;
  }

  /** The device that leads the group: its transport goes to the group, not to the engine. */
  get groupMaster() {
    return this.groupConnected && this.props.groupSession?.master === true;
  }

  /** A group plan that advances by itself is in force: the group, not the view, moves between songs. */
  private get groupAutoPlan() {
    return this.groupConnected && this.groupTransport?.queue?.autoAdvance === true;
  }

  /** A seek of the current operation has not been answered: a status read now would show the old place. */
  private get seekInFlight(): boolean {
    return this.seekOperation === this.opGen;
  }

  /** Moves with every seek, track change and engine reset: work started before it is stale. */
  get operation() {
    return this.opGen;
  }

  /**
   * The entry the engine checks a manual send against: while the native
   * setlist plays the group's plan, the plan's entry of the current song;
   * else the song's place in the set.
   */
  get entryIndex(): number {
    const plan = this.groupConnected ? this.groupTransport?.queue : undefined;
    if (!this.state.nativeActive || !plan || this.groupSetlistGeneration === null) return this.state.index;
    return planEntryOf(this.props.tracks, plan, this.state.index);
  }

  // The status text the manual board last put up.
  private boardText: string | null = null;

  /** The manual board's send failed (a text), or went out (null: its last failure goes). */
  boardProblem(problem: string | null) {
    if (problem !== null) {
      this.boardText = problem;
      this.set({ status: { text: problem } });
      return;
    }
    const shown = this.state.status;
    if (this.boardText !== null && shown && !shown.key && shown.text === this.boardText) this.set({ status: null });
    this.boardText = null;
  }

  /** The engine holds the current track. */
  get engineHeld() {
    return this.desktop && this.state.audio === 'audio' && this.heldTrackId === this.track?.id;
  }

  private context(track: Track): AutomationContext {
    return { data: this.props.data, track, engineHeld: this.engineHeld };
  }

  /** What the presets and cues follow. */
  automationView(): AutomationView {
    const s = this.state;
    const status = this.props.quorrelStatus;
    return {
      data: this.props.data,
      track: this.track,
      desktop: this.desktop,
      engineHeld: this.engineHeld,
      loading: s.loading,
      playing: s.playing,
      countingIn: s.countingIn,
      inBreak: s.pause !== null,
      position: s.position,
      nativeSetlist: s.nativeActive,
      nativeMayTakeOver: this.nativeCanTakeOver(),
      section: this.activeRange,
      targets: this.targets(),
      companionEnabled: this.props.quorrelEnabled,
      audioReady: status?.audioReady === true,
      muteInactive: this.props.muteInactivePresetDestinations,
      recoveryToken: this.props.quorrelRecoveryToken,
      prepRevision: this.prepRevision,
      controllerConnectionKey: this.props.controllerConnectionKey,
    };
  }

  private targets(): CompanionTarget[] {
    return this.props.quorrelEnabled ? ((this.props.quorrelStatus?.targets as CompanionTarget[] | undefined) ?? NO_TARGETS) : NO_TARGETS;
  }

  private showError(error: unknown) {
    this.set({ status: { text: errorMessage(error) } });
  }

  // ---- lifetime ----

  open() {
    if (this.opened) return;
    this.opened = true;
    this.lastTickAt = this.deps.now();
    this.tickTimer = setInterval(() => this.tick(), TICK_MS);
    this.breakTimer = setInterval(() => this.breakTick(), BREAK_TICK_MS);
    this.deps.automation.open({
      view: () => this.automationView(),
      report: (text) => this.set({ status: text }),
      controllerContext: (ids) => this.props.onControllerContextChange(ids),
    });
    this.afterChange();
    void this.loadTrack();
    this.syncGroupRegistration();
  }

  close() {
    if (!this.opened) return;
    this.deps.automation.close();
    this.opened = false;
    clearInterval(this.tickTimer);
    clearInterval(this.breakTimer);
    clearTimeout(this.countInTimer);
    this.loadSeq++;
    this.armGen++;
    this.opGen++;
    this.releaseLoadWait();
    this.groupGen++;
    this.scheduler.cancel();
    this.groupTransport = null;
    this.pendingTransport = null;
    const session = this.registeredSession;
    this.registeredSession = null;
    if (this.desktop) this.engine.cancelSetlist().catch((error) => this.deps.log('audio_cancel_setlist', error));
    session?.setReady?.(false, null);
    session?.registerGroupPlayback?.(null);
    if (!this.desktop) return;
    void this.engine.pause();
    void this.engine.metroEnabled(false);
    void this.engine.setVolumes({ backing: 1 });
  }

  /** The section the engine loops now, or none. */
  get activeRange(): PracticeRange | null {
    return this.section.activeRange;
  }

  /** New properties from the workspace, and the practice section of the screen. */
  update(next: PerformViewProps, section: SectionControl = NO_SECTION) {
    const prev = this.props;
    this.props = next;
    this.section = section;
    if (!this.opened) return;
    const resetByRevision = next.audioOutputRevision !== prev.audioOutputRevision;
    const connectionChanged = next.audioReconnecting !== prev.audioReconnecting || next.audioEngineError !== prev.audioEngineError;
    if (resetByRevision || (connectionChanged && (next.audioReconnecting || next.audioEngineError))) this.resetEngineState();
    this.syncGroupRegistration();
    if (next.controllerCommand && next.controllerCommand.id !== this.lastControllerId) {
      this.lastControllerId = next.controllerCommand.id;
      this.controllerAction(next.controllerCommand.action, next.controllerCommand.trigger);
    }
    // A track that disappeared from the list: stay in range.
    if (this.state.index >= next.tracks.length && next.tracks.length > 0) {
      this.moveTo(next.tracks.length - 1);
      return;
    }
    this.afterChange();
  }

  // ---- reactions to a change ----

  private afterChange() {
    if (!this.opened) return;
    if (this.settling) {
      this.settleAgain = true;
      return;
    }
    this.settling = true;
    try {
      do {
        this.settleAgain = false;
        this.settle();
      } while (this.settleAgain);
    } finally {
      this.settling = false;
    }
  }

  private settle() {
    const track = this.track;
    const s = this.state;
    if (s.resetting && this.usable) this.state = { ...this.state, resetting: false };
    this.syncMetronome();
    const changed = (old: unknown[], now: unknown[]) => old.length !== now.length || old.some((v, i) => v !== now[i]);

    // Backing volume follows the track.
    const backing = [s.index, track?.backingVolume];
    if (changed(this.backingKey, backing)) {
      this.backingKey = backing;
      if (this.desktop && track) void this.engine.setBackingVolume(clampBackingVolume(track.backingVolume));
    }

    // A track whose audio went missing stops playing.
    const problem = !!track && hasBackingAudio(track) && this.props.audioProblemTrackId === track.id;
    const problemKey = [track?.id, problem];
    if (changed(this.problemKey, problemKey)) {
      this.problemKey = problemKey;
      if (problem && this.state.playing) this.set({ playing: false });
    }

    // The plan follows the track's blocks, stems and loop.
    const range = this.activeRange;
    const planKey = [track, this.props.audioOutputs, s.loading, this.props.groupSession?.status, this.prepRevision, range?.start, range?.end];
    if (changed(this.planKey, planKey)) {
      this.planKey = planKey;
      if (!s.nativeActive && track && this.engineHeld) {
        this.sendPerformancePlan(track)
          .then(() => {
            const now = this.activeRange;
            if (now && this.track === track && (this.state.position < now.start || this.state.position >= now.end)) this.seekTo(now.start);
          })
          .catch((error) => this.set({ status: { text: errorMessage(error) } }));
      }
    }

    const status = this.props.quorrelStatus;
    const armKey = [
      this.props.tracks,
      this.props.audioOutputs,
      this.props.data.presets,
      this.props.data.presetDestinations,
      this.props.data.pedalboardBanks,
      this.props.data.pedalboardMode,
      this.props.quorrelEnabled,
      status?.targets,
      status?.audioReady,
      this.props.quorrelRecoveryToken,
      this.props.preloadPedalboardBanks,
      this.props.muteInactivePresetDestinations,
      this.prepRevision,
      this.props.audioReconnecting,
      this.props.audioEngineError,
      this.props.audioOutputRevision,
      s.loading,
      s.autoAdvance,
      this.props.groupSession?.status,
      range?.start,
      range?.end,
    ];
    if (changed(this.armKey, armKey)) {
      this.armKey = armKey;
      void this.armNativeSetlist();
    }
    this.followGroup();
    this.deps.automation.changed();
  }

  private syncMetronome() {
    if (!this.desktop || this.state.countingIn) return;
    const s = this.state;
    const track = this.track;
    if (!s.settings.metronome || (s.pause && !this.nativeStartArmed) || s.loading || s.audio === 'loading' || !track) {
      this.metroEnabled(false);
      return;
    }
    const block = blockTimesAt(track.blocks, this.timeline, s.position).index;
    const grid = blockGrid(track, block);
    if (!grid) return;
    const sent = this.metroSent;
    const same = sent && sent.index === s.index && sent.bpm === track.blocks[block].bpm && sent.beats === grid.beats && sent.denominator === grid.denominator;
    if (!same && !this.engineHeld) {
      this.metroSent = { index: s.index, bpm: track.blocks[block].bpm, beats: grid.beats, denominator: grid.denominator };
      void this.engine.metroSet(grid.bpm, grid.beats, this.timeline.starts[block] ?? 0);
    }
    this.metroEnabled(true);
  }

  private metroEnabled(on: boolean, force = false) {
    if (!this.desktop) return;
    if (!force && this.metroOn === on) return;
    this.metroOn = on;
    void this.engine.metroEnabled(on);
  }

  private metroSetBlock0(track: Track) {
    const grid = blockGrid(track, 0);
    if (!grid) return;
    this.metroSent = { index: this.state.index, bpm: track.blocks[0].bpm, beats: grid.beats, denominator: grid.denominator };
    void this.engine.metroSet(grid.bpm, grid.beats, this.start0);
  }

  // ---- following the playing flag ----

  private followPlaying(on: boolean) {
    if (!this.desktop || !this.engineHeld) return;
    if (on) {
      if (!this.usable || this.state.resetting || this.state.loading || this.loadWait) return;
      const plainStart = !this.nativeStartArmed;
      const nativeRuns = this.state.nativeActive && !this.groupAutoPlan && !this.state.pause;
      if (plainStart || nativeRuns) void this.engine.play();
    } else if (!(this.nativeStartArmed && this.groupTransport?.playing)) {
      void this.engine.pause();
    }
  }

  // ---- the performance plan ----

  /** The plan of the track as the engine should play it now. */
  planFor(track: Track): PerformancePlanInput {
    const keepLoop = !this.groupConnected;
    const shown: Track = keepLoop ? track : { ...track, loop: false };
    const plan = buildPerformancePlan(shown, {}, (outputId) => resolveStemOutput({ outputId }, this.props.audioOutputs));
    return cutPlanToRange(plan, this.activeRange);
  }

  /** Sends the plan, only while the engine holds this very track. */
  async sendPerformancePlan(track: Track): Promise<void> {
    if (!this.desktop || this.heldTrackId !== track.id || this.state.audio !== 'audio') return;
    await this.engine.performancePlan(this.planFor(track));
  }

  // ---- loading a track ----

  private openLoadWait(): Promise<void> {
    this.releaseLoadWait();
    return new Promise<void>((resolve) => {
      this.loadWait = resolve;
    });
  }

  private releaseLoadWait() {
    const release = this.loadWait;
    this.loadWait = null;
    release?.();
  }

  private nativeCanTakeOver() {
    return this.desktop && this.state.autoAdvance && !this.groupConnected && !this.activeRange;
  }

  private async loadTrack() {
    const track = this.track;
    if (!track) return;
    const seq = ++this.loadSeq;
    const stale = () => seq !== this.loadSeq || !this.opened;
    const index = this.state.index;
    const snap = this.adoption;
    this.adoption = null;
    if (snap && this.state.nativeActive && snap.index === index && snap.reply.track_id === track.id) {
      // The native player already plays this song: only take it over.
      this.heldTrackId = track.id;
      this.readyTrackId = track.id;
      this.nativeStartArmed = true;
      this.deps.automation.resetSender();
      this.overtake();
      this.metroSent = null;
      const popover = this.state.popover === 'settings' ? 'settings' : null;
      this.set({ audio: 'audio', position: snap.reply.position, loading: false, popover });
      this.deps.automation.markFired(this.context(track), snap.reply.position);
      return;
    }

    this.overtake();
    this.trackEnding = false;
    this.groupTrackChange();
    this.engineEndAt = null;
    this.nativeStartArmed = false;
    this.heldTrackId = null;
    this.metroSent = null;
    this.deps.automation.resetSender();
    const start0 = this.start0;
    // A text given while moving here (the pause between tracks) outlives the clearing.
    const status = this.pendingStatus;
    this.pendingStatus = null;
    const popover = this.state.popover === 'settings' ? 'settings' : null;
    this.set({ audio: this.desktop ? 'loading' : 'virtual', scrub: null, position: start0, status, rateChanging: false, popover });
    this.deps.automation.trackLoaded(this.context(track), start0);

    if (!this.desktop) {
      if (this.state.playing && !this.state.pause) this.deps.automation.playStarted(this.context(track));
      this.groupTrackReady(track);
      return;
    }

    await this.engine.pause();
    if (stale()) return;
    this.set({ loading: true });
    try {
      await this.engine.cancelSetlist();
    } catch (error) {
      // The track still loads; the musician sees why the set may not advance.
      this.set({ status: { text: errorMessage(error) } });
    }
    if (stale()) return;
    let seconds: number | null;
    try {
      seconds = await this.props.loadTrackAudio(track);
    } catch (error) {
      this.deps.log('loadTrackAudio', error);
      seconds = null;
    }
    if (stale()) return;
    if (seconds === null) {
      const pause = this.state.pause;
      this.set({
        audio: 'virtual',
        loading: false,
        pause: pause && pause.nextTrackId === track.id && pause.until <= this.deps.now() ? null : pause,
      });
      this.groupTrackReady(track);
      return;
    }
    this.heldTrackId = track.id;
    this.set({ audio: 'audio' });
    await this.engine.setOffset(songOffsetMs(track));
    if (stale()) return;
    try {
      await this.sendPerformancePlan(track);
    } catch (error) {
      this.set({ status: { text: errorMessage(error) } });
    }
    if (stale()) return;
    await this.engine.seek(start0);
    if (stale()) return;
    if (this.state.settings.metronome) {
      this.metroSetBlock0(track);
      this.metroEnabled(true, true);
    } else this.metroEnabled(false, true);

    const native = this.nativeCanTakeOver();
    const wait = native ? this.openLoadWait() : null;
    this.prepRevision++;
    this.set({ loading: false });
    const mode = track.presetControlMode ?? 'automatic';
    if (wait) await wait;
    else if (mode === 'automatic') await this.deps.automation.armTrack(this.context(track));
    if (stale()) return;
    if (mode === 'midi-script' && !this.state.nativeActive) await this.deps.automation.armMidiTimeline(this.context(track));
    if (stale()) return;
    await this.trackReady(track, seq);
  }

  private pendingStatus: StatusText | null = null;

  private async trackReady(track: Track, seq: number) {
    const pause = this.state.pause;
    const start0 = this.start0;
    if (this.groupTrackReady(track)) {
      // The group's transport decides when and where this track plays.
    } else if (this.state.playing && this.usable && pause && pause.nextTrackId === track.id) {
      if (this.state.settings.metronome) this.metroEnabled(true, true);
      this.set({ position: start0 });
      try {
        const armed = await this.engine.scheduleStart(pause.until, start0, () => seq === this.loadSeq && this.state.pause === pause);
        if (seq === this.loadSeq) this.nativeStartArmed = armed === true;
      } catch (error) {
        if (seq === this.loadSeq) this.set({ playing: false, status: { text: errorMessage(error) } });
      }
    } else if (this.state.playing && this.usable && !this.groupConnected) {
      void this.engine.play();
    }
    const next = this.props.tracks[this.state.index + 1];
    if (next && seq === this.loadSeq) {
      this.props.prefetchTrackAudio(next, () => seq === this.loadSeq).catch((error) => this.deps.log('prefetchTrackAudio', error));
    }
  }

  private moveTo(index: number) {
    // The load takes over (or adopts) the song before anything reacts to the move.
    this.state = { ...this.state, index };
    void this.loadTrack();
    this.set({});
  }

  // ---- following the engine ----

  private tick() {
    const now = this.deps.now();
    const dt = Math.max(0, (now - this.lastTickAt) / 1000);
    this.lastTickAt = now;
    const track = this.track;
    if (!track) return;
    if (this.engineHeld && !this.pollOutstanding && !this.seekInFlight) void this.poll();
    const s = this.state;
    if (s.playing && !s.pause && !this.engineHeld && s.audio === 'virtual' && !s.countingIn) {
      let position = s.position + dt * trackRate(track);
      const range = this.activeRange;
      if (range && position >= range.end) {
        position = range.start + ((position - range.end) % (range.end - range.start));
        this.set({ position });
        this.deps.automation.loopWrapped(this.context(track), range.start, position);
      } else this.set({ position });
    }
    if (!this.desktop) this.checkGroupAdvance();
    this.checkTrackEnd();
  }

  private checkTrackEnd() {
    const s = this.state;
    const track = this.track;
    if (!track || s.nativeActive || !s.playing || this.groupAutoPlan) return;
    if (s.position < this.timeline.total - END_TOLERANCE) return;
    if (this.engineHeld && ((track.loop && !this.groupConnected) || this.activeRange || this.engineEndAt === null)) return;
    void this.handleTrackEnd();
  }

  private async poll() {
    const gen = this.opGen;
    this.pollOutstanding = true;
    let reply: EngineStatus | null;
    try {
      reply = await this.engine.status();
    } finally {
      this.pollOutstanding = false;
    }
    if (!reply || gen !== this.opGen || !this.opened) return;
    if (reply.error) {
      if (!this.state.resetting) this.resetEngineState();
      this.set({ status: { text: reply.error } });
      return;
    }
    const preparingKey: StatusText = { key: 'performPreparingPedalboard' };
    const preparing = reply.pedalboard_preparing === true;
    const showsPreparing = this.state.status?.key === 'performPreparingPedalboard';
    if (preparing && !this.state.playing) this.set({ preparing, status: preparingKey });
    else if (showsPreparing) this.set({ preparing, status: null });
    else if (preparing !== this.state.preparing) this.set({ preparing });

    if (this.state.nativeActive && this.followNative(reply) !== 'go') return;
    if (gen !== this.opGen) return;

    this.engineEndAt = isFiniteNumber(reply.end_remaining_ms) ? this.deps.now() + reply.end_remaining_ms : null;
    const patch: Partial<ViewState> = { position: reply.position };
    if (this.nativeStartArmed && reply.playing && !this.state.playing) patch.playing = true;
    this.set(patch);
    const warning = reply.warning ?? null;
    if (warning !== this.lastWarning) {
      const old = this.lastWarning;
      this.lastWarning = warning;
      if (warning) this.set({ status: { text: warning } });
      else if (old && this.state.status?.text === old && !this.state.status.key) this.set({ status: null });
    }
    this.checkTrackEnd();
  }

  /**
   * Follows the native setlist player: 'moved' when the view moved to
   * another song, 'skip' when this reply is not about the group's set yet
   * (its position is not taken), 'go' otherwise.
   */
  private followNative(reply: EngineStatus): 'moved' | 'skip' | 'go' {
    const tracks = this.props.tracks;
    const plan = this.groupConnected ? (this.groupTransport?.queue ?? null) : null;
    let index: number | null | undefined;
    if (plan) {
      const generation = this.groupSetlistGeneration;
      index = generation === null ? -1 : localIndexForNativeStatus(tracks, plan, reply, generation);
      if (index < 0 && !reply.setlist_error) return 'skip';
    } else index = reply.setlist_index;
    let moved = false;
    if (reply.setlist_active && index !== null && index !== undefined && index >= 0 && tracks[index]?.id === reply.track_id) {
      const wait = reply.transition_wait_ms;
      if (isFiniteNumber(wait) && wait > 0) {
        this.set({ pause: { until: this.deps.now() + wait, nextTrackId: reply.track_id ?? '' }, breakLeft: wait / 1000 });
      } else if (this.state.pause) this.set({ pause: null, breakLeft: 0 });
      if (index !== this.state.index) {
        this.adoption = { reply, index };
        this.nativeStartArmed = true;
        this.moveTo(index);
        moved = true;
      }
    }
    const error = reply.setlist_error ?? null;
    if (error) this.set({ status: { text: error } });
    if (this.groupConnected && error && error !== this.lastSetlistError) this.props.groupSession?.setReady?.(false, null);
    this.lastSetlistError = error;
    const last = plan ? plan.autoAdvance !== true || reply.setlist_index === plan.entries.length - 1 : index === tracks.length - 1;
    if (!reply.playing && (error || (isFiniteNumber(reply.end_remaining_ms) && last)) && this.state.playing) {
      this.set({ playing: false });
    }
    return moved ? 'moved' : 'go';
  }

  // ---- the end of a track and the break ----

  async handleTrackEnd() {
    const s = this.state;
    if (this.trackEnding || s.countingIn || s.pause || !this.usable || s.resetting) return;
    const track = this.track;
    if (!track) return;
    if (this.follower) {
      this.stopLocalPlayback();
      return;
    }
    this.trackEnding = true;
    const gen = this.opGen;
    const tl = this.timeline;
    const next = this.props.tracks[s.index + 1];
    try {
      if (track.loop) {
        this.set({ position: this.start0, status: null });
        this.deps.automation.markFired(this.context(track), this.start0 - 0.002);
        this.deps.automation.playStarted(this.context(track));
        if (this.engineHeld) {
          await this.sendPerformancePlan(track).catch((error) => this.showError(error));
          if (gen !== this.opGen) return;
          await this.engine.seek(this.start0);
          if (gen !== this.opGen) return;
          await this.engine.play();
        }
        if (this.state.settings.metronome && this.desktop) {
          this.metroSetBlock0(track);
          this.metroEnabled(true, true);
        }
        if (this.groupMaster) this.announceTransport(this.start0, this.state.playing, trackRate(track));
        this.trackEnding = false;
        return;
      }
      if (next && s.autoAdvance && !this.activeRange) {
        const seconds = breakSeconds(track);
        if (seconds > 0) {
          const until = (this.engineEndAt ?? this.deps.now()) + seconds * 1000;
          this.set({ pause: { until, nextTrackId: next.id }, breakLeft: seconds, position: tl.total });
          if (this.desktop) {
            await this.engine.pause();
            this.metroEnabled(false);
          }
          if (gen !== this.opGen) return;
        }
        this.moveTo(s.index + 1);
        return;
      }
      if (next) {
        this.set({ playing: false });
        if (this.desktop) void this.engine.pause();
        this.pendingStatus = { key: 'trackPause' };
        this.moveTo(s.index + 1);
        return;
      }
      this.set({ playing: false, position: tl.total, status: { key: 'endReached' } });
      if (this.desktop) void this.engine.pause();
    } finally {
      if (gen !== this.opGen || this.state.index !== s.index) this.trackEnding = false;
    }
  }

  private breakTick() {
    const pause = this.state.pause;
    if (!pause || this.state.nativeActive) return;
    const left = Math.max(0, (pause.until - this.deps.now()) / 1000);
    if (left !== this.state.breakLeft) this.set({ breakLeft: left });
    if (left > 0) return;
    const ready = !this.desktop || this.state.audio === 'virtual' || (this.engineHeld && this.nativeStartArmed);
    if (!ready) return;
    this.set({ pause: null, breakLeft: 0, status: null });
    if (this.desktop && this.state.playing && this.engineHeld && !this.nativeStartArmed) void this.engine.play();
    const track = this.track;
    if (track) this.deps.automation.playStarted(this.context(track));
  }

  // ---- transport ----

  togglePlay = () => {
    if (this.follower && !this.state.playing) return;
    const group = this.props.groupSession;
    if (!this.state.playing && group?.status === 'connecting') {
      this.set({ status: group.problem ? { text: group.problem } : { text: RU_ONLY.groupReconnecting } });
      return;
    }
    if (!this.usable || this.state.resetting) return;
    const track = this.track;
    if (this.groupMaster && track) {
      const s = this.state;
      const at = s.position >= this.timeline.total - END_TOLERANCE ? this.start0 : s.position;
      if (this.announceTransport(at, !s.playing, trackRate(track))) return;
    }
    this.startPlayback();
  };

  startPlayback = () => {
    if (!this.usable || this.state.resetting) return;
    const track = this.track;
    if (!track) return;
    this.nativeStartArmed = false;
    if (hasBackingAudio(track) && this.props.audioProblemTrackId === track.id) {
      const names = (track.audioStems ?? []).map((s) => s.fileName).join(', ');
      this.set({ playing: false, status: { key: 'audioFolder', text: `: ${names}` } });
      return;
    }
    if (this.state.pause) {
      this.set({ pause: null, breakLeft: 0, status: null, playing: true });
      this.deps.automation.playStarted(this.context(track));
      if (this.engineHeld) void this.engine.play();
      return;
    }
    this.trackEnding = false;
    this.set({ status: null });
    if (this.state.playing) {
      if (this.state.countingIn) this.endCountIn();
      this.set({ playing: false });
      return;
    }
    if (this.state.position >= this.timeline.total - END_TOLERANCE) this.seekLocal(this.start0);
    if (this.desktop && track.precount && Math.abs(this.state.position - this.start0) < PRECOUNT_WINDOW) {
      this.startCountIn(this.start0);
      return;
    }
    this.deps.automation.playStarted(this.context(track));
    this.set({ playing: true });
  };

  stopLocalPlayback = () => {
    this.nativeStartArmed = false;
    if (this.state.countingIn) this.endCountIn();
    this.set({ playing: false });
    if (this.desktop) void this.engine.pause();
  };

  stopTransport = () => {
    if (this.groupMaster) {
      this.announceTransport(this.start0, false, trackRate(this.track));
      return;
    }
    if (this.state.countingIn) this.endCountIn();
    this.trackEnding = false;
    this.set({ pause: null, breakLeft: 0, playing: false, status: null });
    if (this.desktop) {
      void this.engine.setVolumes({ backing: 1 });
      void this.engine.pause();
    }
    this.seekLocal(this.start0);
  };

  seekLocal = (seconds: number) => {
    const track = this.track;
    const range = this.activeRange;
    // Seeking away from the section ends its loop; the points stay.
    if (range && (seconds < range.start || seconds >= range.end)) {
      this.section.setEnabled(false);
      this.section = { ...this.section, activeRange: null };
    }
    const gen = this.overtake();
    this.trackEnding = false;
    this.set({ position: seconds, status: null });
    if (track) this.deps.automation.positionMoved(this.context(track), seconds);
    if (this.engineHeld) {
      this.seekOperation = gen;
      void this.engine.seek(seconds).finally(() => {
        if (this.seekOperation === gen) this.seekOperation = null;
      });
    }
  };

  seekTo = (seconds: number) => {
    const total = this.timeline.total;
    const s = Math.min(total, Math.max(0, Number.isFinite(seconds) ? seconds : 0));
    this.set({ scrub: null });
    if (this.groupMaster) this.announceTransport(s, this.state.playing, trackRate(this.track));
    else this.seekLocal(s);
  };

  setScrub = (scrub: number | null) => this.set({ scrub });

  changeTrack = (delta: number) => {
    const index = this.state.index + delta;
    if (this.follower || index < 0 || index >= this.props.tracks.length) return;
    // The musician's own move: a group action or adoption still on its way must not move the view back.
    this.groupGen++;
    if (this.groupConnected) {
      this.replayPlaying = this.state.playing || this.state.pause !== null;
      this.changedLocally = true;
      this.scheduler.cancel();
      this.pendingTransport = null;
      this.stopLocalPlayback();
    }
    if (this.state.nativeActive) this.stopNativeSetlist();
    this.trackEnding = false;
    this.set({ pause: null, breakLeft: 0, status: null });
    this.moveTo(index);
  };

  jumpBlock = (delta: number) => {
    const track = this.track;
    if (!track) return;
    const current = blockTimesAt(track.blocks, this.timeline, this.state.position).index;
    const target = current + delta;
    if (target < 0 || target >= track.blocks.length) return;
    const start = this.timeline.starts[target] ?? 0;
    if (this.groupMaster) this.announceTransport(start, this.state.playing, trackRate(track));
    else this.seekLocal(start);
  };

  jumpToStart = (blockOnly: boolean) => {
    const s = this.state;
    if (s.loading || s.countingIn || s.pause || this.follower) return;
    const track = this.track;
    if (!track) return;
    if (!blockOnly) {
      this.seekTo(0);
      return;
    }
    const block = blockTimesAt(track.blocks, this.timeline, s.position).index;
    this.seekTo(this.timeline.starts[block] ?? 0);
  };

  startCountIn = (position: number) => {
    const track = this.track;
    if (!track) return;
    const block = track.blocks[0];
    const bpm = block?.bpm ?? 120;
    const beats = Math.max(1, block?.sig[0] ?? 4);
    const ms = ((precountClickCount(track) * 60) / Math.max(1, bpm)) * (1000 / trackRate(track));
    this.deps.automation.playStarted(this.context(track));
    const gen = this.opGen;
    this.set({ countingIn: true });
    if (this.desktop) {
      void this.engine.setVolumes({ backing: 0 });
      if (this.engineHeld) void this.engine.seek(position);
    }
    this.set({ position });
    if (this.desktop) {
      void this.engine.metroSet(bpm, beats, position);
      this.metroEnabled(true, true);
    }
    this.set({ playing: true });
    clearTimeout(this.countInTimer);
    this.countInTimer = setTimeout(() => {
      this.countInTimer = undefined;
      if (!this.state.countingIn || gen !== this.opGen) return;
      if (this.engineHeld) void this.engine.seek(position);
      this.set({ position });
      if (this.desktop) {
        void this.engine.setVolumes({ backing: 1 });
        this.metroSent = null;
        this.metroEnabled(this.state.settings.metronome, true);
      }
      this.set({ countingIn: false });
      this.deps.automation.markFired(this.context(track), position - 0.002);
    }, ms + COUNT_IN_SLACK_MS);
  };

  endCountIn = () => {
    clearTimeout(this.countInTimer);
    this.countInTimer = undefined;
    this.state = { ...this.state, countingIn: false };
    if (this.desktop) {
      void this.engine.setVolumes({ backing: 1 });
      this.metroSent = null;
      this.metroEnabled(this.state.settings.metronome, true);
    }
    this.set({});
  };

  toggleAutoAdvance = () => {
    if (this.follower || this.activeRange) return;
    const on = !this.state.autoAdvance;
    if (on) {
      this.set({ autoAdvance: true });
      return;
    }
    if (this.state.nativeActive) this.stopNativeSetlist();
    if (this.state.pause) {
      this.set({ autoAdvance: false, pause: null, breakLeft: 0, playing: false, status: { key: 'trackPause' } });
      if (this.desktop) void this.engine.pause();
      return;
    }
    this.set({ autoAdvance: false });
  };

  resetEngineState = () => {
    // A count-in cut short by the reset gives the backing back, or after reconnecting only the click is heard.
    const countingIn = this.state.countingIn;
    this.opGen++;
    this.trackEnding = false;
    this.nativeStartArmed = false;
    this.engineEndAt = null;
    if (this.state.nativeActive) this.stopNativeSetlist();
    this.deps.automation.engineReset();
    clearTimeout(this.countInTimer);
    this.countInTimer = undefined;
    this.groupGen++;
    this.scheduler.cancel();
    this.pendingTransport = null;
    this.groupTransport = null;
    this.set({ resetting: true, pause: null, breakLeft: 0, countingIn: false, playing: false });
    this.props.groupSession?.setReady?.(false, null);
    if (this.desktop) {
      if (countingIn) void this.engine.setVolumes({ backing: 1 });
      void this.engine.pause();
      this.metroEnabled(false, true);
      this.engine.cancelScheduledStart().catch((error) => this.deps.log('audio_cancel_start', error));
    }
  };

  // ---- the native setlist player ----

  private async armNativeSetlist() {
    // The group's plan owns the player while it is in force.
    if (this.groupConnected && this.groupTransport?.queue) return;
    const s = this.state;
    const track = this.track;
    if (!this.desktop || !this.usable || s.resetting || s.loading || !s.autoAdvance || this.groupConnected || !track || !this.engineHeld) {
      if (this.state.nativeActive) this.stopNativeSetlist();
      this.releaseLoadWait();
      return;
    }
    const gen = ++this.armGen;
    const stale = () => gen !== this.armGen || !this.opened;
    const index = s.index;
    this.set({ nativeActive: true });
    try {
      await this.deps.automation.settled();
      if (stale()) return;
      const tracks = this.props.tracks;
      const stemSets = (await this.props.prepareSetlistStemSets(tracks.slice(index))) as (track: Track) => AudioStemInput[][];
      if (stale()) return;
      const songs = buildSetlistSongs(this.props.data, tracks, index, {
        stemSets,
        resolveOutput: outputResolver(this.props.audioOutputs),
        targets: this.targets(),
        muteInactive: this.props.muteInactivePresetDestinations,
        options: { preloadPedalboardBanks: this.props.preloadPedalboardBanks && this.props.quorrelEnabled, currentPedalboard: this.deps.currentPedalboard?.() },
      });
      const companion = songs.some((song) => song.presets.some((p) => p.route.kind === 'quorrel' || p.bank));
      if (companion && !this.props.quorrelStatus?.audioReady) throw new Error(RU_ONLY.companionNotReadyForSetlist);
      await this.engine.setlist(songs);
      if (stale()) return;
      this.releaseLoadWait();
      const refused = refusedSongProgram(this.props.data, tracks.slice(index), this.targets());
      if (refused !== null) this.set({ status: { text: `MIDI: ${unsendableProgramText(refused)}` } });
    } catch (error) {
      if (stale()) return;
      if (errorMessage(error).includes(NATIVE_SETLIST_CURRENT)) {
        const reply = await this.engine.status();
        if (stale()) return;
        const at = reply?.setlist_index;
        if (reply?.setlist_active && at !== null && at !== undefined && this.props.tracks[at]?.id === reply.track_id) {
          this.adoption = { reply, index: at };
          this.releaseLoadWait();
          this.prepRevision++;
          this.moveTo(at);
          return;
        }
      }
      this.stopNativeSetlist();
      this.set({ autoAdvance: false, status: { text: errorValueText(error) } });
    }
  }

  stopNativeSetlist = () => {
    // The engine lets go of the group's set: until it is bound again, a play must wait, not be refused.
    if (this.groupConnected) this.session?.unprepare?.();
    this.armGen++;
    this.adoption = null;
    this.groupSetlistGeneration = null;
    this.releaseLoadWait();
    this.prepRevision++;
    this.set({ nativeActive: false });
    if (this.desktop) this.engine.cancelSetlist().catch((error) => this.set({ status: { text: errorMessage(error) } }));
  };

  // ---- group play ----

  private get session(): PerformGroupSession | null {
    return this.props.groupSession ?? null;
  }

  private setGroupReady(ready: boolean, readyFor: ReturnType<typeof readyTargetOf> = null) {
    this.session?.setReady?.(ready, readyFor);
  }

  /** The view plays the group's actions from the session it was given; a follower takes the current one at once. */
  private syncGroupRegistration() {
    const session = this.session;
    if (session === this.registeredSession) return;
    this.registeredSession?.registerGroupPlayback?.(null);
    this.registeredSession = session;
    if (!session) return;
    session.registerGroupPlayback?.((action) => this.applyGroupAction(action));
    if (session.status === 'connected' && !session.master && session.transport) this.applyGroupAction(session.transport);
  }

  /** After every change: leaving the group, and the master's announcements. */
  private followGroup() {
    const session = this.session;
    if (session?.status !== 'connected') {
      if (this.wasConnected || this.groupTransport || this.pendingTransport || this.announceSignature !== null) this.leaveGroup();
      return;
    }
    this.wasConnected = true;
    if (session.master) this.announceOnChange();
  }

  private leaveGroup() {
    this.wasConnected = false;
    this.groupGen++;
    this.changedLocally = false;
    this.replayPlaying = null;
    this.pendingTransport = null;
    this.announceSignature = null;
    this.planError = null;
    this.scheduler.cancel();
    if (this.groupTransport) {
      this.groupTransport = null;
      if (this.state.nativeActive) this.stopNativeSetlist();
    }
  }

  // The plan is compiled again only when the tracks or the advance flag changed, not on every tick.
  private compiled: { tracks: Track[]; autoAdvance: boolean; plan: GroupQueuePlan | null; error: unknown } | null = null;

  private compilePlan(): GroupQueuePlan {
    const { tracks } = this.props;
    const autoAdvance = this.state.autoAdvance;
    let compiled = this.compiled;
    if (!compiled || compiled.tracks !== tracks || compiled.autoAdvance !== autoAdvance) {
      try {
        compiled = { tracks, autoAdvance, plan: this.compiler.compile(tracks, autoAdvance), error: null };
      } catch (error) {
        compiled = { tracks, autoAdvance, plan: null, error };
      }
      this.compiled = compiled;
    }
    if (!compiled.plan) throw compiled.error;
    return compiled.plan;
  }

  /** The master tells the group where its current song is: once per song, entry and plan. */
  private announceOnChange() {
    const s = this.state;
    const track = this.track;
    if (s.loading || !track || this.readyTrackId !== track.id) return;
    let plan: GroupQueuePlan | null = null;
    try {
      plan = this.compilePlan();
      this.planError = null;
    } catch (error) {
      const text = errorMessage(error);
      if (text !== this.planError) {
        this.planError = text;
        this.set({ status: { text } });
        this.setGroupReady(false);
      }
    }
    const signature = `${s.index}:${track.id}:${plan?.id ?? ''}`;
    // The engine already runs this very plan by itself: its song changes are not news to the group.
    const runsNatively = plan?.autoAdvance === true && s.nativeActive && this.groupSetlistGeneration !== null && this.groupTransport?.queue?.id === plan.id;
    if (runsNatively || signature === this.announceSignature) {
      this.announceSignature = signature;
      return;
    }
    this.announceSignature = signature;
    const playing = this.replayPlaying ?? s.playing;
    this.replayPlaying = null;
    this.changedLocally = false;
    this.announceTransport(s.position, playing, trackRate(track));
  }

  /**
   * Sends the master's transport for the current song with the group plan.
   * A plan that cannot be built drops a play (shown, counted as sent) and
   * sends a stop without it. True when the session took it.
   */
  announceTransport(position: number, playing: boolean, rate: number): boolean {
    const session = this.session;
    const track = this.track;
    if (!session?.send || !track) return false;
    const now = this.deps.now();
    let message: TransportState;
    try {
      message = masterTransport({ trackId: track.id, position, playing, rate, queue: this.compilePlan(), entryIndex: this.state.index }, now);
    } catch (error) {
      this.set({ status: { text: errorMessage(error) } });
      if (playing) return true;
      const kept = Number.isFinite(rate) && rate >= 0.25 && rate <= 4 ? rate : 1;
      message = masterTransport({ trackId: track.id, position, playing, rate: kept }, now);
    }
    return session.send(message);
  }

  /** A track change while connected: readiness withdrawn; a change the group made keeps its transport pending. */
  private groupTrackChange() {
    this.readyTrackId = null;
    if (!this.groupConnected) return;
    const transport = this.groupTransport;
    this.setGroupReady(false, transport ? readyTargetOf(transport) : null);
    this.scheduler.cancel();
    if (this.changedLocally || !transport) return;
    const tracks = this.props.tracks;
    const pending = this.pendingTransport;
    if (pending && findLocalSongIndex(tracks, pending) === this.state.index) return;
    if (findLocalSongIndex(tracks, transport) === this.state.index) this.pendingTransport = transport;
  }

  /** The track finished loading; true when a pending group transport took it over. */
  private groupTrackReady(track: Track): boolean {
    this.readyTrackId = track.id;
    if (!this.pendingTransport) {
      this.afterChange();
      return false;
    }
    this.applyPendingGroupTransport();
    return true;
  }

  /** A plain page follows a running group plan by the clock: a song change or the end re-applies the transport. */
  private checkGroupAdvance() {
    const transport = this.groupTransport;
    if (this.state.nativeActive || !transport?.playing || transport.queue?.autoAdvance !== true) return;
    let advanced: TransportState;
    try {
      advanced = advanceAutomaticTransport(transport, this.deps.now());
    } catch {
      return;
    }
    const index = findLocalSongIndex(this.props.tracks, advanced);
    if (index === this.state.index && (advanced.playing || !this.state.playing)) return;
    const key = `${transport.queue.id}:${transport.executeAt}:${advanced.entryIndex}:${advanced.playing}`;
    if (key === this.lastAdvanceKey) return;
    this.lastAdvanceKey = key;
    this.applyGroupAction({ ...transport });
  }

  /** Plays an action the group session admitted (the master's own included). */
  applyGroupAction = (action: GroupAction) => {
    if (!this.usable || this.state.resetting) {
      this.setGroupReady(false);
      return;
    }
    if (action === this.lastGroupAction) return;
    const gen = ++this.groupGen;
    this.changedLocally = false;
    this.replayPlaying = null;
    const nativeApplied = isObjectAction(action) ? (action as TransportState & { nativeApplied?: unknown }).nativeApplied : undefined;
    if (this.desktop && isObjectAction(action) && action.queue && Number.isSafeInteger(nativeApplied)) {
      this.scheduler.adoptNative();
      this.pendingTransport = null;
      void this.adoptNativeApplied(action, nativeApplied as number, gen);
      return;
    }
    if (this.state.nativeActive) this.stopNativeSetlist();
    this.lastGroupAction = action;
    this.groupTransport = isObjectAction(action) ? action : null;
    if (!isObjectAction(action)) {
      this.scheduler.cancel();
      if (action === 'play') {
        if (!this.state.playing) this.startPlayback();
      } else this.stopLocalPlayback();
      return;
    }
    this.scheduler.cancel();
    let transport: TransportState;
    try {
      transport = advanceAutomaticTransport(action, this.deps.now());
    } catch (error) {
      this.stopLocalPlayback();
      this.setGroupReady(false);
      this.set({ status: { text: errorValueText(error) } });
      return;
    }
    const index = findLocalSongIndex(this.props.tracks, transport);
    if (index < 0) {
      this.stopLocalPlayback();
      this.set({ status: { key: 'groupSongMissing' } });
      this.setGroupReady(false);
      return;
    }
    this.pendingTransport = transport;
    if (index === this.state.index) {
      this.applyPendingGroupTransport();
      return;
    }
    this.stopLocalPlayback();
    this.set({ pause: null, breakLeft: 0 });
    this.moveTo(index);
  };

  /** The native group layer already started this action: the view takes over what the engine plays. */
  private async adoptNativeApplied(action: TransportState, generation: number, gen: number) {
    const plan = action.queue as GroupQueuePlan;
    let reply: EngineStatus | null;
    try {
      reply = await this.engine.status();
    } catch (error) {
      if (gen === this.groupGen) this.set({ status: { text: errorValueText(error) } });
      return;
    }
    if (gen !== this.groupGen || !this.usable || this.state.resetting || !reply) return;
    if (reply.setlist_generation !== generation || reply.setlist_plan_id !== plan.id) return;
    const tracks = this.props.tracks;
    const index = localIndexForNativeStatus(tracks, plan, reply, generation);
    if (index < 0) return;
    this.lastGroupAction = action;
    this.groupTransport = action;
    this.nativeStartArmed = true;
    this.groupSetlistGeneration = generation;
    this.readyTrackId = reply.track_id;
    this.set({ nativeActive: true, position: reply.position, playing: reply.playing });
    if (index !== this.state.index) {
      this.adoption = { reply, index };
      this.moveTo(index);
    }
    this.setGroupReady(true, readyTargetOf(action));
  }

  /** Prepares the ready track for the pending transport and starts it at the group's moment. */
  applyPendingGroupTransport = () => {
    if (!this.usable || this.state.resetting) return;
    let transport = this.pendingTransport;
    if (!transport) return;
    if (transport.queue?.autoAdvance === true && transport.playing) {
      let advanced: TransportState;
      try {
        advanced = advanceAutomaticTransport(transport, this.deps.now());
      } catch (error) {
        this.groupFailure(error);
        return;
      }
      if (findLocalSongIndex(this.props.tracks, advanced) !== this.state.index) {
        if (this.groupTransport) this.applyGroupAction({ ...this.groupTransport });
        return;
      }
      transport = advanced;
    }
    const track = this.track;
    if (!track || transport.trackId !== this.readyTrackId || transport.trackId !== track.id) return;
    this.pendingTransport = null;
    const start = transport;
    const p0 = { value: start.position };
    this.scheduler.schedule(
      start,
      (current) => this.fireGroupStart(start, track, p0.value, current),
      async (current) => {
        try {
          return await this.prepareGroupStart(start, track, p0, current);
        } catch (error) {
          if (current()) this.groupFailure(error);
          return false;
        }
      },
      () => {
        if (this.desktop) this.engine.cancelScheduledStart().catch((error) => this.deps.log('audio_cancel_start', error));
      },
    );
  };

  private async prepareGroupStart(transport: TransportState, track: Track, p0: { value: number }, scheduled: StillCurrent): Promise<boolean> {
    // The forced rate makes a new track object: the song is the same while its id is.
    const current = () => scheduled() && this.usable && !this.state.resetting && this.track?.id === track.id;
    const timeline = blockTimeline(track);
    const total = timeline.total;
    const plan = transport.queue;
    if (!matchesEntryTiming(transport, total, timeline.starts[0] ?? 0)) {
      this.setGroupReady(false);
      this.set({ status: { text: RU_ONLY.groupLayoutDiffers } });
      return false;
    }
    if (plan?.autoAdvance === true && !this.desktop) {
      const ids = new Set(plan.entries.map((e) => e.trackId));
      if (this.props.tracks.some((t) => ids.has(t.id) && hasBackingAudio(t))) throw new Error(RU_ONLY.groupAudioNeedsDesktop);
    }
    if (this.desktop) {
      await this.engine.pause();
      if (!current()) return false;
      if (this.props.audioProblemTrackId === track.id) {
        this.groupFailure(null);
        return false;
      }
    }
    // A peer's rate is checked before it touches the song: a rate the editor never allows is refused, not stored.
    const refused = groupRateRefusal(transport.rate, track.title);
    if (refused) throw new Error(refused);
    this.stopLocalPlayback();
    if (trackRate(track) !== transport.rate) {
      this.props.onPatchTrack(track.id, { playbackRate: transport.rate }, true);
      if (this.desktop) await this.engine.setPlaybackRate(transport.rate);
      if (!current()) return false;
    }
    p0.value = positionAt(transport, this.deps.now(), total);
    this.seekLocal(p0.value);

    if (this.desktop && plan) {
      await this.deps.automation.settled();
      if (!current()) return false;
      const tracks = this.props.tracks;
      const stemSets = (await this.props.prepareSetlistStemSets(tracks)) as (track: Track) => AudioStemInput[][];
      if (!current()) return false;
      const clock = await this.engine.queueClock(current);
      if (!clock || !current()) return false;
      const context = this.songContext(stemSets);
      const songs = buildGroupSetlistSongs(transport, clock, this.props.data, tracks, context);
      const companion = songs.some((song) => song.presets.some((p) => p.route.kind === 'quorrel' || p.bank));
      if (companion && !this.props.quorrelStatus?.audioReady) throw new Error(RU_ONLY.companionNotReadyForGroup);
      this.set({ nativeActive: true });
      const generation = await this.engine.setlist(songs);
      if (!current()) return false;
      if (typeof generation !== 'number') throw new Error(RU_ONLY.groupSetlistNoGeneration);
      this.groupSetlistGeneration = generation;
      const waited = await waitForSetlistStatus(
        () => this.engine.status(),
        groupSetlistReady(plan.id, generation),
        current,
        (ms) => new Promise<void>((resolve) => setTimeout(resolve, ms)),
        STATUS_PAUSE_MS,
      );
      if (!waited || !current()) return false;
      const code = this.session?.code;
      if (!code) throw new Error(RU_ONLY.groupClosed);
      const catalog = buildGroupCatalog(clock, this.props.data, tracks, this.state.index, context);
      await this.engine.groupBind({ code, queue: plan, songs, generation, catalog });
      if (!current()) return false;
    }

    const now = this.groupTransport;
    if (now && now.playing && now.queue?.autoAdvance === true) {
      const advanced = advanceAutomaticTransport(now, this.deps.now());
      if (advanced.entryIndex !== transport.entryIndex) {
        this.applyGroupAction({ ...now });
        return false;
      }
    }
    if (now && !now.playing && transport.playing) {
      this.applyGroupAction({ ...now });
      return false;
    }

    if (this.desktop && transport.playing && this.engineHeld) {
      const p = positionAt(transport, this.deps.now(), total);
      if (p - p0.value > START_DRIFT) {
        this.seekLocal(p);
        p0.value = p;
      }
      const armed = await this.engine.scheduleStart(transport.executeAt, transport.position, current);
      if (!current()) return false;
      this.nativeStartArmed = armed === true;
    }
    if (this.desktop) {
      const reply = await this.engine.status();
      if (!current()) return false;
      const wrong =
        !reply ||
        !!reply.error ||
        (plan
          ? this.groupSetlistGeneration === null || localIndexForNativeStatus(this.props.tracks, plan, reply, this.groupSetlistGeneration) < 0
          : reply.track_id !== transport.trackId);
      if (wrong) {
        this.groupFailure(null);
        return false;
      }
    }
    this.setGroupReady(true, readyTargetOf(this.groupTransport ?? transport));
    return current();
  }

  /** The group's moment came: the song plays from where the master is now. */
  private fireGroupStart(transport: TransportState, track: Track, p0: number, current: StillCurrent) {
    if (!current() || !transport.playing || this.track?.id !== track.id) return;
    try {
      const p = positionAt(transport, this.deps.now(), blockTimeline(track).total);
      if (!this.nativeStartArmed && p - p0 > START_DRIFT) this.seekLocal(p);
      if (!this.state.nativeActive) this.deps.automation.playStarted(this.context(track));
      // Turning playing on starts the engine unless it starts by itself; when already on, play here.
      if (this.desktop && !this.nativeStartArmed && this.state.playing) void this.engine.play();
      this.set({ playing: true });
    } catch (error) {
      this.groupFailure(error);
    }
  }

  private groupFailure(error: unknown) {
    if (this.state.nativeActive) this.stopNativeSetlist();
    this.setGroupReady(false);
    this.stopLocalPlayback();
    const message = error instanceof Error ? error.message : '';
    this.set({ status: message ? { text: message } : { key: 'groupStartFailed' } });
  }

  /** What every song builder of this screen is given besides the tracks. */
  private songContext(stemSets: (track: Track) => AudioStemInput[][]): SetlistSongContext {
    return {
      stemSets,
      resolveOutput: outputResolver(this.props.audioOutputs),
      targets: this.targets(),
      muteInactive: this.props.muteInactivePresetDestinations,
      options: { preloadPedalboardBanks: this.props.preloadPedalboardBanks && this.props.quorrelEnabled, currentPedalboard: this.deps.currentPedalboard?.() },
    };
  }

  // ---- settings and popovers ----

  changeSettings = (patch: Partial<PerformSettings>) => {
    const settings = { ...this.state.settings, ...patch };
    writePerformSettings(settings);
    if (patch.practice === false) this.section.setEnabled(false);
    this.set({ settings });
  };

  // ---- rehearsal tools ----

  /** The loop switch of the practice strip. */
  setLoop = (on: boolean) => {
    if (!on) {
      this.section.setEnabled(false);
      return;
    }
    if (this.state.autoAdvance) this.set({ autoAdvance: false });
    if (this.state.nativeActive) this.stopNativeSetlist();
    this.section.setEnabled(true);
    const range = this.section.range;
    if (range && (this.state.position < range.start || this.state.position >= range.end)) this.seekTo(range.start);
  };

  /** A stem switched in the live mixer: heard at once, then stored. */
  patchLiveStem = (stemId: string, patch: StemChange) => {
    const track = this.track;
    const stems = track?.audioStems ?? [];
    if (!track || !stems.some((s) => s.id === stemId)) return;
    const patched: Track = { ...track, audioStems: stems.map((s) => (s.id === stemId ? { ...s, ...patch } : s)) };
    this.sendPerformancePlan(patched).catch((error) => this.showError(error));
    this.props.onPatchStemState(track.id, stemId, patch);
  };

  /** The rehearsal speed: stored in the track, sent to the engine, the click's grid following. */
  setRehearsalRate = async (wanted: number) => {
    const track = this.track;
    if (!track) return;
    const rate = rehearsalRate(wanted);
    const n = ++this.rateChange;
    this.set({ rateChanging: true });
    this.props.onPatchTrack(track.id, { playbackRate: rate });
    try {
      if (this.desktop) await this.engine.setPlaybackRate(rate);
    } finally {
      if (n === this.rateChange) {
        if (this.desktop && this.state.settings.metronome && this.track) {
          const current = this.track;
          const index = blockTimesAt(current.blocks, this.timeline, this.state.position).index;
          const grid = blockGrid(current, index);
          if (grid) {
            await this.engine.metroSet(grid.bpm, grid.beats, this.timeline.starts[index] ?? 0);
            await this.engine.metroEnabled(true);
          }
        }
        if (n === this.rateChange) this.set({ rateChanging: false });
      }
    }
  };

  toggleMetronome = () => {
    this.set({ popover: null });
    this.changeSettings({ metronome: !this.state.settings.metronome });
  };

  setLampsShown = (lampsShown: boolean) => this.set({ lampsShown });

  setPopover = (popover: Popover) => this.set({ popover });

  // ---- keys and controllers ----

  /** Patches the track with the next sound-control mode: by block, MIDI script, by hand. */
  cyclePresetControlMode = () => {
    const track = this.track;
    if (!track) return;
    const next = { automatic: 'midi-script', 'midi-script': 'pedalboard', pedalboard: 'automatic' } as const;
    const bankId = track.pedalboardStartBankId ?? this.props.data.pedalboardBanks?.[0]?.id;
    this.props.onPatchTrack(track.id, { presetControlMode: next[presetMode(track)], ...(bankId !== undefined ? { pedalboardStartBankId: bankId } : {}) });
  };

  controllerAction(action: string, trigger?: string) {
    if (action.startsWith('midi-cue:') || action.startsWith('song-pedal:')) {
      this.deps.automation.manualCue(action, trigger);
      return;
    }
    // The mapping chose its trigger (press, release or any signal); the command comes once, on it.
    switch (action) {
      case 'performance-mode-toggle':
        this.cyclePresetControlMode();
        break;
      case 'transport-play-pause':
        this.togglePlay();
        break;
      case 'transport-stop':
        this.stopTransport();
        break;
      case 'metronome-toggle':
        this.toggleMetronome();
        break;
      case 'track-prev':
        this.changeTrack(-1);
        break;
      case 'track-next':
        this.changeTrack(1);
        break;
      // The keys' count-in and break guards hold for a controller too.
      case 'block-prev':
      case 'block-next':
        if (!this.state.countingIn && !this.state.pause) this.jumpBlock(action === 'block-next' ? 1 : -1);
        break;
      case 'track-loop-toggle':
        if (this.track) this.props.onToggleLoop(this.track.id);
        break;
    }
  }
}
