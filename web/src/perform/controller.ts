// The stage screen's transport: which track is current, where it stands,
// whether it plays, and how the engine is kept in step with that. It lives
// outside React so every asynchronous step can check, after each wait,
// whether a newer step has overtaken it; the screen renders its snapshot.
// The work is split by concern (see parts.ts); this is where the screen's
// properties come in and the reactions to a change run.
import type { Track } from '../model/types';
import { clampBackingVolume } from '../ui/MetroVolumeControl';
import { interfaceNow } from '../services/interfaceClock';
import type { StemChange } from '../model/modes';
import type { AutomationView } from './automation';
import { EngineFollower } from './following';
import { GroupPlay } from './groupPlay';
import { Loader } from './loading';
import { StageMetronome, blockGrid } from './metronome';
import { NativeSetlist } from './nativeSetlist';
import type { StageParts } from './parts';
import { presetMode } from './stageAutomation';
import type { PracticeRange } from './practice';
import { type PerformSettings, blockTimesAt, readPerformSettings, writePerformSettings } from './screenMath';
import { type ControllerDeps, type Popover, type SectionControl, type ViewState, NO_SECTION, Stage, hasBackingAudio } from './stage';
import { TrackEnd } from './trackEnd';
import { StageTransport } from './transport';
import type { PerformViewProps } from './types';

export { type AudioState, type BreakState, type ControllerDeps, type Popover, type SectionControl, type StatusText, type ViewState, errorMessage, errorValueText, hasBackingAudio, trackRate } from './stage';
export { outputResolver, planEntryOf } from './nativeSetlist';

const TICK_MS = 50;
const BREAK_TICK_MS = 100;

export const MIN_RATE = 0.5;
export const MAX_RATE = 1.25;

/** A rehearsal rate as stored: hundredths, within 50–125 %. */
export function rehearsalRate(rate: number): number {
  return Math.min(MAX_RATE, Math.max(MIN_RATE, Math.round(rate * 100) / 100));
}

const changed = (old: unknown[], now: unknown[]) => old.length !== now.length || old.some((v, i) => v !== now[i]);

export class PerformController {
  private readonly stage: Stage;
  private readonly parts: StageParts;
  private tickTimer: ReturnType<typeof setInterval> | undefined;
  private breakTimer: ReturnType<typeof setInterval> | undefined;
  private lastControllerId: string | null = null;
  private settling = false;
  private settleAgain = false;
  // Last inputs seen by the reactions that follow a change.
  private armKey: unknown[] = [];
  private planKey: unknown[] = [];
  private backingKey: unknown[] = [];
  private problemKey: unknown[] = [];
  // The status text the manual board last put up.
  private boardText: string | null = null;

  constructor(props: PerformViewProps, deps: ControllerDeps) {
    const full = { now: interfaceNow, log: (what: string, error: unknown) => console.error(what, error), ...deps };
    const start = props.tracks.findIndex((t) => t.id === props.startTrackId);
    const stage = new Stage(props, full, {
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
      rateChanging: false,
    });
    const parts = { stage } as StageParts;
    parts.metronome = new StageMetronome(stage);
    parts.loader = new Loader(parts);
    parts.follower = new EngineFollower(parts);
    parts.ending = new TrackEnd(parts);
    parts.transport = new StageTransport(parts);
    parts.native = new NativeSetlist(parts);
    parts.group = new GroupPlay(parts, full);
    stage.onPlaying = (on) => parts.transport.followPlaying(on);
    stage.onChange = () => this.afterChange();
    this.stage = stage;
    this.parts = parts;
  }

  // ---- what the screen reads ----

  subscribe = (listener: () => void) => this.stage.subscribe(listener);

  snapshot = () => this.stage.state;

  get state(): ViewState {
    return this.stage.state;
  }

  get props(): PerformViewProps {
    return this.stage.props;
  }

  get track(): Track | undefined {
    return this.stage.track;
  }

  get timeline() {
    return this.stage.timeline;
  }

  get usable() {
    return this.stage.usable;
  }

  get follower() {
    return this.stage.follower;
  }

  get groupMaster() {
    return this.stage.groupMaster;
  }

  /** The engine holds the current track. */
  get engineHeld() {
    return this.stage.engineHeld;
  }

  /** Moves with every seek, track change, adoption and engine reset: a board send begun before it is stale. */
  get operation() {
    return this.stage.ops.count('move');
  }

