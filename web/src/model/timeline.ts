// Values derived from a track that the editor, the Perform view and the
// playback payloads must all compute the same way.
import { isFiniteNumber } from './guards';
import type { Block, Track } from './types';

const MIN_BLOCK_SECONDS = 0.1;
const START_STEP = 0.001;

export function blockDurationSeconds(block: Pick<Block, 'bars' | 'bpm' | 'sig'>): number {
  const [beats, unit] = block.sig;
  return Math.max(MIN_BLOCK_SECONDS, block.bars * beats * (60 / block.bpm) * (4 / unit));
}

export interface BlockTimeline {
  starts: number[];
  durs: number[];
  total: number;
}

export function blockTimeline(track: Pick<Track, 'blocks' | 'audioDurSec'>): BlockTimeline {
  const blocks = track.blocks;
  const audio = track.audioDurSec;
  if (isFiniteNumber(audio) && audio !== 0 && blocks.length > 0) {
    const starts: number[] = [];
    let natural = 0;
    blocks.forEach((block, i) => {
      const wished = isFiniteNumber(block.startSec) ? block.startSec : natural;
      const floor = i === 0 ? 0 : starts[i - 1] + START_STEP;
      // A start never goes back, even past the end of the audio.
      const start = Math.max(floor, Math.min(audio, wished));
      starts.push(start);
      natural = start + blockDurationSeconds(block);
    });
    const total = Math.max(audio, starts[starts.length - 1] + MIN_BLOCK_SECONDS);
    const durs = starts.map((start, i) => (i + 1 < starts.length ? starts[i + 1] : total) - start);
    return { starts, durs, total };
  }
  const starts: number[] = [];
  const durs: number[] = [];
  let total = 0;
  for (const block of blocks) {
    starts.push(total);
    const dur = blockDurationSeconds(block);
    durs.push(dur);
    total += dur;
  }
  return { starts, durs, total };
}

export function precountClickCount(track: Pick<Track, 'blocks' | 'defaultSig' | 'precountClicks'>): number {
  const beats = track.blocks[0]?.sig?.[0] ?? track.defaultSig?.[0] ?? 4;
  const fallback = Math.max(1, Math.round(beats));
  if (isFiniteNumber(track.precountClicks)) return Math.min(16, Math.max(1, Math.round(track.precountClicks)));
  return Math.min(16, fallback);
}
