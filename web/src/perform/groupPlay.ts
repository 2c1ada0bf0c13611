// Group play on the stage screen. The master announces its transport to
// the group; every device, the master included, plays the actions the
// session admits: a word at once, a transport once its track is loaded and
// prepared, started at the group's moment. In the program a transport with
// a plan is prepared as the engine's own set, bound to the native group.
// A newer action, leaving the group, a reset and the musician's own track
// change each begin a group operation that overtakes the older steps.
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
import { RU_ONLY } from '../i18n/russianTexts';
import { blockTimeline } from '../model/timeline';
import type { Track } from '../model/types';
import { buildGroupCatalog, buildGroupSetlistSongs, groupRateRefusal, groupSetlistReady, waitForSetlistStatus } from '../playback/groupPayloads';
import type { AudioStemInput, EngineStatus } from '../services/records/audio';
import { GroupStartScheduler, type StillCurrent, screenTimers } from './groupStart';
import { usesCompanion } from './nativeSetlist';
import { type Step, step } from './operations';
import type { StageParts } from './parts';
import { type StageDeps, errorMessage, errorValueText, hasBackingAudio, trackRate } from './stage';
import { NATIVE_SETLIST_CURRENT } from './texts';
import type { PerformGroupSession } from './types';

// A prepared follower seeks again at the start only past this much drift.
const START_DRIFT = 0.02;
const STATUS_PAUSE_MS = 20;

export class GroupPlay {
  private current: TransportState | null = null;
  private lastAction: GroupAction | null = null;
  // An action waiting until its track is loaded, and the track whose load finished.
  private pending: TransportState | null = null;
  private readyTrackId: string | null = null;
  // The master's user changed the track: re-announce with this playing state.
  private changedLocally = false;
  private replayPlaying: boolean | null = null;
  private announceSignature: string | null = null;
  private planError: string | null = null;
  private lastAdvanceKey: string | null = null;
  // Nothing of a group is left to forget (not connected since the last leave).
  private left = true;
  private registered: PerformGroupSession | null = null;
  private readonly scheduler: GroupStartScheduler;
  private readonly compiler: GroupQueueCompiler;
  // The plan is compiled again only when the tracks or the advance flag changed, not on every tick.
  private compiled: { tracks: Track[]; autoAdvance: boolean; plan: GroupQueuePlan | null; error: unknown } | null = null;

  constructor(
    private readonly parts: StageParts,
    deps: Pick<StageDeps, 'now' | 'createPlanId'>,
  ) {
    this.scheduler = new GroupStartScheduler({ now: () => deps.now(), ...screenTimers });
    this.compiler = new GroupQueueCompiler(deps.createPlanId ?? (() => crypto.randomUUID()));
  }

  private get stage() {
    return this.parts.stage;
  }

  /** The current group transport (what the group plays), or none. */
  get transport(): TransportState | null {
    return this.current;
  }

  /** The group's plan in force, while connected. */
  get plan(): GroupQueuePlan | null {
    return this.stage.groupConnected ? (this.current?.queue ?? null) : null;
  }

  /** A group plan that advances by itself is in force: the group, not the view, moves between songs. */
  get autoPlan(): boolean {
    return this.plan?.autoAdvance === true;
  }

  private setReady(ready: boolean, readyFor: ReturnType<typeof readyTargetOf> = null) {
    this.stage.session?.setReady?.(ready, readyFor);
  }

  // ---- the session ----

  /** The view plays the group's actions from the session it was given; a follower takes the current one at once. */
  syncRegistration() {
    const session = this.stage.session;
    if (session === this.registered) return;
    this.registered?.registerGroupPlayback?.(null);
    this.registered = session;
    if (!session) return;
    session.registerGroupPlayback?.((action) => this.applyGroupAction(action));
    if (session.status === 'connected' && !session.master && session.transport) this.applyGroupAction(session.transport);
  }

  /** After every change: leaving the group, and the master's announcements. */
  follow() {
    const session = this.stage.session;
    if (session?.status !== 'connected') {
      // Once left, there is nothing more to leave.
      if (this.left) return;
      this.leave();
      return;
    }
    this.left = false;
    if (session.master) this.announceOnChange();
  }

