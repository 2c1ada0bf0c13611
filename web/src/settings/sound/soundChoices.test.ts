import { describe, expect, it } from 'vitest';
import { emptyRepertoire } from '../../model/types';
import type { OutputDeviceInfo } from '../../services/records/audio';
import { type AudioOutput, type AudioSettings, defaultAudioSettings } from '../audioSettings';
import { addOutput, channelChoices, chooseDevice, chooseMode, deviceLabel, removeOutput } from './soundChoices';

const device = (name: string, channels: number, backend = 'PulseAudio'): OutputDeviceInfo => ({ id: name, name, backend, channels, isDefault: false });
const DEVICES = [device('stage_a', 2), device('stage_b', 4), device('mono_mic', 1), device('wide', 5)];
const output = (extra: Partial<AudioOutput>): AudioOutput => ({ id: 'o', name: 'O', device: 'stage_b', mode: 'stereo', channels: [0, 1], ...extra });
const settings = (outputs: AudioOutput[], extra: Partial<AudioSettings> = {}): AudioSettings => ({
  ...defaultAudioSettings(emptyRepertoire()),
  outputs,
  ...extra,
});

describe('channel choices', () => {
  it.each([
    ['stereo', 2, [['1–2', [0, 1]]]],
    ['stereo', 4, [['1–2', [0, 1]], ['3–4', [2, 3]]]],
    ['stereo', 5, [['1–2', [0, 1]], ['3–4', [2, 3]]]],
    ['stereo', 1, [['1–1', [0, 0]]]],
    ['stereo', 0, [['1–1', [0, 0]]]],
    ['mono', 3, [['1', [0, 0]], ['2', [1, 1]], ['3', [2, 2]]]],
    ['mono', 0, [['1', [0, 0]]]],
  ] as const)('%s on %d channels', (mode, count, expected) => {
    expect(channelChoices(mode, count).map((c) => [c.label, c.channels])).toEqual(expected);
  });
});

describe('device names', () => {
  it.each([
    ['a name of its own', device('stage_b', 4), [device('stage_a', 2)], 'stage_b'],
    ['the same name on another backend', device('Out', 2, 'CoreAudio'), [device('Out', 8, 'ASIO')], 'Out — CoreAudio'],
    ['an ASIO device', device('Card', 8, 'ASIO'), [], 'Card — ASIO'],
    ['the same name on the same backend', device('Out', 2), [device('Out', 2)], 'Out'],
  ])('%s', (_, d, others, label) => {
    expect(deviceLabel(d, [d, ...others])).toBe(label);
  });
});

describe('editing an output', () => {
  it.each([
    ['a stereo device keeps stereo, from its first pair', output({ channels: [2, 3] }), 'stage_a', 'stereo', [0, 1]],
    ['a mono output stays mono on its first channel', output({ mode: 'mono', channels: [3, 3] }), 'stage_b', 'mono', [0, 0]],
    ['a device of one channel makes it mono', output({}), 'mono_mic', 'mono', [0, 0]],
    ['an unlisted device counts as stereo', output({ channels: [2, 3] }), 'gone', 'stereo', [0, 1]],
    ['the default device', output({ channels: [2, 3] }), '', 'stereo', [0, 1]],
  ] as const)('choosing a device: %s', (_, before, chosen, mode, channels) => {
    expect(chooseDevice(before, chosen, DEVICES)).toEqual({ ...before, device: chosen, mode, channels });
  });

  it.each([
    ['stereo 3–4 to mono keeps channel 3', output({ channels: [2, 3] }), 'mono', [2, 2]],
    ['mono 3 to stereo keeps the pair that starts on it', output({ mode: 'mono', channels: [2, 2] }), 'stereo', [2, 3]],
    ['mono 2 to stereo takes the first pair', output({ mode: 'mono', channels: [1, 1] }), 'stereo', [0, 1]],
    ['mono 5 on a five-channel device to stereo takes the first pair', output({ device: 'wide', mode: 'mono', channels: [4, 4] }), 'stereo', [0, 1]],
  ] as const)('choosing a mode: %s', (_, before, mode, channels) => {
    expect(chooseMode(before, mode, DEVICES)).toEqual({ ...before, mode, channels });
  });
});

describe('adding and removing outputs', () => {
  it('adds on the first output’s device, on its first free stereo pair', () => {
    const two = settings([output({ id: 'output-1', channels: [0, 1] }), output({ id: 'x', device: 'stage_a', channels: [2, 3] })]);
    const next = addOutput(two, DEVICES, 1700000000000, 'Output');
    expect(next.outputs[2]).toEqual({ id: 'output-1700000000000-2', name: 'Output 3', device: 'stage_b', mode: 'stereo', channels: [2, 3] });
  });

  it('takes 1–2 when every pair of the device is used, a mono channel counting as used', () => {
    const full = settings([output({ id: 'a' }), output({ id: 'b', mode: 'mono', channels: [3, 3] })]);
    expect(addOutput(full, DEVICES, 5, 'Выход').outputs[2]).toMatchObject({ name: 'Выход 3', channels: [0, 1] });
  });

  it('adds no seventeenth output', () => {
    const full = settings(Array.from({ length: 16 }, (_, i) => output({ id: `o${i}` })));
    expect(addOutput(full, DEVICES, 5, 'Output')).toBe(full);
  });

  it.each([
    ['the click and new stems move to the first output left', 'a', 'a', 'a', 'b', 'b'],
    ['what went elsewhere stays', 'b', 'c', '*', 'c', '*'],
  ])('removing: %s', (_, removed, metro, stems, metroAfter, stemsAfter) => {
    const three = settings([output({ id: 'a' }), output({ id: 'b' }), output({ id: 'c' })], { metroOutputId: metro, defaultStemOutputId: stems });
    const next = removeOutput(three, removed);
    expect(next.outputs.map((o) => o.id)).toEqual(['a', 'b', 'c'].filter((id) => id !== removed));
    expect([next.metroOutputId, next.defaultStemOutputId]).toEqual([metroAfter, stemsAfter]);
  });

  it('never removes the last output', () => {
    const one = settings([output({ id: 'a' })]);
    expect(removeOutput(one, 'a')).toBe(one);
  });
});
