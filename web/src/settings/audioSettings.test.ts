import { describe, expect, it } from 'vitest';
import { emptyRepertoire } from '../model/types';
import { documentFixture } from '../test/fixtures';
import { type AudioSettings, outputRoutes, readAudioSettings } from './audioSettings';

const empty = emptyRepertoire();
const out = (i: number, extra: object = {}) => ({ id: `o${i}`, name: `Out ${i}`, device: 'stage_b', mode: 'stereo', channels: [0, 1], ...extra });
const read = (stored: unknown) => readAudioSettings(stored, empty);

const DEFAULTS: AudioSettings = {
  outputMode: 'direct',
  outputs: [{ id: 'output-1', name: 'Выход 1', device: '', mode: 'stereo', channels: [0, 1] }],
  metroOutputId: 'output-1',
  defaultStemOutputId: 'output-1',
  metroVolume: 0.65,
  quorrelEnabled: false,
  muteInactivePresetDestinations: false,
  preloadPedalboardBanks: true,
};

describe('stored audio settings', () => {
  it.each([
    ['nothing', null],
    ['unreadable JSON read as nothing', undefined],
    ['a text', 'garbage'],
    ['a number', 42],
    ['a list', [out(1)]],
  ])('%s gives the defaults', (_, stored) => {
    expect(read(stored)).toEqual(DEFAULTS);
  });

  it('falls back field by field, keeping what still makes sense', () => {
    expect(
      read({
        outputs: [out(1), out(2)],
        outputMode: 'QUORREL',
        metroOutputId: 5,
        defaultStemOutputId: 'gone',
        metroVolume: 'loud',
        quorrelEnabled: 'yes',
        muteInactivePresetDestinations: 1,
        preloadPedalboardBanks: 0,
      }),
    ).toEqual({ ...DEFAULTS, outputs: [out(1), out(2)], metroOutputId: 'o2', defaultStemOutputId: 'o1' });
  });

  it('keeps what is stored in its right type', () => {
    const stored = {
      outputs: [out(1)],
      outputMode: 'quorrel',
      metroOutputId: '*',
      defaultStemOutputId: 'o1',
      metroVolume: 1.2,
      quorrelEnabled: true,
      muteInactivePresetDestinations: true,
      preloadPedalboardBanks: false,
    };
    expect(read(stored)).toEqual(stored);
  });

  it('derives the companion switch from the project when it is not stored', () => {
    const doc = documentFixture();
    doc.presetDestinations.push({ id: 'q', kind: 'quorrel', name: 'Q', enabled: true });
    expect(readAudioSettings(null, doc).quorrelEnabled).toBe(true);
    expect(readAudioSettings({ quorrelEnabled: false }, doc).quorrelEnabled).toBe(false);
    doc.presetDestinations.at(-1)!.enabled = false;
    expect(readAudioSettings({}, doc).quorrelEnabled).toBe(false);
  });

  it('keeps the first 16 of 20 outputs', () => {
    const settings = read({ outputs: Array.from({ length: 20 }, (_, i) => out(i + 1)) });
    expect(settings.outputs.map((o) => o.id)).toEqual(Array.from({ length: 16 }, (_, i) => `o${i + 1}`));
  });

  it.each([
    ['mono repeats its first channel', { mode: 'mono', channels: [3, 5] }, 'mono', [3, 3]],
    ['a pair of numbers as text', { channels: ['4', '5'] }, 'stereo', [4, 5]],
    ['a negative channel becomes 0', { channels: [-2, 1] }, 'stereo', [0, 1]],
    ['a fraction is cut to its whole channel', { channels: [2.7, 3.2] }, 'stereo', [2, 3]],
    ['a missing first channel is 0', { channels: [null, 3] }, 'stereo', [0, 3]],
    ['a missing second channel is 1', { channels: [4, null] }, 'stereo', [4, 1]],
    ['a channel that is no number takes the default pair', { channels: ['left', 1] }, 'stereo', [4, 5]],
    ['an infinite channel takes the default pair', { channels: [1, Infinity] }, 'stereo', [4, 5]],
    ['no pair of two takes the default pair', { channels: [1] }, 'stereo', [4, 5]],
    ['an unknown mode is stereo', { mode: 'surround' }, 'stereo', [0, 1]],
  ])('the third output: %s', (_, extra, mode, channels) => {
    const settings = read({ outputs: [out(1), out(2), out(3, extra)] });
    expect(settings.outputs[2]).toMatchObject({ mode, channels });
  });

  it('names and numbers an output that carries neither, and keeps an empty device as the default one', () => {
    expect(read({ outputs: [out(1), { device: 7 }] }).outputs[1]).toEqual({
      id: 'output-2',
      name: 'Выход 2',
      device: '',
      mode: 'stereo',
      channels: [2, 3],
    });
  });

  it.each([
    ['a removed output selects the second output', [out(1), out(2), out(3)], 'o9', 'o2'],
    ['with one output it selects that one', [out(1)], 'o9', 'o1'],
    ['all outputs stays', [out(1), out(2)], '*', '*'],
  ])('the click output: %s', (_, outputs, metroOutputId, expected) => {
    expect(read({ outputs, metroOutputId }).metroOutputId).toBe(expected);
  });

  it.each([
    [
      'hall and monitors on two devices',
      { foh: 'stage_a', fohChannels: [2, 3], iem: 'stage_b', iemChannels: [0, 1] },
      [
        { id: 'output-1', name: 'Выход 1', device: 'stage_a', mode: 'stereo', channels: [2, 3] },
        { id: 'output-2', name: 'Выход 2', device: 'stage_b', mode: 'stereo', channels: [0, 1] },
      ],
    ],
    [
      'monitors on other channels of the hall device',
      { foh: 'stage_b', iemChannels: [2, 3] },
      [
        { id: 'output-1', name: 'Выход 1', device: 'stage_b', mode: 'stereo', channels: [0, 1] },
        { id: 'output-2', name: 'Выход 2', device: 'stage_b', mode: 'stereo', channels: [2, 3] },
      ],
    ],
    ['the hall alone', { foh: 'stage_c' }, [{ id: 'output-1', name: 'Выход 1', device: 'stage_c', mode: 'stereo', channels: [0, 1] }]],
  ])('settings of the older layout: %s', (_, stored, outputs) => {
    const settings = read({ ...stored, metroOutputId: 'iem' });
    expect(settings.outputs).toEqual(outputs);
    expect(settings.metroOutputId).toBe(outputs.at(1)?.id ?? 'output-1');
  });

  it('gives the engine the default device as null', () => {
    expect(outputRoutes(read({ outputs: [out(1, { device: '' }), out(2, { mode: 'mono', channels: [3, 3] })] }).outputs)).toEqual([
      { id: 'o1', device: null, mode: 'stereo', channels: [0, 1] },
      { id: 'o2', device: 'stage_b', mode: 'mono', channels: [3, 3] },
    ]);
  });
});