  private leave() {
    this.left = true;
    this.stage.ops.begin('group');
    this.changedLocally = false;
    this.replayPlaying = null;
    this.pending = null;
    this.announceSignature = null;
    this.planError = null;
    this.scheduler.cancel();
    if (this.current) {
      this.current = null;
      if (this.stage.state.nativeActive) this.parts.native.stop();
    }
  }

  /** The engine was reset: every group step under way is overtaken, the group's transport forgotten. */
  reset() {
    this.stage.ops.begin('group');
    this.scheduler.cancel();
    this.pending = null;
    this.current = null;
  }

  /** The screen closes: the handler goes and the session hears this device is not ready. */
  close() {
    this.scheduler.cancel();
    this.current = null;
    this.pending = null;
    const session = this.registered;
    this.registered = null;
    return session;
  }

  // ---- the master ----

  private compilePlan(): GroupQueuePlan {
    const { tracks } = this.stage.props;
    const autoAdvance = this.stage.state.autoAdvance;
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
    const stage = this.stage;
    const s = stage.state;
    const track = stage.track;
    // Ready means loaded: a song still loading has no ready track.
    if (!track || this.readyTrackId !== track.id) return;
    let plan: GroupQueuePlan | null = null;
    try {
      plan = this.compilePlan();
      this.planError = null;
    } catch (error) {
      const text = errorMessage(error);
      if (text !== this.planError) {
        this.planError = text;
        stage.set({ status: { text } });
        this.setReady(false);
      }
    }
    const signature = `${s.index}:${track.id}:${plan?.id ?? ''}`;
    // The engine already runs this very plan by itself: its song changes are not news to the group.
    const runsNatively = plan?.autoAdvance === true && s.nativeActive && this.parts.native.groupGeneration !== null && this.current?.queue?.id === plan.id;
    if (runsNatively || signature === this.announceSignature) {
      this.announceSignature = signature;
      return;
    }
    this.announceSignature = signature;
    const playing = this.replayPlaying ?? s.playing;
    this.replayPlaying = null;
    this.changedLocally = false;
    this.announce(s.position, playing, trackRate(track));
  }

  /**
   * Sends the master's transport for the current song with the group plan.
   * A plan that cannot be built drops a play (shown, counted as sent) and
   * sends a stop without it. True when the session took it.
   */
  announce(position: number, playing: boolean, rate: number): boolean {
    const stage = this.stage;
    const session = stage.session;
    const track = stage.track;
    if (!session?.send || !track) return false;
    const now = stage.now();
    let message: TransportState;
    try {
      message = masterTransport({ trackId: track.id, position, playing, rate, queue: this.compilePlan(), entryIndex: stage.state.index }, now);
    } catch (error) {
      stage.set({ status: { text: errorMessage(error) } });
      if (playing) return true;
      const kept = Number.isFinite(rate) && rate >= 0.25 && rate <= 4 ? rate : 1;
      message = masterTransport({ trackId: track.id, position, playing, rate: kept }, now);
    }
    return session.send(message);
  }

  /** The musician's own track change: a group action or adoption still on its way must not move the view back. */
  userTrackChange() {
    const stage = this.stage;
    stage.ops.begin('group');
    if (!stage.groupConnected) return;
    this.replayPlaying = stage.state.playing || stage.state.pause !== null;
    this.changedLocally = true;
    this.scheduler.cancel();
    this.pending = null;
    this.parts.transport.stopLocalPlayback();
  }

  // ---- the track ----

  /** The native player's song was taken over: it is ready as it is. */
  trackTaken(track: Track) {
    this.readyTrackId = track.id;
  }

  /** A track change while connected: readiness withdrawn; a change the group made keeps its transport pending. */
  trackChange() {
    const stage = this.stage;
    this.readyTrackId = null;
    if (!stage.groupConnected) return;
    const transport = this.current;
    this.setReady(false, transport ? readyTargetOf(transport) : null);
    this.scheduler.cancel();
    // The musician's own change does not take the group's transport up; the group's own change already made it pending.
    if (this.changedLocally || !transport) return;
    if (findLocalSongIndex(stage.props.tracks, transport) === stage.state.index) this.pending = transport;
  }

