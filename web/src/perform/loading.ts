// Loading the current track, on every change of track: into the engine in
// the program, on the view's own clock on a plain page, or, when the native
// player has already moved to it, only taking it over. A newer change
// abandons an older load at its next wait.
import type { Track } from '../model/types';
import { songOffsetMs } from '../playback/payloads';
import type { EngineStatus } from '../services/records/audio';
import type { Step } from './operations';
import type { StageParts } from './parts';
import { errorMessage } from './stage';

export class Loader {
  // Open while the track load waits for the native setlist or the preset timeline to be armed.
  private wait: (() => void) | null = null;
  // What the last load asked the engine to hold (null: the set was empty), none before the first.
  // A load is keyed to the song on stage as the workspace loads it, not to its place nor to its
  // id: another song in that place, the set emptied under it, or the same song with other files
  // (a backup, a sync, a relink) is a move as much as a step to another place is.
  private loadedFor: string | null | undefined = undefined;

  constructor(private readonly parts: StageParts) {}

  private get stage() {
    return this.parts.stage;
  }

  /** The load waits for an arming: the engine must not start the track yet. */
  get waiting(): boolean {
    return this.wait !== null;
  }

  /** Lets a load waiting for an arming go on (armed, given up or overtaken). */
  releaseWait() {
    const release = this.wait;
    this.wait = null;
    release?.();
  }

  private openWait(): Promise<void> {
    this.releaseWait();
    return new Promise<void>((resolve) => {
      this.wait = resolve;
    });
  }

  /**
   * Moves the view to another track, which loads before anything reacts to
   * the move; with the status reply that showed the native player already
   * playing it, the view only takes it over.
   */
  moveTo(index: number, adoption: EngineStatus | null = null) {
    const stage = this.stage;
    stage.state = { ...stage.state, index };
    void this.load(adoption);
    stage.set({});
  }

  /** The current track, as the view opens. */
  open() {
    void this.load(null);
  }

  private keyOf(track: Track | undefined): string | null {
    return track ? this.stage.props.audioKeyOf(track) : null;
  }

  /** The set changed under the screen: what it shows now at the current place is not what was last loaded. */
  get outrun(): boolean {
    return this.loadedFor !== undefined && this.keyOf(this.stage.track) !== this.loadedFor;
  }

  private async load(adoption: EngineStatus | null) {
    const stage = this.stage;
    const parts = this.parts;
    const track = stage.track;
    this.loadedFor = this.keyOf(track);
    const step = stage.ops.begin('load');
    if (adoption && track) {
      // The native player already plays this song (every adoption comes from it, for this very song): only take it over.
      stage.heldTrackId = track.id;
      parts.group.trackTaken(track);
      stage.nativeStartArmed = true;
      stage.automation.resetSender();
      stage.ops.begin('move');
      parts.metronome.forget();
      const popover = stage.state.popover === 'settings' ? 'settings' : null;
      stage.set({ audio: 'audio', position: adoption.position, loading: false, popover });
      stage.automation.markFired(stage.context(track), adoption.position);
      return;
    }

    // The song that went stops before anything else: a count-in the move ends gives the backing back
    // only to a paused engine.
    const paused = stage.desktop ? stage.engine.pause() : null;
    stage.ops.begin('move');
    parts.group.trackChange();
    stage.engineEndAt = null;
    stage.nativeStartArmed = false;
    stage.heldTrackId = null;
    parts.metronome.forget();
    stage.automation.resetSender();
    if (!track) {
      // Nothing left to play: the set stops where it is.
      parts.ending.release();
      stage.pendingStatus = null;
      stage.set({ playing: false, pause: null, breakLeft: 0, loading: false, status: null, scrub: null, rateChanging: false });
      return;
    }
    const start0 = stage.start0;
    const status = stage.pendingStatus;
    stage.pendingStatus = null;
    const popover = stage.state.popover === 'settings' ? 'settings' : null;
    stage.set({ audio: stage.desktop ? 'loading' : 'virtual', scrub: null, position: start0, status, rateChanging: false, popover });
    stage.automation.trackLoaded(stage.context(track), start0);

    if (!stage.desktop) {
      if (stage.state.playing && !stage.state.pause) stage.automation.playStarted(stage.context(track));
      parts.group.trackReady(track);
      return;
    }

    await paused;
    if (!step.current()) return;
    stage.set({ loading: true });
    try {
      await stage.engine.cancelSetlist();
    } catch (error) {
      // The track still loads; the musician sees why the set may not advance.
      stage.showError(error);
    }
    if (!step.current()) return;
    let seconds: number | null;
    try {
      seconds = await stage.props.loadTrackAudio(track);
    } catch (error) {
      stage.deps.log('loadTrackAudio', error);
      seconds = null;
    }
    if (!step.current()) return;
    if (seconds === null) {
      stage.set({ audio: 'virtual', loading: false });
      // A break that ran out meanwhile ends now, as every break ends: the song starts with its play cues.
      parts.ending.breakTick();
      parts.group.trackReady(track);
      return;
    }
    stage.heldTrackId = track.id;
    stage.set({ audio: 'audio' });
    await stage.engine.setOffset(songOffsetMs(track));
    if (!step.current()) return;
    try {
      await stage.sendPerformancePlan(track);
    } catch (error) {
      stage.showError(error);
    }
    if (!step.current()) return;
    await stage.engine.seek(start0);
    if (!step.current()) return;
    if (stage.state.settings.metronome) {
      parts.metronome.setBlock0(track);
      parts.metronome.enable(true, true);
    } else parts.metronome.enable(false, true);

    const wait = stage.nativeCanTakeOver() ? this.openWait() : null;
    stage.rearm();
    stage.set({ loading: false });
    const mode = track.presetControlMode ?? 'automatic';
    if (wait) await wait;
    else if (mode === 'automatic') await stage.automation.armTrack(stage.context(track));
    if (!step.current()) return;
    if (mode === 'midi-script' && !stage.state.nativeActive) await stage.automation.armMidiTimeline(stage.context(track));
    if (!step.current()) return;
    await this.ready(track, step);
  }

  /** The track is ready: the group's transport, a scheduled start after a break, or play. */
  private async ready(track: Track, step: Step) {
    const stage = this.stage;
    const pause = stage.state.pause;
    const start0 = stage.start0;
    // Playing is never on while the engine is unusable: the reset that makes it so turns it off and clears the break.
    if (this.parts.group.trackReady(track)) {
      // The group's transport decides when and where this track plays.
    } else if (stage.state.playing && pause && pause.nextTrackId === track.id) {
      if (stage.state.settings.metronome) this.parts.metronome.enable(true, true);
      stage.set({ position: start0 });
      const wanted = step.and(() => stage.state.pause === pause);
      try {
        const armed = await stage.engine.scheduleStart(pause.until, start0, wanted.current);
        if (step.current()) stage.nativeStartArmed = armed === true;
      } catch (error) {
        // Unarmed, the break would never end by itself: it ends here, the song waiting at its start, and the refusal shows.
        if (wanted.current()) stage.set({ pause: null, breakLeft: 0, playing: false, status: { text: errorMessage(error) } });
      }
    } else if (stage.state.playing && !stage.groupConnected) {
      void stage.engine.play();
    }
    const next = stage.props.tracks[stage.state.index + 1];
    if (next && step.current()) {
      stage.props.prefetchTrackAudio(next, step.current).catch((error) => stage.deps.log('prefetchTrackAudio', error));
    }
  }
}
