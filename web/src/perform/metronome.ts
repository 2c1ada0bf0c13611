// The click while the stage screen is open: on or off as the setting, a
// break and a load allow, and the grid of the block under the position for
// a track the engine does not hold (a held track's grids come with its plan).
import type { Track } from '../model/types';
import { blockTimesAt } from './screenMath';
import type { Stage } from './stage';

export function blockGrid(track: Track, block: number) {
  const b = track.blocks[block];
  if (!b) return null;
  return { bpm: (b.bpm * b.sig[1]) / 4, beats: b.sig[0], denominator: b.sig[1] };
}

export class StageMetronome {
  // The last grid sent, and whether the click was last switched on.
  private sent: { index: number; bpm: number; beats: number; denominator: number } | null = null;
  private on: boolean | null = null;

  constructor(private readonly stage: Stage) {}

  /** After every change; a count-in keeps the click it set. */
  sync() {
    const stage = this.stage;
    const s = stage.state;
    const track = stage.track;
    if (!stage.desktop || s.countingIn) return;
    if (!this.allowed() || !track) {
      this.enable(false);
      return;
    }
    const block = blockTimesAt(track.blocks, stage.timeline, s.position).index;
    const grid = blockGrid(track, block);
    if (!grid) return;
    const sent = this.sent;
    const same = sent && sent.index === s.index && sent.bpm === track.blocks[block].bpm && sent.beats === grid.beats && sent.denominator === grid.denominator;
    if (!same && !stage.engineHeld) {
      this.sent = { index: s.index, bpm: track.blocks[block].bpm, beats: grid.beats, denominator: grid.denominator };
      void stage.engine.metroSet(grid.bpm, grid.beats, stage.timeline.starts[block] ?? 0);
    }
    this.enable(true);
  }

  /** Whether the click may sound now: the setting on, no break before a start the engine does not hold, no load. */
  allowed(): boolean {
    const s = this.stage.state;
    return s.settings.metronome && !(s.pause && !this.stage.nativeStartArmed) && !s.loading && s.audio !== 'loading';
  }

  /** Switches the click; `force` sends it even when it was last switched the same way. */
  enable(on: boolean, force = false) {
    if (!this.stage.desktop) return;
    if (!force && this.on === on) return;
    this.on = on;
    void this.stage.engine.metroEnabled(on);
  }

  /** As the setting says, sent whatever was sent before. */
  restore() {
    this.forget();
    this.enable(this.stage.state.settings.metronome, true);
  }

  /** The grid of block 0, at its start. */
  setBlock0(track: Track) {
    const grid = blockGrid(track, 0);
    if (!grid) return;
    this.sent = { index: this.stage.state.index, bpm: track.blocks[0].bpm, beats: grid.beats, denominator: grid.denominator };
    void this.stage.engine.metroSet(grid.bpm, grid.beats, this.stage.start0);
  }

  /** The next sync sends the grid again. */
  forget() {
    this.sent = null;
  }
}
