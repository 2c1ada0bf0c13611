// The stage screen's transport: play and pause, stop, seeks, track and
// block steps, the count-in and the engine reset. A seek, a track change and
// a reset each begin a move: whatever waited on the old position is
// overtaken, and a count-in it overtakes ends, giving the backing back.
import { precountClickCount } from '../model/timeline';
import { RU_ONLY } from '../i18n/russianTexts';
import type { Track } from '../model/types';
import type { Hold } from './operations';
import type { StageParts } from './parts';
import { blockTimesAt } from './screenMath';
import { END_TOLERANCE, hasBackingAudio, trackRate } from './stage';

const COUNT_IN_SLACK_MS = 30;
const PRECOUNT_WINDOW = 0.06;

export class StageTransport {
  private countInTimer: ReturnType<typeof setTimeout> | undefined;
  // The seek the engine has not answered yet: a status read now would show the old place.
  private seekHold: Hold | null = null;

  constructor(private readonly parts: StageParts) {
    // The step that begins the move renders the ended count-in with its own change.
    parts.stage.ops.endsWith('move', () => {
      if (parts.stage.state.countingIn) this.finishCountIn();
    });
  }

  private get stage() {
    return this.parts.stage;
  }

  /** A seek of the current move has not been answered. */
  get seekInFlight(): boolean {
    return this.seekHold?.current() === true;
  }

  /** Desktop, the track in the engine: the engine plays and pauses as the view does. */
  followPlaying(on: boolean) {
    const stage = this.stage;
    if (!stage.engineHeld) return;
    if (on) {
      // Playing never turns on while the engine is unusable: every way to it is refused then.
      if (stage.state.loading || this.parts.loader.waiting) return;
      const plainStart = !stage.nativeStartArmed;
      const nativeRuns = stage.state.nativeActive && !this.parts.group.autoPlan && !stage.state.pause;
      if (plainStart || nativeRuns) void stage.engine.play();
    } else if (!(stage.nativeStartArmed && this.parts.group.transport?.playing)) {
      void stage.engine.pause();
    }
  }

  togglePlay = () => {
    const stage = this.stage;
    if (stage.follower && !stage.state.playing) return;
    const session = stage.session;
    if (!stage.state.playing && session?.status === 'connecting') {
      stage.set({ status: session.problem ? { text: session.problem } : { text: RU_ONLY.groupReconnecting } });
      return;
    }
    if (stage.refused) return;
    const track = stage.track;
    if (stage.groupMaster && track) {
      const s = stage.state;
      // Play at the end plays from the top, as it does alone.
      const at = s.position >= stage.timeline.total - END_TOLERANCE ? stage.start0 : s.position;
      if (this.parts.group.announce(at, !s.playing, trackRate(track))) return;
    }
    this.startPlayback();
  };

  /** Its callers (the play button, the group's "play") refuse it while the engine is unusable. */
  startPlayback = () => {
    const stage = this.stage;
    const track = stage.track;
    if (!track) return;
    stage.nativeStartArmed = false;
    if (hasBackingAudio(track) && stage.props.audioProblemTrackId === track.id) {
      const names = (track.audioStems ?? []).map((s) => s.fileName).join(', ');
      stage.set({ playing: false, status: { key: 'audioFolder', text: `: ${names}` } });
      return;
    }
    if (stage.state.pause) {
      stage.set({ pause: null, breakLeft: 0, status: null, playing: true });
      stage.automation.playStarted(stage.context(track));
      if (stage.engineHeld) void stage.engine.play();
      return;
    }
    this.parts.ending.release();
    stage.set({ status: null });
    if (stage.state.playing) {
      if (stage.state.countingIn) this.endCountIn();
      stage.set({ playing: false });
      return;
    }
    if (stage.state.position >= stage.timeline.total - END_TOLERANCE) this.seekLocal(stage.start0);
    if (stage.desktop && track.precount && Math.abs(stage.state.position - stage.start0) < PRECOUNT_WINDOW) {
      this.countIn(track, stage.start0);
      return;
    }
    stage.automation.playStarted(stage.context(track));
    stage.set({ playing: true });
  };

  stopLocalPlayback = () => {
    const stage = this.stage;
    stage.nativeStartArmed = false;
    if (stage.state.countingIn) this.endCountIn();
    stage.set({ playing: false });
    if (stage.desktop) void stage.engine.pause();
  };

  stopTransport = () => {
    const stage = this.stage;
    if (stage.groupMaster) {
      this.parts.group.announce(stage.start0, false, trackRate(stage.track));
      return;
    }
    if (stage.state.countingIn) this.endCountIn();
    this.parts.ending.release();
    stage.set({ pause: null, breakLeft: 0, playing: false, status: null });
    if (stage.desktop) {
      void stage.engine.setVolumes({ backing: 1 });
      void stage.engine.pause();
    }
    this.seekLocal(stage.start0);
  };

  seekLocal = (seconds: number) => {
    const stage = this.stage;
    const track = stage.track;
    const range = stage.activeRange;
    // Seeking away from the section ends its loop; the points stay.
    if (range && (seconds < range.start || seconds >= range.end)) {
      stage.section.setEnabled(false);
      stage.section = { ...stage.section, activeRange: null };
    }
    stage.ops.begin('move');
    stage.set({ position: seconds, status: null });
    if (track) stage.automation.positionMoved(stage.context(track), seconds);
    if (stage.engineHeld) {
      const hold = stage.ops.hold('move');
      this.seekHold = hold;
      void stage.engine.seek(seconds).finally(() => hold.release());
    }
  };

