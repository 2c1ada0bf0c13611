// What every part of the stage screen's transport shares: the view's state
// and the workspace's properties, the engine and the automation, the
// operations every waiting step takes, and the few facts about the engine
// that more than one part reads (which track it holds, whether it starts
// the track by itself). The screen renders the state's snapshot.
import { resolveStemOutput } from '../audio/stemRules';
import { isFiniteNumber } from '../model/guards';
import { blockTimeline, type BlockTimeline } from '../model/timeline';
import type { Track } from '../model/types';
import type { CurrentPedalboard } from '../playback/payloads';
import { buildPerformancePlan } from '../playback/payloads';
import type { CompanionTarget } from '../presets/library';
import type { PerformancePlanInput } from '../services/records/audio';
import type { TextKey } from '../i18n';
import type { AutomationContext, PerformAutomation } from './automation';
import type { PerformEngine } from './engine';
import { Operations } from './operations';
import { type PracticeRange, cutPlanToRange } from './practice';
import type { PerformSettings } from './screenMath';
import type { PerformGroupSession, PerformViewProps } from './types';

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

export const NO_SECTION: SectionControl = { activeRange: null, range: null, setEnabled() {} };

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

export type StageDeps = Required<Pick<ControllerDeps, 'now' | 'log'>> & ControllerDeps;

/** An error as the screen shows it whole: a command's text as it is, an own check as "Error: …". */
export function errorValueText(error: unknown): string {
  return String(error);
}

/** A command's text, or an own check's message. */
export function errorMessage(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

export function trackRate(track: Track | undefined): number {
  const rate = track?.playbackRate;
  return isFiniteNumber(rate) && rate > 0 ? rate : 1;
}

/** The track has audio of its own: backing on and at least one stem. Without it the engine plays the click alone. */
export function hasBackingAudio(track: Track): boolean {
  return track.hasBacking && (track.audioStems?.length ?? 0) > 0;
}

/** One empty list, so what follows the targets sees no change where there is none. */
const NO_TARGETS: CompanionTarget[] = [];

// A position within this of the end counts as the end.
export const END_TOLERANCE = 0.001;

export class Stage {
  props: PerformViewProps;
  state: ViewState;
  readonly deps: StageDeps;
  readonly ops = new Operations();
  opened = false;
  section: SectionControl = NO_SECTION;
  /** What follows the playing flag, and what reacts after every change: the controller installs them. */
  onPlaying: (on: boolean) => void = () => {};
  onChange: () => void = () => {};

  /** The track the engine holds (loaded or adopted), or none. */
  heldTrackId: string | null = null;
  /** The engine will start the current track by itself at a moment (a scheduled or native start). */
  nativeStartArmed = false;
  /** Wall-clock ms at which the engine reports the track ends, or none. */
  engineEndAt: number | null = null;
  /** Raised whenever what is armed for the track must be armed again; read through `rearm`'s raises only. */
  prepRevision = 0;
  /** A text given while moving to another track (the pause between tracks), shown once it is loaded. */
  pendingStatus: StatusText | null = null;

  private readonly listeners = new Set<() => void>();

  constructor(props: PerformViewProps, deps: StageDeps, state: ViewState) {
    this.props = props;
    this.deps = deps;
    this.state = state;
  }

  subscribe = (listener: () => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  set(patch: Partial<ViewState>) {
    const before = this.state;
    this.state = { ...before, ...patch };
    if (patch.playing !== undefined && patch.playing !== before.playing) this.onPlaying(patch.playing);
    for (const listener of this.listeners) listener();
    this.onChange();
  }

  /**
   * What is armed for the track must be armed again at the next reaction. The
   * reactions only see that the revision is not the one they saw last: every
   * raise goes through here, one way, so no two raises between two reactions
   * can cancel out.
   */
  rearm() {
    this.prepRevision += 1;
  }

  showError(error: unknown) {
    this.set({ status: { text: errorMessage(error) } });
  }

  get desktop() {
    return this.deps.desktop;
  }

  get engine() {
    return this.deps.engine;
  }

  get automation() {
    return this.deps.automation;
  }

  now() {
    return this.deps.now();
  }

  get track(): Track | undefined {
    return this.props.tracks[this.state.index];
  }

  get timeline(): BlockTimeline {
    const track = this.track;
    return track ? blockTimeline(track) : { starts: [], durs: [], total: 0 };
  }

  get start0() {
    return this.timeline.starts[0] ?? 0;
  }

  /** The engine can play: no error, not reconnecting. */
  get usable() {
    return !this.props.audioEngineError && !this.props.audioReconnecting;
  }

  /** Play, track-end handling and group actions are refused: the engine is unusable (being reset). */
  get refused() {
    return !this.usable;
  }

  get session(): PerformGroupSession | null {
    return this.props.groupSession ?? null;
  }

  get groupConnected() {
    return this.session?.status === 'connected';
  }

  /** A device that follows the group's main device: it neither starts, steps nor changes tracks. */
  get follower() {
    return this.groupConnected && !this.session?.master;
  }

  /** The device that leads the group: its transport goes to the group, not to the engine. */
  get groupMaster() {
    return this.groupConnected && this.session?.master === true;
  }

  /** The engine holds the current track. */
  get engineHeld() {
    return this.desktop && this.state.audio === 'audio' && this.heldTrackId === this.track?.id;
  }

  /** The section the engine loops now, or none. */
  get activeRange(): PracticeRange | null {
    return this.section.activeRange;
  }

  /** The single-device native setlist may take the track over. */
  nativeCanTakeOver() {
    return this.desktop && this.state.autoAdvance && !this.groupConnected && !this.activeRange;
  }

  context(track: Track): AutomationContext {
    return { data: this.props.data, track, engineHeld: this.engineHeld };
  }

  targets(): CompanionTarget[] {
    return this.props.quorrelEnabled ? ((this.props.quorrelStatus?.targets as CompanionTarget[] | undefined) ?? NO_TARGETS) : NO_TARGETS;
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
}
