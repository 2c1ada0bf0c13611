// The stage screen's presets and cues. A track in automatic mode hands its
// block presets to the engine's preset timeline when the engine holds it,
// and the interface's own sender switches them otherwise; a track in MIDI
// script mode hands its cues to the engine's MIDI timeline, and the screen
// fires them itself when the engine does not run them. Three chains keep
// the order of what goes out (preset timeline, MIDI timeline, MIDI sends):
// a clearing command never overtakes the arming it replaces.
import { blockIndexAt, presetLookaheadIndex } from '../audio/transport';
import { cueDestination, cueStateAcrossLoop, cueStateAt, createManualCueLatch, manualCuesForAction, sendCues, type CueSend } from '../cues/player';
import { activateBlockPreset, createPresetSender, prepareBlockPreset, resetPresetSender, type PresetSender } from '../midi/presetSender';
import { normalizeMidiCues } from '../model';
import { blockTimeline } from '../model/timeline';
import type { MidiCue, PresetDestination, Track } from '../model/types';
import { blockCuesToTimeline } from '../playback/midiMessages';
import { buildPresetTimelineBlocks } from '../playback/payloads';
import { type PresetTransport, type SenderDeps, scheduleMidiTimeline, schedulePresetTimeline } from '../playback/senders';
import { type CompanionTarget, buildBlockPresetRequest, routeKey, routeThroughCompanion } from '../presets/library';
import type { AutomationContext, AutomationHost, AutomationView, PerformAutomation } from './automation';

export const PRESET_TIMELINE_UNAVAILABLE = 'native preset timeline is unavailable';

/** Cues within a millisecond after a time count as reached. */
const DUE = 0.001;
/** A load, a loop restart and a count-in end count the cues just before the start as fired. */
const BEFORE = 0.002;

export type PresetMode = 'automatic' | 'midi-script' | 'pedalboard';

export function presetMode(track: Pick<Track, 'presetControlMode'> | undefined): PresetMode {
  const mode = track?.presetControlMode;
  return mode === 'pedalboard' || mode === 'midi-script' ? mode : 'automatic';
}

/** The cues the track plays: block cues placed at their block's start. */
export function trackCues(track: Track | undefined): MidiCue[] {
  if (!track) return [];
  return blockCuesToTimeline(normalizeMidiCues(track), track.blocks, blockTimeline(track).starts);
}

/** Timeline cues reached at `position` and not fired yet, in order of time. */
export function dueTimelineCues(cues: readonly MidiCue[], position: number, fired: ReadonlySet<string>): MidiCue[] {
  return cues
    .map((cue, index) => ({ cue, index }))
    .filter(({ cue }) => cue.trigger === 'timeline' && (cue.atSec ?? 0) <= position + DUE && !fired.has(cue.id))
    .sort((x, y) => (x.cue.atSec ?? 0) - (y.cue.atSec ?? 0) || x.index - y.index)
    .map(({ cue }) => cue);
}

export interface StageAutomationDeps {
  /** The engine's timeline commands (desktop flag, command bridge, pending port syncs). */
  senders: SenderDeps;
  /** The plain preset transport: direct MIDI and companion commands. */
  transport: PresetTransport;
  /** Sends a cue's messages to its destination now. */
  sendCue: CueSend;
}

const changedFrom = (old: readonly unknown[] | null, now: readonly unknown[]) => old === null || old.length !== now.length || old.some((v, i) => !Object.is(v, now[i]));

/** The companion targets by what they hold: a status read anew every second is a new list each time. */
const targetsKey = (targets: readonly CompanionTarget[]) => JSON.stringify(targets.map((t) => [t.id, t.ready, t.midiPort]));

const messageOf = (error: unknown) => (error instanceof Error ? error.message : String(error));

export class StageAutomation implements PerformAutomation {
  readonly sender: PresetSender;
  private host: AutomationHost | null = null;
  private readonly deps: StageAutomationDeps;

  // The three chains and the generation that drops queued sends.
  private presetChain: Promise<void> = Promise.resolve();
  private midiChain: Promise<void> = Promise.resolve();
  private sendChain: Promise<void> = Promise.resolve();
  private sendGen = 0;

  // Native preset timeline.
  private presetKey: unknown[] | null = null;
  private presetArmed = false;
  private presetArmedTrackId: string | null = null;
  private presetGen = 0;
  private presetArming: Promise<void> | null = null;
  /** Raised by a failed native arming: the interface's sender takes the track over. */
  private errorCounter = 0;

  // Native MIDI timeline.
  private midiKey: unknown[] | null = null;
  private midiArmed = false;
  private midiGen = 0;
  private midiArming: Promise<void> = Promise.resolve();