  /** The entry the engine checks a manual send against. */
  get entryIndex(): number {
    return this.parts.native.entryIndex;
  }

  /** The section the engine loops now, or none. */
  get activeRange(): PracticeRange | null {
    return this.stage.activeRange;
  }

  /** What the presets and cues follow. */
  automationView(): AutomationView {
    const stage = this.stage;
    const s = stage.state;
    const props = stage.props;
    return {
      data: props.data,
      track: stage.track,
      desktop: stage.desktop,
      engineHeld: stage.engineHeld,
      loading: s.loading,
      playing: s.playing,
      countingIn: s.countingIn,
      inBreak: s.pause !== null,
      position: s.position,
      nativeSetlist: s.nativeActive,
      nativeMayTakeOver: stage.nativeCanTakeOver(),
      section: stage.activeRange,
      targets: stage.targets(),
      companionEnabled: props.quorrelEnabled,
      audioReady: props.quorrelStatus?.audioReady === true,
      muteInactive: props.muteInactivePresetDestinations,
      recoveryToken: props.quorrelRecoveryToken,
      prepRevision: stage.prepRevision,
      controllerConnectionKey: props.controllerConnectionKey,
    };
  }

  /** The manual board's send failed (a text), or went out (null: its last failure goes, unless another text replaced it). */
  boardProblem(problem: string | null) {
    const stage = this.stage;
    if (problem !== null) {
      this.boardText = problem;
      stage.set({ status: { text: problem } });
      return;
    }
    const shown = stage.state.status;
    if (this.boardText !== null && shown && !shown.key && shown.text === this.boardText) stage.set({ status: null });
    this.boardText = null;
  }

  // ---- the operations of the view ----

  get togglePlay() {
    return this.parts.transport.togglePlay;
  }

  get startPlayback() {
    return this.parts.transport.startPlayback;
  }

  get stopLocalPlayback() {
    return this.parts.transport.stopLocalPlayback;
  }

  get stopTransport() {
    return this.parts.transport.stopTransport;
  }

  get seekLocal() {
    return this.parts.transport.seekLocal;
  }

  get seekTo() {
    return this.parts.transport.seekTo;
  }

  get changeTrack() {
    return this.parts.transport.changeTrack;
  }

  get jumpBlock() {
    return this.parts.transport.jumpBlock;
  }

  get jumpToStart() {
    return this.parts.transport.jumpToStart;
  }

  get endCountIn() {
    return this.parts.transport.endCountIn;
  }

  get handleTrackEnd() {
    return this.parts.ending.handleTrackEnd;
  }

  get resetEngineState() {
    return this.parts.transport.resetEngineState;
  }

  get toggleAutoAdvance() {
    return this.parts.transport.toggleAutoAdvance;
  }

  get stopNativeSetlist() {
    return this.parts.native.stop;
  }

  get applyGroupAction() {
    return this.parts.group.applyGroupAction;
  }

  get applyPendingGroupTransport() {
    return this.parts.group.applyPending;
  }

  announceTransport(position: number, playing: boolean, rate: number): boolean {
    return this.parts.group.announce(position, playing, rate);
  }

  setScrub = (scrub: number | null) => this.stage.set({ scrub });

  // ---- lifetime ----

  open() {
    const stage = this.stage;
    if (stage.opened) return;
    stage.opened = true;
    this.parts.follower.start();
    this.tickTimer = setInterval(() => this.parts.follower.tick(), TICK_MS);
    this.breakTimer = setInterval(() => this.parts.ending.breakTick(), BREAK_TICK_MS);
    stage.automation.open({
      view: () => this.automationView(),
      report: (text) => stage.set({ status: text }),
      controllerContext: (ids) => stage.props.onControllerContextChange(ids),
    });
    this.afterChange();
    this.parts.loader.open();
    this.parts.group.syncRegistration();
  }

  close() {
    const stage = this.stage;
    if (!stage.opened) return;
    stage.automation.close();
    stage.opened = false;
    clearInterval(this.tickTimer);
    clearInterval(this.breakTimer);
    this.parts.transport.clearCountIn();
    stage.ops.closeAll();
    this.parts.loader.releaseWait();
    const session = this.parts.group.close();
    if (stage.desktop) stage.engine.cancelSetlist().catch((error) => stage.deps.log('audio_cancel_setlist', error));
    session?.setReady?.(false, null);
    session?.registerGroupPlayback?.(null);
    if (!stage.desktop) return;
    void stage.engine.pause();
    void stage.engine.metroEnabled(false);
    void stage.engine.setVolumes({ backing: 1 });
  }

