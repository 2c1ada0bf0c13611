import { describe, expect, it } from 'vitest';
import { appendedBlock, duplicateBlock, splitBlockAt } from '../model/newObjects';
import { blockTimeline } from '../model/timeline';
import type { Track } from '../model/types';
import { block } from '../test/fixtures';
import {
  type TapState,
  barsValue,
  breakValue,
  leadValue,
  measuredBarsText,
  preciseBounds,
  preciseTimeText,
  rateValue,
  removeBlock,
  reorderBlocks,
  sentBackingOffset,
  setBlockBars,
  setTrackMeter,
  setTrackTempo,
  tapTempo,
  timingText,
  toggleBlockStemMute,
} from './blockEdits';

const barTrack = (): Track => ({
  id: 't',
  title: 'T',
  hasBacking: false,
  blocks: [block('a', { bars: 4 }), block('b', { bars: 4 }), block('c', { bars: 4 })],
});
// 60 s of audio, blocks at 0, 20 and 40 s; the middle one is 10 bars at 120 bpm 4/4 (2 s a bar).
const timeTrack = (): Track => ({
  id: 't',
  title: 'T',
  hasBacking: true,
  audioDurSec: 60,
  blocks: [block('a', { startSec: 0, bars: 10 }), block('b', { startSec: 20, bars: 10 }), block('c', { startSec: 40, bars: 10 })],
});

describe('block length', () => {
  it('in a bar layout only the bars change, and the next start follows', () => {
    const before = blockTimeline(barTrack());
    expect([before.starts, before.total]).toEqual([[0, 8, 16], 24]);
    const after = setBlockBars(barTrack(), 'b', 6);
    expect(blockTimeline(after).starts).toEqual([0, 8, 20]);
  });

  it.each([
    ['12 bars push the last start by 4 s', 'b', 12, 12, [0, 20, 44]],
    ['40 bars stop at 19 (the last block before 59.95 s)', 'b', 40, 19, [0, 20, 58]],
    ['fewer bars pull the later starts forward', 'b', 6, 6, [0, 20, 32]],
    ['the last block keeps ending at the end of the audio', 'c', 5, 5, [0, 20, 50]],
    ['the last block never comes closer than 0.05 s to the one before', 'c', 40, 40, [0, 20, 20.05]],
    ['an empty value is 1 bar', 'a', '', 1, [0, 20, 40].map((s, i) => (i === 0 ? s : s - 18))],
  ] as const)('in a 60 s time layout: %s', (_, id, value, bars, starts) => {
    const after = setBlockBars(timeTrack(), id, value);
    expect(after.blocks.find((b) => b.id === id)?.bars).toBe(bars);
    after.blocks.forEach((b, i) => expect(b.startSec).toBeCloseTo(starts[i], 9));
  });

  it('the only block on its audio changes only its bars', () => {
    const track: Track = { ...timeTrack(), blocks: [block('a', { startSec: 0 })] };
    expect(setBlockBars(track, 'a', 3).blocks).toEqual([block('a', { startSec: 0, bars: 3 })]);
  });
});

describe('adding, duplicating, splitting, removing and reordering', () => {
  it.each([
    ['append on audio takes the second half of the last block', () => appendedBlock(timeTrack(), 7, 'Block'), 50],
    ['split at 30 s inside 20..40 starts at 30', () => splitBlockAt(timeTrack(), 30, 7, 'Block').blocks[2], 30],
    ['duplicate starts halfway to the next boundary', () => duplicateBlock(timeTrack(), 'b', 7, 'Block').blocks[2], 30],
  ])('%s', (_, make, start) => {
    expect(make().startSec).toBe(start);
  });

  it('a split copies tempo, meter and preset but no switches, and renumbers placeholder names', () => {
    const track = timeTrack();
    track.blocks[1] = { ...track.blocks[1], name: 'Chorus', bpm: 90, sig: [3, 4], presetId: 'p1', overrides: { fx: true } };
    track.blocks[2] = { ...track.blocks[2], name: 'Block 3' };
    const after = splitBlockAt(track, 30, 7, 'Block');
    expect(after.blocks.map((b) => b.name)).toEqual(['Block a', 'Chorus', 'Block 3', 'Block 4']);
    expect(after.blocks[2]).toMatchObject({ bpm: 90, sig: [3, 4], presetId: 'p1', overrides: {}, mutedStemIds: [] });
  });

  it.each([
    [['Block 3', 'block 12', 'Название блока', '  '], ['Блок 1', 'Блок 2', 'Блок 3', 'Блок 4']],
    [['Chorus', 'Блок 9'], ['Блок 1', 'Chorus']],
  ])('reordering renumbers %j', (names, renumbered) => {
    const track: Track = { ...barTrack(), blocks: names.map((name, i) => block(`x${i}`, { name })) };
    const moved = reorderBlocks(track, 'x0', 'x1', 'Блок');
    expect(moved.blocks.map((b) => b.id).slice(0, 2)).toEqual(['x1', 'x0']);
    expect(moved.blocks.map((b) => b.name)).toEqual(renumbered);
  });

  it('removing selects the block before, the first when it was the first, and keeps the only block', () => {
    expect(removeBlock(barTrack(), 'b', 'Block')?.selectId).toBe('a');
    expect(removeBlock(barTrack(), 'a', 'Block')?.selectId).toBe('b');
    expect(removeBlock({ ...barTrack(), blocks: [block('a')] }, 'a', 'Block')).toBeNull();
  });

  it('mutes and unmutes a stem in one block', () => {
    const once = toggleBlockStemMute(barTrack(), 'b', 'st1');
    expect(once.blocks[1].mutedStemIds).toEqual(['st1']);
    expect(toggleBlockStemMute(once, 'b', 'st1').blocks[1].mutedStemIds).toEqual([]);
  });
});

