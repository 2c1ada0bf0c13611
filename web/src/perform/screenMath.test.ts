import { afterEach, describe, expect, it } from 'vitest';
import { blockTimeline } from '../model/timeline';
import { STORAGE_KEYS } from '../services/storage';
import { block, track } from '../test/fixtures';
import { beatLamps, blockTimesAt, breakSeconds, clockText, heardTempo, nextTrackBox, readPerformSettings, remainingWarns, timerCaption, writePerformSettings } from './screenMath';

// Two blocks of 8 bars at 120 in 4/4: 16 s each.
const song = track('t', { blocks: [block('a'), block('b', { sig: [3, 4], bpm: 90 })] });
const timeline = blockTimeline(song);

describe('the block under the position', () => {
  it.each([
    // position, rate, block, elapsed, remaining real seconds
    [0, 1, 0, 0, 16],
    [15.9995, 1, 1, 0, 16], // within a millisecond of the next start
    [15.999, 1, 1, 0, 16], // a millisecond before it, to the bit
    [4, 0, 0, 4, 12], // a rate that is no rate counts as 1
    [4, -1, 0, 4, 12],
    [20, 0.5, 1, 4, 24],
    [40, 1, 1, 24, -8],
  ])('at %d s and rate %d: block %d, %d s in, %d s left', (position, rate, index, elapsed, remaining) => {
    const times = blockTimesAt(song.blocks, timeline, position, rate);
    expect(times.index).toBe(index);
    expect(times.elapsed).toBeCloseTo(elapsed, 9);
    expect(times.remaining).toBeCloseTo(remaining, 9);
  });

  it.each([
    [5.0, true, false, true],
    [5.1, true, false, false],
    [2, false, false, false],
    [2, true, true, false],
  ])('%d s left while playing %s, counting in %s: warns %s', (remaining, playing, countingIn, warns) => {
    expect(remainingWarns(remaining, playing, countingIn)).toBe(warns);
  });
});

describe('lamps, tempo and clock', () => {
  it.each([
    // block, elapsed, active, lit
    [{ bpm: 120, sig: [4, 4] }, 0, true, 0],
    [{ bpm: 120, sig: [4, 4] }, 1.6, true, 3],
    [{ bpm: 120, sig: [4, 4] }, 2.1, true, 0],
    [{ bpm: 90, sig: [3, 4] }, 2.0, true, 0],
    [{ bpm: 120, sig: [4, 4] }, 1.6, false, null],
    [{ bpm: 120, sig: [0, 4] }, 5, true, 0],
  ] as const)('%j after %d s (active %s) lights lamp %s', (b, elapsed, active, lit) => {
    const lamps = beatLamps({ bpm: b.bpm, sig: [b.sig[0], b.sig[1]] }, elapsed, active);
    expect(lamps.lit).toBe(lit);
    expect(lamps.count).toBe(Math.max(1, b.sig[0]));
  });

  it('shows the heard tempo at the rehearsal rate', () => {
    expect(heardTempo({ bpm: 121 }, 0.5)).toBe(61);
    expect(heardTempo({ bpm: 90 })).toBe(90);
  });

  it.each([
    [0.9995, '0:01'],
    [0, '0:00'],
    [-3, '0:00'],
    [59.2, '1:00'],
    [61, '1:01'],
    [600, '10:00'],
  ])('%d s reads %s', (seconds, text) => {
    expect(clockText(seconds)).toBe(text);
  });

  it('captions the timer: break first, then the status, then the last block', () => {
    expect(timerCaption(true, 'Загрузка', true)).toBe('startsIn');
    expect(timerCaption(false, 'Загрузка', true)).toBe('status');
    expect(timerCaption(false, null, true)).toBe('remainingTrack');
    expect(timerCaption(false, null, false)).toBe('remaining');
  });
});

describe('the next-track box', () => {
  const tracks = [track('a', { title: 'One', breakAfterSec: 12.6 }), track('b', { title: 'Two', breakAfterSec: 0 }), track('c', { title: 'Three', breakAfterSec: 900 })];
  it.each([
    [0, false, true, { title: 'Two', breakSeconds: 13 }],
    [0, false, false, { title: 'Two', breakSeconds: null }],
    [1, false, true, { title: 'Three', breakSeconds: null }],
    [2, false, true, { title: null, breakSeconds: null }],
    [1, true, true, { title: 'Two', breakSeconds: null }],
  ])('at track %d (break %s, auto-advance %s) shows %j', (index, inBreak, auto, box) => {
    expect(nextTrackBox(tracks, index, inBreak, auto)).toEqual(box);
  });
});

describe('the break after a song', () => {
  it.each([
    [12.6, 13],
    [-5, 0],
    [900, 600],
    [Number.NaN, 0],
    [Number.POSITIVE_INFINITY, 0],
    [undefined, 0],
  ])('%s s stored: %d s of break', (breakAfterSec, seconds) => {
    expect(breakSeconds({ breakAfterSec })).toBe(seconds);
  });
});

describe('stored settings', () => {
  afterEach(() => localStorage.clear());

  it('reads defaults when nothing is stored and round-trips what is written', () => {
    expect(readPerformSettings()).toEqual({ metronome: true, lampSize: 22, trackNotes: true, lyricsSize: 28, practice: false });
    const chosen = { metronome: false, lampSize: 40, trackNotes: false, lyricsSize: 20, practice: true };
    writePerformSettings(chosen);
    expect(readPerformSettings()).toEqual(chosen);
  });

  it.each([
    ['300', '5', 70, 18],
    ['3.6', '41.6', 14, 42],
    ['junk', '0', 22, 28],
    ['', 'NaN', 22, 28],
    ['  ', '  ', 22, 28],
  ])('clamps stored sizes %s and %s to %d and %d', (lamp, lyrics, lampSize, lyricsSize) => {
    localStorage.setItem(STORAGE_KEYS.performanceMetroLampSize, lamp);
    localStorage.setItem(STORAGE_KEYS.performanceLyricsSize, lyrics);
    expect(readPerformSettings()).toMatchObject({ lampSize, lyricsSize });
  });
});
