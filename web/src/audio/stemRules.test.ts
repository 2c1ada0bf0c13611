import { describe, expect, it } from 'vitest';
import type { AudioStem } from '../model/types';
import {
  engineStemStates,
  isStemAudible,
  playedOffsetMs,
  resolveStemOutput,
  shownUnits,
  signedText,
  stemRouteName,
  stepOffset,
  storedOffsetMs,
  unitsToMs,
} from './stemRules';

const stem = (id: string, fields: Partial<AudioStem> = {}): AudioStem => ({ id, name: id, fileName: `${id}.wav`, enabled: true, volume: 1, ...fields });
const outputs = [
  { id: 'output-1', name: 'Hall' },
  { id: 'output-2', name: 'Monitor' },
];

describe('which stems sound', () => {
  it.each([
    ['solo one of three: only it', [stem('a', { solo: true }), stem('b'), stem('c')], [true, false, false]],
    ['solo a disabled stem: nothing', [stem('a', { solo: true, enabled: false }), stem('b'), stem('c')], [false, false, false]],
    ['no solo: the enabled ones', [stem('a'), stem('b', { enabled: false }), stem('c')], [true, false, true]],
  ])('%s', (_, stems, audible) => {
    expect(stems.map((s) => isStemAudible(s, stems))).toEqual(audible);
  });

  it('routes a stem to a removed output on the first one, and names routes', () => {
    expect(resolveStemOutput({ outputId: 'output-9' }, outputs)).toBe('output-1');
    expect(resolveStemOutput({ outputId: 'output-2' }, outputs)).toBe('output-2');
    expect(resolveStemOutput({ outputId: '*' }, outputs)).toBe('*');
    expect(resolveStemOutput({ outputId: 'output-2' }, [])).toBe('*');
    expect(stemRouteName('*', outputs, 'All')).toBe('All');
    expect(stemRouteName('output-9', outputs, 'All')).toBe('Hall');
  });

  it('sends block mutes, the played offset and the resolved route to the engine', () => {
    const stems = [stem('a', { offsetMs: 400000, outputId: 'gone' }), stem('b', { volume: 0.5, offsetMs: -12 })];
    expect(engineStemStates(stems, outputs, { mutedStemIds: ['b'] })).toEqual([
      { id: 'a', enabled: true, volume: 1, offsetMs: 5000, outputId: 'output-1' },
      { id: 'b', enabled: false, volume: 0.5, offsetMs: -12, outputId: 'output-1' },
    ]);
  });
});

describe('offsets', () => {
  const at = (bpm: number, sig: [number, number] = [4, 4]) => ({ bpm, sig });
  it.each([
    [250, 'beats', at(120), '+0.500'],
    [250, 'bars', at(120), '+0.125'],
    [151, 'beats', at(100), '+0.252'],
    [150, 'beats', at(100), '+0.250'],
    [-500, 'beats', at(120), '\u22121.000'],
    [0, 'bars', at(120), '0.000'],
    [375, 'beats', at(120, [6, 8]), '+1.500'],
  ] as const)('%d ms shows in %s as %s', (ms, unit, meter, text) => {
    expect(signedText(shownUnits(ms, unit, meter))).toBe(text);
  });

  it('steps and converts back to whole milliseconds', () => {
    expect(stepOffset(0, 0.25, 'beats', at(60))).toBe(250);
    expect(stepOffset(250, -1, 'bars', at(120))).toBe(-1750);
    expect(unitsToMs(0.333, 'beats', at(100))).toBe(200);
  });

  it('keeps what is stored and played within what the engine plays', () => {
    // The engine plays at most ±5 s; a larger stored value shows and plays as that.
    expect(storedOffsetMs(400000)).toBe(5000);
    expect(storedOffsetMs('-7000')).toBe(-5000);
    expect(storedOffsetMs('12.6')).toBe(13);
    expect(storedOffsetMs('')).toBe(0);
    expect(storedOffsetMs('abc')).toBe(0);
    expect(playedOffsetMs({ offsetMs: 300000 })).toBe(5000);
    expect(playedOffsetMs({})).toBe(0);
  });
});
