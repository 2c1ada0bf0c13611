// Auditioning the open track in the editor: start, pause, seek, the block
// repeat, the metronome and the status poll that follows the playhead.
// Every step re-checks the playback counter after each await, so a newer
// start, pause or seek always wins and an older one never plays over it.
import { blockTimeline, type BlockTimeline } from '../model/timeline';
import type { Block, MidiCue, Track } from '../model/types';
import type { EngineStatus } from '../services/records/audio';

export const POLL_MS = 75;
export const END_TOLERANCE = 0.02;
const REACH = 0.001;
const MIN_REPEAT = 0.099999999;

export interface Region {
  start: number;
  end: number;
}

export interface TransportAudio {
  play: () => Promise<unknown>;
  pause: () => Promise<unknown>;
  seek: (seconds: number) => Promise<unknown>;
  setOffset: (ms: number) => Promise<unknown>;
  status: () => Promise<EngineStatus | null>;
  metroEnabled: (on: boolean) => Promise<unknown>;
  metroSet: (bpm: number, beats: number, phaseSeconds: number) => Promise<unknown>;
  /** Rejects with the engine's text. */
  loopOnlyPlan: (loop: Region | null) => Promise<unknown>;
}

/** Preset switching as blocks pass; the devices' preset sender fills it. */
export interface BlockPresets {
  prepare: (track: Track, blockIndex: number) => void;
  activate: (track: Track, blockIndex: number) => void;
  /** The block selected again: its preset goes out once more. */
  resend: (track: Track, blockIndex: number) => void;
  reset: () => void;
}

export const NO_PRESETS: BlockPresets = { prepare: () => {}, activate: () => {}, resend: () => {}, reset: () => {} };

/**
 * The MIDI cue service as the editor uses it (the cues module fills it):
 * which cues a moment or a stretch of the song calls for, and their sending.
 */
export interface CueSending {
  /** The state cues in force at t, by destination. */
  stateAt: (cues: readonly MidiCue[], t: number) => MidiCue[];
  /** Timeline cues after a and up to b, in time order. */
  between: (cues: readonly MidiCue[], a: number, b: number) => MidiCue[];
  /** The state just before a loop's start, then the cues from there to t. */
  acrossLoop: (cues: readonly MidiCue[], start: number, t: number) => MidiCue[];
  /** Sends each cue's messages to its destination; rejects with the sender's text. */
  send: (cues: readonly MidiCue[]) => Promise<void>;
}

/** Until the cue service is part of the program: no cue is ever due. */
export const NO_CUES: CueSending = { stateAt: () => [], between: () => [], acrossLoop: () => [], send: async () => {} };

/** Cues sent just before a time count as already sent there. */
const CUE_EPSILON = 0.002;

export interface TransportDeps {
  desktop: boolean;
  audio: TransportAudio;
  /** The open track as the current mode plays it. */
  track: () => Track | null;
  engineHealthy: () => boolean;
  returnToStart: () => boolean;
  loadTrackAudio: (track: Track) => Promise<number | null>;
  applyBlockStems: (track: Track, block: Block | undefined) => Promise<boolean>;
  /** Stem states could not be applied at a start: forget the loaded track, show the mix problem. */
  mixFailed: (track: Track) => void;
  presetProblem: (error: unknown) => void;
  currentBlockId: () => string | null;
  selectBlock: (blockId: string) => void;
  presets?: BlockPresets;
  /** False while presets must not be switched (MIDI-script mode, the Perform view). */
  presetsWanted?: (track: Track) => boolean;
  cues?: CueSending;
  /** The open track's cues as the editor sends them: none unless it is in MIDI-script mode. */
  cueTimeline?: (track: Track) => readonly MidiCue[];
  log?: (what: string, error: unknown) => void;
  setInterval?: (run: () => void, ms: number) => unknown;
  clearInterval?: (handle: unknown) => void;
}

export interface TransportState {
  playing: boolean;
  starting: boolean;
  position: number;
  returnPoint: number;
  repeat: Region | null;
  metronome: boolean;
}

/** The block under a time: the last one whose start has been reached, else the first. */
export function blockIndexAt(timeline: BlockTimeline, t: number): number {
  let index = 0;
  timeline.starts.forEach((start, i) => {
    if (t + REACH >= start) index = i;
  });
  return index;
}