  // Interface-side presets.
  private prepareKey: unknown[] | null = null;
  private activateKey: unknown[] | null = null;

  // Cues.
  private fired = new Set<string>();
  private readonly latch = createManualCueLatch();
  private releaseKey: unknown[] | null = null;
  private wasPlaying = false;
  private contextKey: string | null = null;
  private reacting = false;

  constructor(deps: StageAutomationDeps) {
    this.deps = deps;
    this.sender = createPresetSender(deps.transport);
  }

  private view(): AutomationView | null {
    return this.host?.view() ?? null;
  }

  private reportError(error: unknown) {
    this.host?.report({ text: `MIDI: ${messageOf(error)}` });
  }

  // ---- lifetime ----

  open(host: AutomationHost) {
    this.host = host;
    this.changed();
  }

  close() {
    const host = this.host;
    if (!host) return;
    const v = host.view();
    if (!v.nativeSetlist) {
      this.clearPresetTimeline();
      this.clearMidiTimeline(v);
    }
    this.releaseManualCues();
    host.controllerContext([]);
    this.host = null;
  }

  resetSender() {
    resetPresetSender(this.sender);
    // What the sender activated is gone: the current block is activated again.
    this.activateKey = null;
    this.prepareKey = null;
  }

  engineReset() {
    this.sendGen += 1;
    this.resetSender();
  }

  settled(): Promise<void> {
    return Promise.all([this.presetChain, this.midiChain, this.sendChain, this.sender.operationTail]).then(() => undefined);
  }

  // ---- reactions ----

  changed() {
    const v = this.view();
    if (!v || this.reacting) return;
    this.reacting = true;
    try {
      this.followPresetTimeline(v);
      this.followMidiTimeline(v);
      this.followInterfacePresets(v);
      this.fireDueCues(v);
      this.followRelease(v);
      this.followControllerContext(v);
    } finally {
      this.reacting = false;
    }
  }

  private currentBlock(v: AutomationView) {
    const track = v.track;
    if (!track || track.blocks.length === 0) return -1;
    return blockIndexAt(blockTimeline(track), v.position);
  }

  private request(v: AutomationView, index: number) {
    const block = v.track?.blocks[index];
    if (!v.track || !block) return null;
    return routeThroughCompanion(buildBlockPresetRequest(v.data, v.track.id, block), v.targets);
  }

  // ---- the engine's preset timeline ----

  private presetInputs(v: AutomationView): unknown[] {
    const t = v.track;
    const d = v.data;
    return [
      t?.id,
      t?.blocks,
      t?.playbackRate,
      presetMode(t),
      v.section?.start,
      v.section?.end,
      d.presets,
      d.effects,
      d.effectGroups,
      d.presetDestinations,
      d.presetGroups,
      v.muteInactive,
      v.companionEnabled,
      v.audioReady,
      targetsKey(v.targets),
      v.recoveryToken,
      v.prepRevision,
      v.desktop,
      v.engineHeld,
      v.loading,
      v.nativeSetlist,
      v.nativeMayTakeOver,
    ];
  }

  private followPresetTimeline(v: AutomationView) {
    const key = this.presetInputs(v);
    if (!changedFrom(this.presetKey, key)) return;
    const hadRun = this.presetArmed || this.presetArming !== null;
    this.presetKey = key;
    this.presetGen += 1;
    // The native setlist arms its songs' timelines itself: nothing to clear then.
    if (v.nativeSetlist) {
      this.presetArmed = false;
      this.presetArming = null;
      return;
    }
    if (hadRun) this.clearPresetTimeline();
    const track = v.track;
    const applies = v.desktop && v.engineHeld && !v.loading && !v.nativeMayTakeOver && !!track && presetMode(track) === 'automatic';
    if (!applies || !track) {
      this.presetArming = null;
      return;
    }
    const section = v.section;
    const blocks = buildPresetTimelineBlocks(v.data, track, v.targets, v.muteInactive).filter((b) => !section || b.atSec < section.end);
    if (blocks.some((b) => b.route.kind === 'quorrel') && !v.audioReady) {
      // The companion host cannot play yet: the interface's sender switches.
      this.presetArmed = false;
      this.presetArming = null;
      return;
    }
    const rearm = this.presetArmedTrackId === track.id;
    this.presetArmedTrackId = track.id;
    this.presetArmed = true;
    const gen = this.presetGen;
    const starts = blockTimeline(track).starts;
    const arming = this.onPresetChain(async () => {
      await this.sender.operationTail;
      if (gen !== this.presetGen) return;
      const now = this.view() ?? v;
      const current = this.request(now, Math.max(0, this.currentBlock(now)));
      const second = starts[1];
      const replayCurrent = rearm || (second !== undefined && now.position >= second) || this.sender.activeRouteKey !== routeKey(current?.route);
      const armed = await schedulePresetTimeline(this.deps.senders, blocks, replayCurrent);
      if (!armed) throw new Error(PRESET_TIMELINE_UNAVAILABLE);
    }).catch((error) => {
      if (gen !== this.presetGen) return;
      this.presetArmed = false;
      this.errorCounter += 1;
      this.reportError(error);
      this.changed();
    });
    this.presetArming = arming;
  }