  /** The track finished loading; true when a pending group transport took it over. */
  trackReady(track: Track): boolean {
    this.readyTrackId = track.id;
    if (!this.pending) {
      this.stage.onChange();
      return false;
    }
    this.applyPending();
    return true;
  }

  /** A plain page follows a running group plan by the clock: a song change or the end re-applies the transport. */
  checkAdvance() {
    const stage = this.stage;
    const transport = this.current;
    if (stage.state.nativeActive || !transport?.playing || transport.queue?.autoAdvance !== true) return;
    let advanced: TransportState;
    try {
      advanced = advanceAutomaticTransport(transport, stage.now());
    } catch {
      return;
    }
    const index = findLocalSongIndex(stage.props.tracks, advanced);
    if (index === stage.state.index && (advanced.playing || !stage.state.playing)) return;
    const key = `${transport.queue.id}:${transport.executeAt}:${advanced.entryIndex}:${advanced.playing}`;
    if (key === this.lastAdvanceKey) return;
    this.lastAdvanceKey = key;
    this.applyGroupAction({ ...transport });
  }

  // ---- the actions every device plays ----

  /** Plays an action the group session admitted (the master's own included). */
  applyGroupAction = (action: GroupAction) => {
    const stage = this.stage;
    const parts = this.parts;
    if (stage.refused) {
      this.setReady(false);
      return;
    }
    if (action === this.lastAction) return;
    const groupStep = stage.ops.begin('group');
    this.changedLocally = false;
    this.replayPlaying = null;
    const nativeApplied = isObjectAction(action) ? (action as TransportState & { nativeApplied?: unknown }).nativeApplied : undefined;
    if (stage.desktop && isObjectAction(action) && action.queue && Number.isSafeInteger(nativeApplied)) {
      this.scheduler.adoptNative();
      this.pending = null;
      void this.adoptNativeApplied(action, nativeApplied as number, groupStep);
      return;
    }
    if (stage.state.nativeActive) parts.native.stop();
    this.lastAction = action;
    this.current = isObjectAction(action) ? action : null;
    // A start still waiting for its song to load is overtaken too: a word, or a song missing here, must not let it start later.
    this.pending = null;
    if (!isObjectAction(action)) {
      this.scheduler.cancel();
      if (action === 'play') {
        if (!stage.state.playing) parts.transport.startPlayback();
      } else parts.transport.stopLocalPlayback();
      return;
    }
    this.scheduler.cancel();
    let transport: TransportState;
    try {
      transport = advanceAutomaticTransport(action, stage.now());
    } catch (error) {
      parts.transport.stopLocalPlayback();
      this.setReady(false);
      stage.set({ status: { text: errorValueText(error) } });
      return;
    }
    const index = findLocalSongIndex(stage.props.tracks, transport);
    if (index < 0) {
      parts.transport.stopLocalPlayback();
      stage.set({ status: { key: 'groupSongMissing' } });
      this.setReady(false);
      return;
    }
    this.pending = transport;
    if (index === stage.state.index) {
      this.applyPending();
      return;
    }
    parts.transport.stopLocalPlayback();
    stage.set({ pause: null, breakLeft: 0 });
    parts.loader.moveTo(index);
  };

  /** The native group layer already started this action: the view takes over what the engine plays. */
  private async adoptNativeApplied(action: TransportState, generation: number, groupStep: Step) {
    const stage = this.stage;
    const plan = action.queue as GroupQueuePlan;
    let reply: EngineStatus | null;
    try {
      reply = await stage.engine.status();
    } catch (error) {
      if (groupStep.current()) stage.set({ status: { text: errorValueText(error) } });
      return;
    }
    if (!groupStep.current() || stage.refused || !reply) return;
    // Another plan or generation in the engine maps to no song here.
    const tracks = stage.props.tracks;
    const index = localIndexForNativeStatus(tracks, plan, reply, generation);
    if (index < 0) return;
    this.lastAction = action;
    this.current = action;
    stage.nativeStartArmed = true;
    this.parts.native.groupGeneration = generation;
    this.readyTrackId = reply.track_id;
    stage.set({ nativeActive: true, position: reply.position, playing: reply.playing });
    if (index !== stage.state.index) this.parts.loader.moveTo(index, reply);
    this.setReady(true, readyTargetOf(action));
  }

