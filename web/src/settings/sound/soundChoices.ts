// What the Sound pane offers for each output, and the edits it makes to the
// settings. Kept apart from the pane so the rules can be read (and tested)
// without it.
import type { OutputDeviceInfo } from '../../services/records/audio';
import { ALL_OUTPUTS, type AudioOutput, type AudioSettings, type ChannelMode, MAX_OUTPUTS } from '../audioSettings';

export interface ChannelChoice {
  channels: [number, number];
  /** Channels counted from 1, a pair joined by "–". */
  label: string;
}

/** A device's channel count; a device that is not listed counts as stereo. */
export function deviceChannels(devices: readonly OutputDeviceInfo[], device: string): number {
  return devices.find((d) => d.id === device)?.channels ?? 2;
}

export function channelChoices(mode: ChannelMode, channelCount: number): ChannelChoice[] {
  const c = Math.max(0, Math.trunc(channelCount));
  if (mode === 'mono') {
    return Array.from({ length: Math.max(1, c) }, (_, i) => ({ channels: [i, i], label: String(i + 1) }));
  }
  return Array.from({ length: Math.max(1, Math.floor(c / 2)) }, (_, k) => {
    const right = Math.min(2 * k + 1, Math.max(0, c - 1));
    return { channels: [2 * k, right], label: `${2 * k + 1}–${right + 1}` };
  });
}

/** The device's name, with its backend when the name alone would be ambiguous (or the backend is ASIO). */
export function deviceLabel(device: OutputDeviceInfo, devices: readonly OutputDeviceInfo[]): string {
  const twin = devices.some((d) => d !== device && d.name === device.name && d.backend !== device.backend);
  return twin || device.backend === 'ASIO' ? `${device.name} — ${device.backend}` : device.name;
}

export function chooseDevice(output: AudioOutput, device: string, devices: readonly OutputDeviceInfo[]): AudioOutput {
  const mode: ChannelMode = deviceChannels(devices, device) < 2 ? 'mono' : output.mode;
  return { ...output, device, mode, channels: mode === 'mono' ? [0, 0] : [0, 1] };
}

/** The new mode's choice that starts on the same channel, else its first choice. */
export function chooseMode(output: AudioOutput, mode: ChannelMode, devices: readonly OutputDeviceInfo[]): AudioOutput {
  const choices = channelChoices(mode, deviceChannels(devices, output.device));
  const kept = choices.find((c) => c.channels[0] === output.channels[0]) ?? choices[0];
  return { ...output, mode, channels: kept.channels };
}

function overlaps(a: readonly [number, number], b: readonly [number, number]): boolean {
  return a.some((ch) => b.includes(ch));
}

/**
 * One more output on the first output's device, on its first stereo pair that
 * no other output of that device uses. `now` makes the id unique; `word` is
 * the language's word for an output.
 */
export function addOutput(settings: AudioSettings, devices: readonly OutputDeviceInfo[], now: number, word: string): AudioSettings {
  const n = settings.outputs.length;
  if (n >= MAX_OUTPUTS) return settings;
  const device = settings.outputs[0]?.device ?? '';
  const used = settings.outputs.filter((o) => o.device === device).map((o) => o.channels);
  const free = channelChoices('stereo', deviceChannels(devices, device)).find((c) => !used.some((u) => overlaps(u, c.channels)));
  const output: AudioOutput = { id: `output-${now}-${n}`, name: `${word} ${n + 1}`, device, mode: 'stereo', channels: free?.channels ?? [0, 1] };
  return { ...settings, outputs: [...settings.outputs, output] };
}

/** Drops an output (never the last); the click and new stems that went there go to the first output left. */
export function removeOutput(settings: AudioSettings, id: string): AudioSettings {
  if (settings.outputs.length <= 1) return settings;
  const outputs = settings.outputs.filter((o) => o.id !== id);
  if (outputs.length === settings.outputs.length) return settings;
  const moved = (target: string) => (target === id ? outputs[0].id : target);
  return { ...settings, outputs, metroOutputId: moved(settings.metroOutputId), defaultStemOutputId: moved(settings.defaultStemOutputId) };
}

export function replaceOutput(settings: AudioSettings, output: AudioOutput): AudioSettings {
  return { ...settings, outputs: settings.outputs.map((o) => (o.id === output.id ? output : o)) };
}

/** The outputs a click or a stem may go to, "all outputs" last. */
export function outputTargets(settings: AudioSettings, allLabel: string): { id: string; label: string }[] {
  return [...settings.outputs.map((o) => ({ id: o.id, label: o.name })), { id: ALL_OUTPUTS, label: allLabel }];
}