  /** New properties from the workspace, and the practice section of the screen. */
  update(next: PerformViewProps, section: SectionControl = NO_SECTION) {
    const stage = this.stage;
    const prev = stage.props;
    stage.props = next;
    stage.section = section;
    if (!stage.opened) return;
    const resetByRevision = next.audioOutputRevision !== prev.audioOutputRevision;
    const connectionChanged = next.audioReconnecting !== prev.audioReconnecting || next.audioEngineError !== prev.audioEngineError;
    if (resetByRevision || (connectionChanged && (next.audioReconnecting || next.audioEngineError))) this.parts.transport.resetEngineState();
    this.parts.group.syncRegistration();
    if (next.controllerCommand && next.controllerCommand.id !== this.lastControllerId) {
      this.lastControllerId = next.controllerCommand.id;
      this.controllerAction(next.controllerCommand.action, next.controllerCommand.trigger);
    }
    // A track that disappeared from the list: stay in range.
    if (stage.state.index >= next.tracks.length && next.tracks.length > 0) {
      this.parts.loader.moveTo(next.tracks.length - 1);
      return;
    }
    if (this.parts.loader.outrun) {
      this.parts.transport.songReplaced();
      return;
    }
    this.afterChange();
  }

  // ---- reactions to a change ----

  private afterChange() {
    if (!this.stage.opened) return;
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
    const stage = this.stage;
    const props = stage.props;
    const track = stage.track;
    const s = stage.state;
    this.parts.metronome.sync();

    // Backing volume follows the track.
    const backing = [s.index, track?.backingVolume];
    if (changed(this.backingKey, backing)) {
      this.backingKey = backing;
      if (stage.desktop && track) void stage.engine.setBackingVolume(clampBackingVolume(track.backingVolume));
    }

    // A track whose audio went missing stops playing.
    const problem = !!track && hasBackingAudio(track) && props.audioProblemTrackId === track.id;
    const problemKey = [track?.id, problem];
    if (changed(this.problemKey, problemKey)) {
      this.problemKey = problemKey;
      if (problem && stage.state.playing) stage.set({ playing: false });
    }

    // The plan follows the track's blocks, stems and loop.
    const range = stage.activeRange;
    const planKey = [track, props.audioOutputs, s.loading, props.groupSession?.status, stage.prepRevision, range?.start, range?.end];
    if (changed(this.planKey, planKey)) {
      this.planKey = planKey;
      if (!s.nativeActive && track && stage.engineHeld) {
        stage
          .sendPerformancePlan(track)
          .then(() => {
            // Into the section the screen holds now, while the engine still holds the song this plan was for:
            // a newer copy of the song (one more stored change) is the same song, whether its own plan lands or not.
            const now = stage.activeRange;
            if (now && stage.heldTrackId === track.id && (stage.state.position < now.start || stage.state.position >= now.end)) this.seekTo(now.start);
          })
          .catch((error) => stage.showError(error));
      }
    }

    const status = props.quorrelStatus;
    const armKey = [
      props.tracks,
      props.audioOutputs,
      props.data.presets,
      props.data.presetDestinations,
      props.data.pedalboardBanks,
      props.data.pedalboardMode,
      props.quorrelEnabled,
      status?.targets,
      status?.audioReady,
      props.quorrelRecoveryToken,
      props.preloadPedalboardBanks,
      props.muteInactivePresetDestinations,
      stage.prepRevision,
      props.audioReconnecting,
      props.audioEngineError,
      props.audioOutputRevision,
      s.loading,
      s.autoAdvance,
      props.groupSession?.status,
      range?.start,
      range?.end,
    ];
    if (changed(this.armKey, armKey)) {
      this.armKey = armKey;
      void this.parts.native.arm();
    }
    this.parts.group.follow();
    stage.automation.changed();
  }

  // ---- settings and popovers ----

  changeSettings = (patch: Partial<PerformSettings>) => {
    const stage = this.stage;
    const settings = { ...stage.state.settings, ...patch };
    writePerformSettings(settings);
    if (patch.practice === false) stage.section.setEnabled(false);
    stage.set({ settings });
  };

  // ---- rehearsal tools ----