  private onPresetChain(step: () => Promise<void>): Promise<void> {
    const run = this.presetChain.then(step);
    this.presetChain = run.catch(() => undefined);
    return run;
  }

  private clearPresetTimeline() {
    this.presetArmed = false;
    this.presetArming = null;
    this.onPresetChain(async () => {
      await schedulePresetTimeline(this.deps.senders, [], false);
    }).catch((error) => this.reportError(error));
  }

  armTrack(): Promise<void> {
    this.changed();
    return this.presetArming ?? Promise.resolve();
  }

  // ---- the engine's MIDI timeline ----

  private followMidiTimeline(v: AutomationView) {
    const track = v.track;
    const key = [track?.id, track?.midiCues, track?.blocks, v.data.presetDestinations, presetMode(track), v.section?.start, v.section?.end, v.prepRevision, v.nativeSetlist, v.desktop, v.engineHeld];
    if (!changedFrom(this.midiKey, key)) return;
    this.midiKey = key;
    this.midiGen += 1;
    this.midiArmed = false;
    if (v.nativeSetlist) return;
    // The engine runs the cues only of the song it holds; another song's timeline is cleared.
    const scripted = v.desktop && v.engineHeld && presetMode(track) === 'midi-script';
    const end = v.section?.end;
    const cues = scripted ? trackCues(track).filter((c) => c.trigger !== 'timeline' || end === undefined || (c.atSec ?? 0) < end) : [];
    this.scheduleMidi(cues, scripted, v.data.presetDestinations);
  }

  private scheduleMidi(cues: MidiCue[], scripted: boolean, destinations: readonly PresetDestination[]) {
    const gen = this.midiGen;
    const run = this.midiChain.then(async () => {
      const answer = await scheduleMidiTimeline(this.deps.senders, cues, destinations);
      if (gen === this.midiGen) this.midiArmed = answer && scripted;
    });
    this.midiChain = run.catch((error) => {
      if (gen === this.midiGen) this.reportError(String(error));
    });
    this.midiArming = this.midiChain;
  }

  private clearMidiTimeline(v: AutomationView) {
    this.midiGen += 1;
    this.midiArmed = false;
    this.midiKey = null;
    this.scheduleMidi([], false, v.data.presetDestinations);
  }

  armMidiTimeline(): Promise<void> {
    this.changed();
    return this.midiArming;
  }

  // ---- the interface's own block presets ----

  private followInterfacePresets(v: AutomationView) {
    const track = v.track;
    const native = v.nativeSetlist || (this.presetArmed && v.engineHeld);
    const applies = !!track && presetMode(track) === 'automatic' && !native;
    const current = this.currentBlock(v);
    if (!applies || !track || current < 0) {
      this.prepareKey = null;
      this.activateKey = null;
      return;
    }
    const timeline = blockTimeline(track);
    const rate = Math.max(0.01, track.playbackRate ?? 1);
    let lookahead = current;
    if (v.playing && !v.countingIn) {
      const section = v.section;
      const blocks = section ? track.blocks.filter((_, i) => timeline.starts[i] < section.end) : track.blocks;
      const starts = timeline.starts.slice(0, blocks.length);
      const end = section ? section.end : timeline.total;
      lookahead = presetLookaheadIndex(blocks, starts, end, v.position, Math.min(current, blocks.length - 1), rate, !section && track.loop === true);
    }
    const library = [v.data.presets, v.data.effects, v.data.presetDestinations, v.data.presetGroups, targetsKey(v.targets)];
    const prepareKey = [track.id, lookahead, this.errorCounter, ...library];
    if (changedFrom(this.prepareKey, prepareKey)) {
      this.prepareKey = prepareKey;
      const request = this.request(v, lookahead);
      if (request) prepareBlockPreset(this.sender, request).promise.catch((error) => this.reportError(error));
    }
    if (v.inBreak) return;
    const activateKey = [track.id, current, this.errorCounter];
    if (!changedFrom(this.activateKey, activateKey)) return;
    this.activateKey = activateKey;
    const request = this.request(v, current);
    if (!request) return;
    activateBlockPreset(this.sender, v.data, request, v.muteInactive, v.targets)
      .then((activated) => {
        // A seek meanwhile moved the lookahead: what it needs was prepared by then.
        if (!activated || lookahead === current || changedFrom(this.prepareKey, prepareKey)) return;
        const ahead = this.request(v, lookahead);
        if (ahead) prepareBlockPreset(this.sender, ahead).promise.catch((error) => this.reportError(error));
      })
      .catch((error) => this.reportError(error));
  }

