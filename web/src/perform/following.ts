// Following the engine: the 50 ms tick moves a virtual track on the view's
// own clock and reads the engine's status for a track it holds, at most one
// read at a time and none while a seek is unanswered; a reply a move
// overtook is dropped whole.
import { isFiniteNumber } from '../model/guards';
import { localIndexForNativeStatus } from '../group/queuePlan';
import type { EngineStatus } from '../services/records/audio';
import type { StageParts } from './parts';
import { type StatusText, type ViewState, trackRate } from './stage';

const PREPARING: StatusText = { key: 'performPreparingPedalboard' };

export class EngineFollower {
  private lastTickAt = 0;
  private pollOutstanding = false;
  private lastWarning: string | null = null;
  private lastSetlistError: string | null = null;
  // The song the engine last said it holds, and the song on stage then.
  private lastHeld: { shown: string; engine: string | null } | null = null;

  constructor(private readonly parts: StageParts) {}

  private get stage() {
    return this.parts.stage;
  }

  start() {
    this.lastTickAt = this.stage.now();
  }

  tick() {
    const stage = this.stage;
    const now = stage.now();
    const dt = Math.max(0, (now - this.lastTickAt) / 1000);
    this.lastTickAt = now;
    const track = stage.track;
    if (!track) return;
    if (stage.engineHeld && !this.pollOutstanding && !this.parts.transport.seekInFlight) void this.poll();
    const s = stage.state;
    // A virtual track is one the engine does not hold.
    if (s.playing && !s.pause && s.audio === 'virtual' && !s.countingIn) {
      let position = s.position + dt * trackRate(track);
      const range = stage.activeRange;
      if (range && position >= range.end) {
        position = range.start + ((position - range.end) % (range.end - range.start));
        stage.set({ position });
        stage.automation.loopWrapped(stage.context(track), range.start, position);
      } else stage.set({ position });
    }
    if (!stage.desktop) this.parts.group.checkAdvance();
    this.parts.ending.check();
  }

  private async poll() {
    const stage = this.stage;
    const step = stage.ops.join('move');
    this.pollOutstanding = true;
    let reply: EngineStatus | null;
    try {
      reply = await stage.engine.status();
    } finally {
      this.pollOutstanding = false;
    }
    if (!reply || !step.current()) return;
    if (reply.error) {
      this.parts.transport.resetEngineState();
      stage.set({ status: { text: reply.error } });
      return;
    }
    const preparing = reply.pedalboard_preparing === true;
    const showsPreparing = stage.state.status?.key === PREPARING.key;
    if (preparing && !stage.state.playing) stage.set({ preparing, status: PREPARING });
    else if (showsPreparing) stage.set({ preparing, status: null });
    else if (preparing !== stage.state.preparing) stage.set({ preparing });

    const shown = stage.track;
    const engine = reply.track_id ?? null;
    const before = this.lastHeld;
    this.lastHeld = shown ? { shown: shown.id, engine } : null;
    if (stage.state.nativeActive && this.followNative(reply) !== 'go') return;
    // The engine held the song on stage and now holds another: its own player moved on as the view took
    // the set back. What the view sent since (a seek, a section to loop) went to the wrong song or was
    // refused; the song on stage is loaded again, and everything it needs with it.
    if (!stage.state.nativeActive && shown && engine !== null && engine !== shown.id && before?.shown === shown.id && before.engine === shown.id) {
      this.parts.loader.moveTo(stage.state.index);
      return;
    }

    stage.engineEndAt = isFiniteNumber(reply.end_remaining_ms) ? stage.now() + reply.end_remaining_ms : null;
    const patch: Partial<ViewState> = { position: reply.position };
    if (stage.nativeStartArmed && reply.playing && !stage.state.playing) patch.playing = true;
    stage.set(patch);
    const warning = reply.warning ?? null;
    if (warning !== this.lastWarning) {
      const old = this.lastWarning;
      this.lastWarning = warning;
      if (warning) stage.set({ status: { text: warning } });
      else if (old && stage.state.status?.text === old && !stage.state.status.key) stage.set({ status: null });
    }
    this.parts.ending.check();
  }

  /**
   * Follows the native setlist player: 'moved' when the view moved to
   * another song, 'skip' when this reply is not about the group's set yet
   * (its position is not taken), 'go' otherwise.
   */
  private followNative(reply: EngineStatus): 'moved' | 'skip' | 'go' {
    const stage = this.stage;
    const tracks = stage.props.tracks;
    const plan = this.parts.group.plan;
    let index: number | null | undefined;
    if (plan) {
      const generation = this.parts.native.groupGeneration;
      index = generation === null ? -1 : localIndexForNativeStatus(tracks, plan, reply, generation);
      if (index < 0 && !reply.setlist_error) return 'skip';
    } else index = reply.setlist_index;
    let moved = false;
    if (reply.setlist_active && index !== null && index !== undefined && index >= 0 && tracks[index]?.id === reply.track_id) {
      const wait = reply.transition_wait_ms;
      if (isFiniteNumber(wait) && wait > 0) {
        stage.set({ pause: { until: stage.now() + wait, nextTrackId: reply.track_id ?? '' }, breakLeft: wait / 1000 });
      } else if (stage.state.pause) stage.set({ pause: null, breakLeft: 0 });
      if (index !== stage.state.index) {
        stage.nativeStartArmed = true;
        this.parts.loader.moveTo(index, reply);
        moved = true;
      }
    }
    const error = reply.setlist_error ?? null;
    if (error) stage.set({ status: { text: error } });
    if (stage.groupConnected && error && error !== this.lastSetlistError) stage.session?.setReady?.(false, null);
    this.lastSetlistError = error;
    const last = plan ? plan.autoAdvance !== true || reply.setlist_index === plan.entries.length - 1 : index === tracks.length - 1;
    if (!reply.playing && (error || (isFiniteNumber(reply.end_remaining_ms) && last)) && stage.state.playing) {
      // The player ended the set's last song: the program is finished, as when the view ends the set itself.
      const finished = !error && stage.state.index === tracks.length - 1;
      stage.set(finished ? { playing: false, status: { key: 'endReached' } } : { playing: false });
    }
    return moved ? 'moved' : 'go';
  }
}
