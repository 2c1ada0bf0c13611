// The end of a track and the break before the next: loop, advance with or
// without a break, stop between tracks, or the end of the set; and the
// break's countdown, which starts the next track when it runs out.
import type { Hold } from './operations';
import type { StageParts } from './parts';
import { breakSeconds } from './screenMath';
import { END_TOLERANCE, trackRate } from './stage';

export class TrackEnd {
  // The end being handled: a move or the musician's own play or stop ends it.
  private handling: Hold | null = null;

  constructor(private readonly parts: StageParts) {}

  private get stage() {
    return this.parts.stage;
  }

  /** An end is being handled. */
  get busy(): boolean {
    return this.handling?.current() === true;
  }

  release() {
    this.handling?.release();
    this.handling = null;
  }

  /** On every tick and status reply: the track ends here unless the engine or the group runs past it. */
  check() {
    const stage = this.stage;
    const s = stage.state;
    const track = stage.track;
    if (!track || s.nativeActive || !s.playing || this.parts.group.autoPlan) return;
    if (s.position < stage.timeline.total - END_TOLERANCE) return;
    // The engine loops the track or the section itself, and it alone knows when the audio ends.
    if (stage.engineHeld && ((track.loop && !stage.groupConnected) || stage.activeRange || stage.engineEndAt === null)) return;
    void this.handleTrackEnd();
  }

  handleTrackEnd = async () => {
    const stage = this.stage;
    const s = stage.state;
    // A count-in stands at the first block, never at the end.
    if (this.busy || s.pause || stage.refused) return;
    const track = stage.track;
    if (!track) return;
    if (stage.follower) {
      this.parts.transport.stopLocalPlayback();
      return;
    }
    const hold = stage.ops.hold('move');
    this.handling = hold;
    const tl = stage.timeline;
    const next = stage.props.tracks[s.index + 1];
    try {
      if (track.loop) {
        stage.set({ position: stage.start0, status: null });
        stage.automation.markFired(stage.context(track), stage.start0 - 0.002);
        stage.automation.playStarted(stage.context(track));
        if (stage.engineHeld) {
          await stage.sendPerformancePlan(track).catch((error) => stage.showError(error));
          if (!hold.current()) return;
          await stage.engine.seek(stage.start0);
          if (!hold.current()) return;
          await stage.engine.play();
        }
        if (stage.state.settings.metronome && stage.desktop) {
          this.parts.metronome.setBlock0(track);
          this.parts.metronome.enable(true, true);
        }
        if (stage.groupMaster) this.parts.group.announce(stage.start0, stage.state.playing, trackRate(track));
        hold.release();
        return;
      }
      if (next && s.autoAdvance && !stage.activeRange) {
        const seconds = breakSeconds(track);
        if (seconds > 0) {
          const until = (stage.engineEndAt ?? stage.now()) + seconds * 1000;
          stage.set({ pause: { until, nextTrackId: next.id }, breakLeft: seconds, position: tl.total });
          if (stage.desktop) {
            await stage.engine.pause();
            this.parts.metronome.enable(false);
          }
          if (!hold.current()) return;
        }
        this.parts.loader.moveTo(s.index + 1);
        return;
      }
      // Playing off pauses the engine where it holds the track.
      if (next) {
        stage.set({ playing: false });
        stage.pendingStatus = { key: 'trackPause' };
        this.parts.loader.moveTo(s.index + 1);
        return;
      }
      stage.set({ playing: false, position: tl.total, status: { key: 'endReached' } });
    } finally {
      if (!hold.current() || stage.state.index !== s.index) hold.release();
    }
  };

  /** Every 100 ms while a break runs and the native player does not run it. */
  breakTick() {
    const stage = this.stage;
    const pause = stage.state.pause;
    if (!pause || stage.state.nativeActive) return;
    const left = Math.max(0, (pause.until - stage.now()) / 1000);
    if (left !== stage.state.breakLeft) stage.set({ breakLeft: left });
    if (left > 0) return;
    // A plain page plays every track virtually.
    const ready = stage.state.audio === 'virtual' || (stage.engineHeld && stage.nativeStartArmed);
    if (!ready) return;
    // A song the engine holds ends its break only once armed: the engine starts it by itself.
    stage.set({ pause: null, breakLeft: 0, status: null });
    const track = stage.track;
    if (track) stage.automation.playStarted(stage.context(track));
  }
}