/**
 * The furthest later block whose preset must already be prepared at
 * `position`; on the last block of a looping track, block 0 once its lead
 * reaches the end.
 */
export function presetLookaheadIndex(
  blocks: readonly Pick<Block, 'presetLeadSec'>[],
  starts: readonly number[],
  end: number,
  position: number,
  current: number,
  rate: number,
  loop: boolean,
): number {
  const speed = Math.max(0.01, rate);
  const lead = (b: Pick<Block, 'presetLeadSec'> | undefined) => Math.min(10, Math.max(0, b?.presetLeadSec ?? 0)) * speed;
  let index = current;
  for (let b = current + 1; b < blocks.length; b += 1) {
    if (position + lead(blocks[b]) + REACH >= starts[b]) index = b;
  }
  if (loop && current === blocks.length - 1 && blocks.length > 0 && position + lead(blocks[0]) + REACH >= end) return 0;
  return index;
}

/** The block under the playhead as a repeat region, when it is long enough to repeat. */
export function repeatCandidate(track: Track | null, position: number): Region | null {
  if (!track) return null;
  const timeline = blockTimeline(track);
  if (!(timeline.total > 0) || timeline.starts.length === 0) return null;
  if ((track.audioStems ?? []).length > 0 && track.hasBacking && typeof track.audioDurSec !== 'number') return null;
  const i = blockIndexAt(timeline, position);
  const clamp = (v: number) => Math.min(timeline.total, Math.max(0, v));
  const start = clamp(timeline.starts[i]);
  const end = clamp(timeline.starts[i + 1] ?? timeline.total);
  return end - start >= MIN_REPEAT ? { start, end } : null;
}

function gridOf(block: Block | undefined) {
  return block ? { bpm: (block.bpm * block.sig[1]) / 4, beats: block.sig[0] } : null;
}

export class EditorTransport {
  #deps: TransportDeps;
  #state: TransportState = { playing: false, starting: false, position: 0, returnPoint: 0, repeat: null, metronome: true };
  #counter = 0;
  #listeners = new Set<() => void>();
  #poll: unknown = null;
  #ticking = false;
  #lastBlock: number | null = null;
  #lastLookahead: number | null = null;
  #cueCounter = 0;
  #cuePosition = 0;
  #cueChain: Promise<unknown> = Promise.resolve();

  constructor(deps: TransportDeps) {
    this.#deps = deps;
  }

  get state(): TransportState {
    return this.#state;
  }

  subscribe = (listener: () => void) => {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  };

  #set(patch: Partial<TransportState>) {
    this.#state = { ...this.#state, ...patch };
    for (const listener of this.#listeners) listener();
  }