  /** Prepares the ready track for the pending transport and starts it at the group's moment. */
  /** Its callers refuse it while the engine is unusable; the reset that makes it so drops the pending transport. */
  applyPending = () => {
    const stage = this.stage;
    let transport = this.pending;
    if (!transport) return;
    if (transport.queue?.autoAdvance === true && transport.playing) {
      let advanced: TransportState;
      try {
        advanced = advanceAutomaticTransport(transport, stage.now());
      } catch (error) {
        this.failure(error);
        return;
      }
      if (findLocalSongIndex(stage.props.tracks, advanced) !== stage.state.index) {
        if (this.current) this.applyGroupAction({ ...this.current });
        return;
      }
      transport = advanced;
    }
    const track = stage.track;
    if (!track || transport.trackId !== this.readyTrackId || transport.trackId !== track.id) return;
    this.pending = null;
    const start = transport;
    const p0 = { value: start.position };
    this.scheduler.schedule(
      start,
      (current) => this.fire(start, track, p0.value, current),
      async (current) => {
        try {
          return await this.prepare(start, track, p0, current);
        } catch (error) {
          if (current()) this.failure(error);
          return false;
        }
      },
      () => {
        if (stage.desktop) stage.engine.cancelScheduledStart().catch((error) => stage.deps.log('audio_cancel_start', error));
      },
    );
  };