  seekTo = (seconds: number) => {
    const stage = this.stage;
    const total = stage.timeline.total;
    const s = Math.min(total, Math.max(0, Number.isFinite(seconds) ? seconds : 0));
    stage.set({ scrub: null });
    if (stage.groupMaster) this.parts.group.announce(s, stage.state.playing, trackRate(stage.track));
    else this.seekLocal(s);
  };

  changeTrack = (delta: number) => {
    const stage = this.stage;
    const index = stage.state.index + delta;
    if (stage.follower || index < 0 || index >= stage.props.tracks.length) return;
    this.parts.group.userTrackChange();
    if (stage.state.nativeActive) this.parts.native.stop();
    this.parts.ending.release();
    stage.set({ pause: null, breakLeft: 0, status: null });
    this.parts.loader.moveTo(index);
  };

  /**
   * The set changed under the song on stage (another song in its place, the
   * set emptied, or filled again): as any move, the song that went stops and
   * the one the set shows now loads; a break before the song that went leads
   * to the one in its place.
   */
  songReplaced() {
    const stage = this.stage;
    this.parts.ending.release();
    const track = stage.track;
    const pause = stage.state.pause;
    if (pause && track) stage.state = { ...stage.state, pause: { ...pause, nextTrackId: track.id } };
    this.parts.loader.moveTo(stage.state.index);
  }

  jumpBlock = (delta: number) => {
    const stage = this.stage;
    const track = stage.track;
    if (!track) return;
    const current = blockTimesAt(track.blocks, stage.timeline, stage.state.position).index;
    const target = current + delta;
    if (target < 0 || target >= track.blocks.length) return;
    const start = stage.timeline.starts[target] ?? 0;
    if (stage.groupMaster) this.parts.group.announce(start, stage.state.playing, trackRate(track));
    else this.seekLocal(start);
  };

  jumpToStart = (blockOnly: boolean) => {
    const stage = this.stage;
    const s = stage.state;
    if (s.loading || s.countingIn || s.pause || stage.follower) return;
    const track = stage.track;
    if (!track) return;
    if (!blockOnly) {
      this.seekTo(0);
      return;
    }
    const block = blockTimesAt(track.blocks, stage.timeline, s.position).index;
    this.seekTo(stage.timeline.starts[block] ?? 0);
  };

  /** The precount's clicks with the backing silent, then play from `position`; a move overtakes it. Only in the program. */
  private countIn(track: Track, position: number) {
    const stage = this.stage;
    const block = track.blocks[0];
    const bpm = block?.bpm ?? 120;
    const beats = Math.max(1, block?.sig[0] ?? 4);
    const ms = ((precountClickCount(track) * 60) / Math.max(1, bpm)) * (1000 / trackRate(track));
    stage.automation.playStarted(stage.context(track));
    stage.set({ countingIn: true });
    void stage.engine.setVolumes({ backing: 0 });
    if (stage.engineHeld) void stage.engine.seek(position);
    stage.set({ position });
    void stage.engine.metroSet(bpm, beats, position);
    this.parts.metronome.enable(true, true);
    stage.set({ playing: true });
    // Whatever ends the count-in first (a move, a pause, a stop, a reset, closing) clears this timer.
    clearTimeout(this.countInTimer);
    this.countInTimer = setTimeout(() => {
      this.countInTimer = undefined;
      if (stage.engineHeld) void stage.engine.seek(position);
      stage.set({ position });
      void stage.engine.setVolumes({ backing: 1 });
      this.parts.metronome.restore();
      stage.set({ countingIn: false });
      stage.automation.markFired(stage.context(track), position - 0.002);
    }, ms + COUNT_IN_SLACK_MS);
  }

  endCountIn = () => {
    this.finishCountIn();
    this.stage.set({});
  };

  /** The count-in ends: its timer goes, the backing comes back, the click is as the setting says (a count-in runs only in the program). */
  private finishCountIn() {
    const stage = this.stage;
    this.clearCountIn();
    stage.state = { ...stage.state, countingIn: false };
    void stage.engine.setVolumes({ backing: 1 });
    this.parts.metronome.restore();
  }

  /** The count-in's timer goes, nothing is sent: the screen closes. */
  clearCountIn() {
    clearTimeout(this.countInTimer);
    this.countInTimer = undefined;
  }

  toggleAutoAdvance = () => {
    const stage = this.stage;
    if (stage.follower || stage.activeRange) return;
    const on = !stage.state.autoAdvance;
    if (on) {
      stage.set({ autoAdvance: true });
      return;
    }
    // Off, the native setlist stops as it is armed again (see NativeSetlist.arm).
    if (stage.state.pause) {
      stage.set({ autoAdvance: false, pause: null, breakLeft: 0, playing: false, status: { key: 'trackPause' } });
      if (stage.desktop) void stage.engine.pause();
      return;
    }
    stage.set({ autoAdvance: false });
  };

  /**
   * The outputs reopened, the engine failed or a status carried an error:
   * everything under way stops. The view counts as resetting exactly while
   * the engine is unusable: reopened outputs are usable at once.
   */
  resetEngineState = () => {
    const stage = this.stage;
    // A count-in cut short by the reset ends here too, giving the backing back.
    stage.ops.begin('move');
    stage.nativeStartArmed = false;
    stage.engineEndAt = null;
    if (stage.state.nativeActive) this.parts.native.stop();
    stage.automation.engineReset();
    this.parts.group.reset();
    stage.set({ pause: null, breakLeft: 0, countingIn: false, playing: false });
    stage.session?.setReady?.(false, null);
    if (stage.desktop) {
      void stage.engine.pause();
      this.parts.metronome.enable(false, true);
      stage.engine.cancelScheduledStart().catch((error) => stage.deps.log('audio_cancel_start', error));
    }
  };
}