  // ---- cues ----

  private fireCues(cues: readonly MidiCue[]) {
    const v = this.view();
    if (!v || presetMode(v.track) !== 'midi-script' || cues.length === 0) return;
    // The engine's timeline fires the play cues of the song it holds when it starts.
    const list = v.desktop && v.engineHeld ? cues.filter((c) => c.trigger !== 'play') : cues;
    this.queueSend(list);
  }

  private queueSend(cues: readonly MidiCue[]) {
    if (cues.length === 0) return;
    const gen = this.sendGen;
    const destinations = this.view()?.data.presetDestinations ?? [];
    this.sendChain = this.sendChain
      .then(async () => {
        if (gen !== this.sendGen) return;
        await sendCues(cues, destinations, this.deps.sendCue);
      })
      .catch((error) => this.reportError(error));
  }

  private markCuesFired(track: Track, position: number) {
    this.fired = new Set(
      trackCues(track)
        .filter((c) => c.trigger === 'timeline' && (c.atSec ?? 0) <= position + DUE)
        .map((c) => c.id),
    );
  }

  private fireDueCues(v: AutomationView) {
    if (!v.playing || v.countingIn || v.inBreak || presetMode(v.track) !== 'midi-script') return;
    if (v.nativeSetlist || (this.midiArmed && v.engineHeld)) return;
    const due = dueTimelineCues(trackCues(v.track), v.position, this.fired);
    if (due.length === 0) return;
    for (const cue of due) this.fired.add(cue.id);
    this.fireCues(due);
  }

  trackLoaded(context: AutomationContext, position: number) {
    this.fireCues(trackCues(context.track).filter((c) => c.trigger === 'load'));
    this.markCuesFired(context.track, position - BEFORE);
  }

  playStarted(context: AutomationContext) {
    this.fireCues(trackCues(context.track).filter((c) => c.trigger === 'play'));
  }

  positionMoved(context: AutomationContext, position: number) {
    this.fireCues(cueStateAt(trackCues(context.track), position));
    this.markCuesFired(context.track, position);
  }

  markFired(context: AutomationContext, position: number) {
    this.markCuesFired(context.track, position);
  }

  loopWrapped(context: AutomationContext, start: number, position: number) {
    this.fireCues(cueStateAcrossLoop(trackCues(context.track), start, position));
    this.markCuesFired(context.track, position);
  }

  manualCue(action: string, trigger?: string) {
    const host = this.host;
    if (!host) return;
    const v = host.view();
    const release = trigger === 'release';
    const cues = presetMode(v.track) === 'midi-script' ? manualCuesForAction(trackCues(v.track), action) : [];
    if (cues.length === 0) {
      if (!release) host.report({ key: 'midiSongActionUnavailable' });
      return;
    }
    const destinations = v.data.presetDestinations;
    const reachable = cues.filter((cue) => {
      const destination = cueDestination(cue, destinations);
      return destination?.kind === 'midi' && destination.enabled && !!destination.portName;
    });
    if (reachable.length === 0) {
      host.report({ key: 'midiSongDeviceUnavailable' });
      return;
    }
    this.fireCues(this.latch.apply(reachable, release));
  }

  /** Sends the release of every held or toggled manual cue, whatever the mode. */
  releaseManualCues() {
    this.queueSend(this.latch.releaseAll());
  }

  private followRelease(v: AutomationView) {
    const key = [v.track?.id, presetMode(v.track), v.controllerConnectionKey];
    const stopped = this.wasPlaying && !v.playing;
    this.wasPlaying = v.playing;
    if (changedFrom(this.releaseKey, key) || stopped) {
      this.releaseKey = key;
      this.releaseManualCues();
    }
  }

  private followControllerContext(v: AutomationView) {
    const ids = presetMode(v.track) === 'midi-script' ? trackCues(v.track).filter((c) => c.trigger === 'manual').map((c) => c.id) : [];
    const key = JSON.stringify([v.track?.id, ids]);
    if (key === this.contextKey) return;
    this.contextKey = key;
    this.host?.controllerContext(ids);
  }
}