  private async prepare(transport: TransportState, track: Track, p0: { value: number }, scheduled: StillCurrent): Promise<boolean> {
    const stage = this.stage;
    const parts = this.parts;
    // The forced rate makes a new track object: the song is the same while its id is.
    const start = step(scheduled).and(() => !stage.refused && stage.track?.id === track.id);
    const timeline = blockTimeline(track);
    const total = timeline.total;
    const plan = transport.queue;
    if (!matchesEntryTiming(transport, total, timeline.starts[0] ?? 0)) {
      this.setReady(false);
      stage.set({ status: { text: RU_ONLY.groupLayoutDiffers } });
      return false;
    }
    if (plan?.autoAdvance === true && !stage.desktop) {
      const ids = new Set(plan.entries.map((e) => e.trackId));
      if (stage.props.tracks.some((t) => ids.has(t.id) && hasBackingAudio(t))) throw new Error(RU_ONLY.groupAudioNeedsDesktop);
    }
    if (stage.desktop) {
      await stage.engine.pause();
      if (!start.current()) return false;
      if (stage.props.audioProblemTrackId === track.id) {
        this.failure(null);
        return false;
      }
    }
    // A peer's rate is checked before it touches the song: a rate the editor never allows is refused, not stored.
    const refused = groupRateRefusal(transport.rate, track.title);
    if (refused) throw new Error(refused);
    parts.transport.stopLocalPlayback();
    if (trackRate(track) !== transport.rate) {
      stage.props.onPatchTrack(track.id, { playbackRate: transport.rate }, true);
      if (stage.desktop) await stage.engine.setPlaybackRate(transport.rate);
      if (!start.current()) return false;
    }
    p0.value = positionAt(transport, stage.now(), total);
    parts.transport.seekLocal(p0.value);

    if (stage.desktop && plan) {
      await stage.automation.settled();
      if (!start.current()) return false;
      const tracks = stage.props.tracks;
      const stemSets = (await stage.props.prepareSetlistStemSets(tracks)) as (track: Track) => AudioStemInput[][];
      if (!start.current()) return false;
      const clock = await stage.engine.queueClock(start.current);
      if (!clock || !start.current()) return false;
      const context = parts.native.songContext(stemSets);
      const songs = buildGroupSetlistSongs(transport, clock, stage.props.data, tracks, context);
      if (usesCompanion(songs) && !stage.props.quorrelStatus?.audioReady) throw new Error(RU_ONLY.companionNotReadyForGroup);
      stage.set({ nativeActive: true });
      let generation: number | null;
      try {
        generation = await stage.engine.setlist(songs);
      } catch (error) {
        if (!start.current()) return false;
        if (!errorMessage(error).includes(NATIVE_SETLIST_CURRENT)) throw error;
        // The engine's own player went on to the next song before it let go
        // of the set: this song loads again, and the group's transport waits
        // for it (a press meanwhile waits too).
        parts.loader.moveTo(stage.state.index);
        parts.native.stop();
        return false;
      }
      if (!start.current()) return false;
      if (typeof generation !== 'number') throw new Error(RU_ONLY.groupSetlistNoGeneration);
      parts.native.groupGeneration = generation;
      const waited = await waitForSetlistStatus(
        () => stage.engine.status(),
        groupSetlistReady(plan.id, generation),
        start.current,
        (ms) => new Promise<void>((resolve) => setTimeout(resolve, ms)),
        STATUS_PAUSE_MS,
      );
      if (!waited || !start.current()) return false;
      const code = stage.session?.code;
      if (!code) throw new Error(RU_ONLY.groupClosed);
      const catalog = buildGroupCatalog(clock, stage.props.data, tracks, stage.state.index, context);
      await stage.engine.groupBind({ code, queue: plan, songs, generation, catalog });
      if (!start.current()) return false;
    }

    // A plan that advances by itself went on while this was prepared: to another entry, or past its end.
    const now = this.current;
    if (now && now.playing && now.queue?.autoAdvance === true) {
      const advanced = advanceAutomaticTransport(now, stage.now());
      if (advanced.entryIndex !== transport.entryIndex || (!advanced.playing && transport.playing)) {
        this.applyGroupAction({ ...now });
        return false;
      }
    }

    if (stage.desktop && transport.playing && stage.engineHeld) {
      const p = positionAt(transport, stage.now(), total);
      if (p - p0.value > START_DRIFT) {
        parts.transport.seekLocal(p);
        p0.value = p;
      }
      const armed = await stage.engine.scheduleStart(transport.executeAt, transport.position, start.current);
      if (!start.current()) return false;
      stage.nativeStartArmed = armed === true;
    }
    if (stage.desktop) {
      const reply = await stage.engine.status();
      if (!start.current()) return false;
      const generation = parts.native.groupGeneration;
      const wrong =
        !reply ||
        !!reply.error ||
        (plan ? generation === null || localIndexForNativeStatus(stage.props.tracks, plan, reply, generation) < 0 : reply.track_id !== transport.trackId);
      if (wrong) {
        this.failure(null);
        return false;
      }
    }
    this.setReady(true, readyTargetOf(this.current ?? transport));
    return start.current();
  }

  /** The group's moment came: the song plays from where the master is now. */
  private fire(transport: TransportState, track: Track, p0: number, current: StillCurrent) {
    const stage = this.stage;
    if (!current() || !transport.playing || stage.track?.id !== track.id) return;
    try {
      const p = positionAt(transport, stage.now(), blockTimeline(track).total);
      if (!stage.nativeStartArmed && p - p0 > START_DRIFT) this.parts.transport.seekLocal(p);
      if (!stage.state.nativeActive) stage.automation.playStarted(stage.context(track));
      // The preparation stopped local playback: turning playing on starts the engine unless it starts by itself.
      stage.set({ playing: true });
    } catch (error) {
      this.failure(error);
    }
  }

  private failure(error: unknown) {
    const stage = this.stage;
    if (stage.state.nativeActive) this.parts.native.stop();
    this.setReady(false);
    this.parts.transport.stopLocalPlayback();
    const message = error instanceof Error ? error.message : '';
    stage.set({ status: message ? { text: message } : { key: 'groupStartFailed' } });
  }
}
