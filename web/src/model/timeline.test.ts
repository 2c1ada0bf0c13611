import { describe, expect, it } from 'vitest';
import { block } from '../test/fixtures';
import { blockDurationSeconds, blockTimeline, precountClickCount } from './timeline';

describe('blockDurationSeconds', () => {
  it.each([
    [{ bars: 8, bpm: 120, sig: [4, 4] }, 16],
    [{ bars: 2, bpm: 120, sig: [6, 8] }, 3],
    [{ bars: 1, bpm: 60, sig: [3, 4] }, 3],
    [{ bars: 0.01, bpm: 300, sig: [1, 16] }, 0.1],
  ])('%j lasts %d s', (b, seconds) => {
    expect(blockDurationSeconds(b as never)).toBeCloseTo(seconds, 9);
  });
});

describe('blockTimeline', () => {
  it('places blocks one after another without an audio length', () => {
    expect(blockTimeline({ blocks: [block('a'), block('b', { bars: 2, sig: [6, 8] })] })).toEqual({ starts: [0, 16], durs: [16, 3], total: 19 });
  });

  it('never lets a start go back, caps at the audio, and stretches the last block to the end', () => {
    const t = blockTimeline({ audioDurSec: 100, blocks: [block('a', { startSec: 0 }), block('b', { startSec: 50 }), block('c', { startSec: 40 })] });
    expect(t.starts).toEqual([0, 50, 50.001]);
    expect(t.total).toBe(100);
    expect(t.durs[0]).toBe(50);
    expect(t.durs[2]).toBeCloseTo(49.999, 9);
  });

  it('caps a start beyond the audio and lets the total pass the audio only by the last start + 0.1', () => {
    const t = blockTimeline({ audioDurSec: 100, blocks: [block('a', { startSec: 0 }), block('b', { startSec: 120 })] });
    expect(t.starts).toEqual([0, 100]);
    expect(t.total).toBeCloseTo(100.1, 9);
  });

  it('uses the natural start for blocks without one', () => {
    const t = blockTimeline({ audioDurSec: 60, blocks: [block('a', { startSec: 4 }), block('b')] });
    expect(t.starts).toEqual([4, 20]);
  });

  it('treats an audio length of 0 as unknown', () => {
    expect(blockTimeline({ audioDurSec: 0, blocks: [block('a', { startSec: 30 })] }).starts).toEqual([0]);
  });
});

describe('precountClickCount', () => {
  it.each([
    [{ blocks: [block('a', { sig: [7, 8] })] }, 7],
    [{ blocks: [block('a', { sig: [20, 16] })] }, 16],
    [{ blocks: [block('a')], precountClicks: 0 }, 1],
    [{ blocks: [block('a')], precountClicks: 2.6 }, 3],
    [{ blocks: [block('a')], precountClicks: 40 }, 16],
    [{ blocks: [], defaultSig: [5, 4] }, 5],
    [{ blocks: [] }, 4],
  ])('%j gives %d', (t, clicks) => {
    expect(precountClickCount(t as never)).toBe(clicks);
  });
});