  /** The loop switch of the practice strip. */
  setLoop = (on: boolean) => {
    const stage = this.stage;
    if (!on) {
      stage.section.setEnabled(false);
      return;
    }
    // Auto-advance switched off takes the set back from the engine's player: the arming that follows at
    // once, without auto-advance, stops it.
    stage.set({ autoAdvance: false });
    stage.section.setEnabled(true);
    const range = stage.section.range;
    if (range && (stage.state.position < range.start || stage.state.position >= range.end)) this.seekTo(range.start);
  };

  /** A stem switched in the live mixer: heard at once, then stored. */
  patchLiveStem = (stemId: string, patch: StemChange) => {
    const stage = this.stage;
    const track = stage.track;
    const stems = track?.audioStems ?? [];
    if (!track || !stems.some((s) => s.id === stemId)) return;
    const patched: Track = { ...track, audioStems: stems.map((s) => (s.id === stemId ? { ...s, ...patch } : s)) };
    stage.sendPerformancePlan(patched).catch((error) => stage.showError(error));
    stage.props.onPatchStemState(track.id, stemId, patch);
  };

  /** Sends the plan, only while the engine holds this very track. */
  sendPerformancePlan(track: Track): Promise<void> {
    return this.stage.sendPerformancePlan(track);
  }

  /** The rehearsal speed: stored in the track, sent to the engine, the click's grid following. */
  setRehearsalRate = async (wanted: number) => {
    const stage = this.stage;
    const track = stage.track;
    if (!track) return;
    const rate = rehearsalRate(wanted);
    const step = stage.ops.begin('rate');
    stage.set({ rateChanging: true });
    stage.props.onPatchTrack(track.id, { playbackRate: rate });
    try {
      if (stage.desktop) await stage.engine.setPlaybackRate(rate);
    } finally {
      if (step.current()) {
        const current = stage.track;
        // The click only where it may sound (not in a count-in, a break or a load), switched through the
        // metronome so that its record of the click stays true.
        const metronome = this.parts.metronome;
        if (stage.desktop && current && !stage.state.countingIn && metronome.allowed()) {
          const index = blockTimesAt(current.blocks, stage.timeline, stage.state.position).index;
          const grid = blockGrid(current, index);
          if (grid) {
            await stage.engine.metroSet(grid.bpm, grid.beats, stage.timeline.starts[index] ?? 0);
            metronome.enable(true, true);
          }
        }
        if (step.current()) stage.set({ rateChanging: false });
      }
    }
  };

  toggleMetronome = () => {
    this.stage.set({ popover: null });
    this.changeSettings({ metronome: !this.stage.state.settings.metronome });
  };

  setLampsShown = (lampsShown: boolean) => this.stage.set({ lampsShown });

  setPopover = (popover: Popover) => this.stage.set({ popover });

  // ---- keys and controllers ----

  /** Patches the track with the next sound-control mode: by block, MIDI script, by hand. */
  cyclePresetControlMode = () => {
    const stage = this.stage;
    const track = stage.track;
    if (!track) return;
    const next = { automatic: 'midi-script', 'midi-script': 'pedalboard', pedalboard: 'automatic' } as const;
    const bankId = track.pedalboardStartBankId ?? stage.props.data.pedalboardBanks?.[0]?.id;
    stage.props.onPatchTrack(track.id, { presetControlMode: next[presetMode(track)], ...(bankId !== undefined ? { pedalboardStartBankId: bankId } : {}) });
  };

  controllerAction(action: string, trigger?: string) {
    const transport = this.parts.transport;
    if (action.startsWith('midi-cue:') || action.startsWith('song-pedal:')) {
      this.stage.automation.manualCue(action, trigger);
      return;
    }
    // The mapping chose its trigger (press, release or any signal); the command comes once, on it.
    switch (action) {
      case 'performance-mode-toggle':
        this.cyclePresetControlMode();
        break;
      case 'transport-play-pause':
        transport.togglePlay();
        break;
      case 'transport-stop':
        transport.stopTransport();
        break;
      case 'metronome-toggle':
        this.toggleMetronome();
        break;
      case 'track-prev':
        transport.changeTrack(-1);
        break;
      case 'track-next':
        transport.changeTrack(1);
        break;
      // The keys' count-in and break guards hold for a controller too.
      case 'block-prev':
      case 'block-next':
        if (!this.stage.state.countingIn && !this.stage.state.pause) transport.jumpBlock(action === 'block-next' ? 1 : -1);
        break;
      case 'track-loop-toggle':
        if (this.stage.track) this.stage.props.onToggleLoop(this.stage.track.id);
        break;
    }
  }
}