  get #presets() {
    return this.#deps.presets ?? NO_PRESETS;
  }

  #healthy() {
    return this.#deps.engineHealthy();
  }

  /** Where cues have been sent up to. */
  get cuePosition(): number {
    return this.#cuePosition;
  }

  #presetsOn(track: Track) {
    return this.#deps.presetsWanted?.(track) ?? true;
  }

  #cues(track: Track): readonly MidiCue[] {
    return this.#deps.cueTimeline?.(track) ?? [];
  }

  get #cueService() {
    return this.#deps.cues ?? NO_CUES;
  }

  /**
   * Cues go out on one chain, in the order they were produced; a list made
   * before the cue counter moved (another track, a reset) is dropped.
   */
  #sendCues(list: readonly MidiCue[], failed?: (error: unknown) => void) {
    if (list.length === 0) return;
    const counter = this.#cueCounter;
    this.#cueChain = this.#cueChain
      .then(() => (counter === this.#cueCounter ? this.#cueService.send(list) : undefined))
      .catch((error: unknown) => (failed ? failed(error) : this.#deps.log?.('send MIDI cues', error)));
  }

  /** Manual cues (a controller's press or release) on the same chain as the timeline's. */
  sendCueList = (list: readonly MidiCue[], failed?: (error: unknown) => void) => this.#sendCues(list, failed);

  #cueStateAt(track: Track, t: number) {
    const cues = this.#cues(track);
    if (cues.length > 0) this.#sendCues(this.#cueService.stateAt(cues, t));
  }

  // --- start, pause, stop ---

  togglePlayback = () => {
    if (!this.#deps.desktop || !this.#deps.track()) return;
    if (this.#state.playing || this.#state.starting) void this.pauseEditor();
    else void this.startEditor(this.#state.position);
  };

  startEditor = async (p: number): Promise<void> => {
    const deps = this.#deps;
    const track = deps.track();
    if (!deps.desktop || !track || !this.#healthy()) return;
    const g = ++this.#counter;
    this.#set({ starting: true });
    const ok = () => this.#counter === g && this.#healthy();
    try {
      if (this.#state.playing) {
        this.#stopPoll();
        this.#set({ playing: false });
        await deps.audio.pause();
        if (!ok()) return;
      }
      const length = await deps.loadTrackAudio(track);
      if (length === null || !ok()) return;
      const timeline = blockTimeline(track);
      const first = timeline.starts[0] ?? 0;
      const region = this.#state.repeat;
      const s = region ? (p >= region.start && p < region.end ? p : region.start) : p >= length - END_TOLERANCE ? first : p;
      await deps.audio.setOffset(track.offsetMs ?? 0);
      if (!ok()) return;
      const index = blockIndexAt(timeline, s);
      if (!(await deps.applyBlockStems(track, track.blocks[index]))) {
        if (this.#counter === g) deps.mixFailed(track);
        return;
      }
      if (!ok()) return;
      await deps.audio.loopOnlyPlan(region);
      if (!ok()) return;
      this.#set({ returnPoint: s, position: s });
      const block = track.blocks[index];
      if (block) {
        if (deps.currentBlockId() === block.id) {
          if (this.#presetsOn(track)) this.#presets.resend(track, index);
        } else deps.selectBlock(block.id);
      }
      this.#cuePosition = s;
      const cues = this.#cues(track);
      if (cues.length > 0) this.#sendCues(region && s === region.start ? this.#cueService.acrossLoop(cues, s, s) : this.#cueService.stateAt(cues, s));
      await deps.audio.seek(s);
      if (!ok()) return;
      await this.#metronomeFor(track, s);
      if (!ok()) return;
      await deps.audio.play();
      if (!ok()) return;
      this.#set({ playing: true });
      this.#startPoll();
    } catch (error) {
      if (this.#counter === g) deps.presetProblem(error);
    } finally {
      if (this.#counter === g && this.#state.starting) this.#set({ starting: false });
    }
  };

  pauseEditor = async (): Promise<void> => {
    const deps = this.#deps;
    const g = ++this.#counter;
    this.#stopPoll();
    this.#set({ starting: false, playing: false });
    if (!deps.desktop) return;
    await deps.audio.pause();
    await deps.audio.metroEnabled(false);
    const status = await deps.audio.status();
    if (this.#counter !== g || !status || status.error) return;
    this.#set({ position: status.position });
    this.#cuePosition = status.position;
    const track = deps.track();
    const block = track?.blocks[blockIndexAt(blockTimeline(track), status.position)];
    if (block) deps.selectBlock(block.id);
  };

  stopEditor = async (): Promise<void> => {
    const afterPause = this.#counter + 1;
    await this.pauseEditor();
    if (this.#counter === afterPause) await this.jumpTo(0);
  };

  // --- moving the playhead ---

  jumpTo = async (t: number): Promise<void> => {
    const track = this.#deps.track();
    const block = track?.blocks[blockIndexAt(blockTimeline(track), t)];
    if (block) this.#deps.selectBlock(block.id);
    await this.seekEditor(t);
  };

  /** A block chosen with seek: playback returns here at the end of the song. */
  selectBlockWithSeek = async (blockId: string): Promise<void> => {
    const track = this.#deps.track();
    const index = track?.blocks.findIndex((b) => b.id === blockId) ?? -1;
    if (!track || index < 0) return;
    if (this.#deps.currentBlockId() === blockId && this.#presetsOn(track)) this.#presets.resend(track, index);
    this.#deps.selectBlock(blockId);
    const start = blockTimeline(track).starts[index] ?? 0;
    this.#set({ returnPoint: start });
    await this.seekEditor(start);
  };

  /** Playback returns here at the end of the song, and moves here now. */
  returnTo = async (seconds: number): Promise<void> => {
    this.#set({ returnPoint: seconds });
    await this.seekEditor(seconds);
  };

  seekEditor = async (t: number): Promise<void> => {
    const deps = this.#deps;
    const g = ++this.#counter;
    if (this.#state.starting) this.#set({ starting: false });
    const region = this.#state.repeat;
    if (region && (t < region.start || t >= region.end)) {
      this.#set({ repeat: null });
      if (deps.desktop) {
        try {
          await deps.audio.loopOnlyPlan(null);
        } catch (error) {
          deps.presetProblem(error);
        }
      }
    }
    if (this.#counter !== g) return;
    this.#set({ position: t });
    this.#lastBlock = null;
    const track = deps.track();
    this.#cuePosition = t;
    if (track) this.#cueStateAt(track, t);
    if (!deps.desktop || !track) return;
    await deps.applyBlockStems(track, track.blocks[blockIndexAt(blockTimeline(track), t)]);
    if (this.#counter !== g) return;
    await deps.audio.seek(t);
    if (this.#counter === g && this.#state.playing) await this.#metronomeFor(track, t);
  };

  toggleBlockRepeat = async (): Promise<void> => {
    if (!this.#healthy()) return;
    const region = this.#state.repeat;
    if (region) {
      this.#set({ repeat: null });
      if (this.#state.starting) await this.startEditor(this.#state.position);
      else if (this.#deps.desktop) await this.#deps.audio.loopOnlyPlan(null).catch(this.#deps.presetProblem);
      return;
    }
    const candidate = repeatCandidate(this.#deps.track(), this.#state.position);
    if (!candidate) return;
    this.#set({ repeat: candidate });
    await this.startEditor(candidate.start);
  };

  clearBlockRepeat = () => {
    if (this.#state.repeat) this.#set({ repeat: null });
  };

  toggleMetronome = async (): Promise<void> => {
    this.#set({ metronome: !this.#state.metronome });
    this.restartPoll();
    const track = this.#deps.track();
    if (this.#state.playing && track) await this.#metronomeFor(track, this.#state.position);
  };

  async #metronomeFor(track: Track, t: number) {
    const { audio, desktop } = this.#deps;
    if (!desktop) return;
    if (!this.#state.metronome) {
      await audio.metroEnabled(false);
      return;
    }
    const timeline = blockTimeline(track);
    const index = blockIndexAt(timeline, t);
    const grid = gridOf(track.blocks[index]);
    if (!grid) return;
    await audio.metroSet(grid.bpm, grid.beats, timeline.starts[index]);
    await audio.metroEnabled(true);
  }

  // --- leaving playback ---

  /** Another track was opened: playback stops and the playhead goes to its first block. */
  trackOpened = (track: Track | null) => {
    const { desktop, audio } = this.#deps;
    this.#counter += 1;
    this.#stopPoll();
    if (desktop) {
      void audio.pause();
      void audio.metroEnabled(false);
    }
    this.#cueCounter += 1;
    const position = track?.blocks[0]?.startSec ?? 0;
    this.#set({ starting: false, playing: false, repeat: null, position, returnPoint: position });
    this.#cuePosition = position - CUE_EPSILON;
    if (track) this.#sendCues(this.#cues(track).filter((c) => c.trigger === 'load'));
  };

  /** Stops playing and forgets every step under way (Perform view, engine trouble). */
  resetEditorPlayback = () => {
    const { desktop, audio } = this.#deps;
    this.#counter += 1;
    this.#cueCounter += 1;
    this.#presets.reset();
    this.#stopPoll();
    this.#set({ starting: false, playing: false });
    if (desktop) {
      void audio.pause();
      void audio.metroEnabled(false);
    }
  };

  /** Playing stops for a step to another track. */
  stopForTrackStep = () => {
    this.#counter += 1;
    this.#stopPoll();
    this.#set({ starting: false, playing: false });
    if (this.#deps.desktop) void this.#deps.audio.pause();
  };

  dispose() {
    this.#counter += 1;
    this.#stopPoll();
  }

  // --- the poll ---

  /** The track, its timeline or the metronome changed: the poll starts over. */
  restartPoll = () => {
    if (this.#poll === null) return;
    this.#stopPoll();
    this.#startPoll();
  };

  #startPoll() {
    const track = this.#deps.track();
    this.#lastLookahead = null;
    this.#lastBlock = track ? blockIndexAt(blockTimeline(track), this.#state.position) : null;
    const every = this.#deps.setInterval ?? ((run, ms) => setInterval(run, ms));
    this.#poll = every(() => void this.#tick(), POLL_MS);
  }

  #stopPoll() {
    if (this.#poll === null) return;
    (this.#deps.clearInterval ?? ((h) => clearInterval(h as ReturnType<typeof setInterval>)))(this.#poll);
    this.#poll = null;
  }

  async #tick() {
    if (this.#ticking || !this.#state.playing) return;
    this.#ticking = true;
    try {
      await this.#read();
    } finally {
      this.#ticking = false;
    }
  }

  async #read() {
    const deps = this.#deps;
    const track = deps.track();
    if (!track) return;
    const g = this.#counter;
    const status = await deps.audio.status();
    if (this.#counter !== g || !this.#state.playing || !status) return;
    if (status.error) {
      this.resetEditorPlayback();
      return;
    }
    const position = status.position;
    this.#set({ position });
    const timeline = blockTimeline(track);
    const region = this.#state.repeat;
    const cues = this.#cues(track);
    if (cues.length > 0) {
      const service = this.#cueService;
      if (region && position < this.#cuePosition) {
        this.#sendCues(service.between(cues, this.#cuePosition, region.end - CUE_EPSILON));
        this.#sendCues(service.acrossLoop(cues, region.start, position));
      } else this.#sendCues(service.between(cues, this.#cuePosition, position));
    }
    this.#cuePosition = position;
    const c = region ? blockIndexAt(timeline, region.start) : blockIndexAt(timeline, position);
    const rate = typeof track.playbackRate === 'number' && track.playbackRate > 0 ? track.playbackRate : 1;
    const l = region ? c : presetLookaheadIndex(track.blocks, timeline.starts, timeline.total, position, c, rate, track.loop === true);
    const presets = this.#presetsOn(track);
    if (presets && l !== this.#lastLookahead) this.#presets.prepare(track, l);
    const previous = this.#lastBlock;
    this.#lastLookahead = l;
    if (c !== previous) {
      this.#lastBlock = c;
      if (presets) {
        this.#presets.activate(track, c);
        if (l !== c) this.#presets.prepare(track, l);
      }
      await deps.applyBlockStems(track, track.blocks[c]);
      if (this.#counter !== g) return;
      const before = gridOf(previous === null ? undefined : track.blocks[previous]);
      const now = gridOf(track.blocks[c]);
      if (this.#state.metronome && now && (!before || before.bpm !== now.bpm || before.beats !== now.beats || track.blocks[previous!].sig[1] !== track.blocks[c].sig[1])) {
        await deps.audio.metroSet(now.bpm, now.beats, timeline.starts[c]);
        await deps.audio.metroEnabled(true);
      }
    }
    if (region || position < timeline.total - END_TOLERANCE || this.#counter !== g) return;
    if (track.loop) {
      // The wrap is a step of its own: a start, pause or seek made while it waits wins.
      const wrap = ++this.#counter;
      const first = timeline.starts[0] ?? 0;
      this.#cuePosition = first - CUE_EPSILON;
      this.#cueStateAt(track, first);
      this.#set({ position: first });
      // The wrap is a block change like any other: block 0's preset, prepared
      // ahead of the end, is activated now rather than left waiting.
      if (this.#lastBlock !== 0 && this.#presetsOn(track)) this.#presets.activate(track, 0);
      this.#lastBlock = 0;
      await deps.applyBlockStems(track, track.blocks[0]);
      if (this.#counter !== wrap) return;
      await deps.audio.seek(first);
      if (this.#counter === wrap && this.#state.metronome) await this.#metronomeFor(track, first);
      return;
    }
    this.#stopPoll();
    this.#set({ playing: false });
    await deps.audio.pause();
    if (this.#counter !== g) return;
    await deps.audio.metroEnabled(false);
    if (this.#counter !== g || !deps.returnToStart()) return;
    this.#counter += 1;
    const back = this.#state.returnPoint;
    this.#set({ position: back });
    await deps.audio.seek(back);
  }
}