describe('track tempo and meter', () => {
  it('a tempo change moves the blocks at the old tempo and leaves a 90 bpm block alone', () => {
    const track: Track = { ...barTrack(), defaultBpm: 120, blocks: [block('a'), block('b', { bpm: 90 }), block('c')] };
    expect(setTrackTempo(track, 100).blocks.map((b) => b.bpm)).toEqual([100, 90, 100]);
  });

  it('without a stored tempo the commonest block tempo is the old one, the first reaching it winning', () => {
    const track: Track = { ...barTrack(), blocks: [block('a', { bpm: 90 }), block('b', { bpm: 100 }), block('c', { bpm: 100 }), block('d', { bpm: 90 })] };
    // 100 reaches two blocks first.
    expect(setTrackTempo(track, 80).blocks.map((b) => b.bpm)).toEqual([90, 80, 80, 90]);
  });

  it('a meter change moves the blocks in the old meter', () => {
    const track: Track = { ...barTrack(), blocks: [block('a'), block('b', { sig: [6, 8] })] };
    const after = setTrackMeter(track, [3, 4]);
    expect([after.defaultSig, after.blocks.map((b) => b.sig)]).toEqual([[3, 4], [[3, 4], [6, 8]]]);
  });
});

describe('tap tempo', () => {
  const taps = (times: number[]) => {
    let state: TapState = { taps: [] };
    return times.map((t) => {
      const result = tapTempo(state, t);
      state = result.state;
      return result.bpm;
    });
  };
  it.each([
    ['a tap every 500 ms gives 120 from the second tap on', [0, 500, 1000, 1500], [undefined, 120, 120, 120]],
    ['a gap of more than 2.5 s starts over', [0, 500, 3001, 3501], [undefined, 120, undefined, 120]],
    ['taps 150 ms apart are ignored after the first', [0, 150, 500], [undefined, undefined, 120]],
    ['a tap no later than the last starts over', [1000, 1000, 1600], [undefined, undefined, 100]],
    ['only the last 9 taps count', [0, 1000, 2000, 2500, 3000, 3500, 4000, 4500, 5000, 5500, 6000], [undefined, 60, 60, 72, 80, 86, 90, 93, 96, 107, 120]],
  ])('%s', (_, times, tempos) => {
    expect(taps(times)).toEqual(tempos);
  });
});

describe('field values', () => {
  it.each([
    ['bars', barsValue, [['', 1], ['abc', 1], [0, 1], [2.6, 3], ['7', 7]]],
    ['break', breakValue, [['', 0], [-3, 0], [700, 600], [12.4, 12]]],
    ['lead', leadValue, [['', 0], [-1, 0], [10.5, 10], [2.35, 2.35]]],
    ['rate', rateValue, [[0.847, 0.85], [0.3, 0.5], [1.4, 1.25]]],
    ['sent backing offset', sentBackingOffset, [[12000, 5000], [-7000.5, -5000], [undefined, 0], [250, 250]]],
  ] as const)('%s', (_, fn, cases) => {
    for (const [input, output] of cases) expect((fn as (v: unknown) => number)(input)).toBe(output);
  });

  it('shows timings, precise times and measured bars', () => {
    expect([timingText(62.5), timingText(500), timingText(2000)]).toEqual(['62.50', '500.0', '2000']);
    expect([preciseTimeText(65.25), preciseTimeText(5), preciseTimeText(-1)]).toEqual(['1:05.25', '0:05.00', '0:00.00']);
    expect([measuredBarsText(20, block('a')), measuredBarsText(3, block('a'))]).toEqual(['10.0', '1.50']);
  });

  it('gives the precise editor its ranges', () => {
    expect(preciseBounds(timeTrack(), 1)).toEqual({ start: 20, end: 40, startRange: [0.05, 39.95], endRange: [20.05, 60], nextId: 'c' });
    expect(preciseBounds(timeTrack(), 0)).toMatchObject({ startRange: [0, 19.95], endRange: [0.05, 40] });
    expect(preciseBounds(timeTrack(), 2)).toMatchObject({ end: 60, endRange: null, nextId: null });
  });
});
