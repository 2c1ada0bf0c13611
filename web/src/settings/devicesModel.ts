// What the Devices pane decides about a device, apart from drawing it: its
// title and status, the fields an edit changes, the name it is saved under,
// and the test that sends it a preset.
import type { PresetDestination } from '../model/types';
import type { TextKey } from '../i18n';
import { findDeviceProfile } from '../midi/profiles';
import { type MidiService, destinationPorts } from '../midi/service';
import type { DirectTransport } from '../midi/transport';
import { MVAVE_PROFILE } from '../playback/midiMessages';
import { type CompanionTarget, destinationRoute, findReadyQuorrelTarget, isBridgedDestination } from '../presets/library';
import type { MidiPortStatus } from '../services/records/midi';

// The generic profile's name says nothing about the device, so a port names it better.
function informativeProfileName(d: PresetDestination): string {
  return d.deviceProfile && d.deviceProfile !== 'generic' ? findDeviceProfile(d.deviceProfile).name : '';
}

/** The card's title: name, else profile, else port; empty for a device with none of them. */
export function deviceTitle(d: PresetDestination): string {
  return d.name.trim() || informativeProfileName(d) || d.portName || '';
}

/** The name a new device is saved under. */
export function savedName(d: PresetDestination): string {
  return d.name.trim() || informativeProfileName(d) || d.portName || '';
}

export type DeviceStatus = 'portConnected' | 'notConnected' | 'devicesChoosePort' | 'portDisabled';

export function deviceStatus(d: PresetDestination, statuses: readonly MidiPortStatus[]): DeviceStatus {
  if (d.portName && statuses.find((s) => s.portName === d.portName)?.connected) return 'portConnected';
  if (!d.enabled) return 'portDisabled';
  return d.portName ? 'notConnected' : 'devicesChoosePort';
}

/** A new model resets the numbering; the M-Vave is always switched by direct MIDI. */
export function withProfile(d: PresetDestination, profile: PresetDestination['deviceProfile']): PresetDestination {
  const next: PresetDestination = { ...d, deviceProfile: profile, pcDisplayBase: 1 };
  if (profile === MVAVE_PROFILE) next.qlinkBridgeTargetId = '';
  return next;
}

/** Whether this device's presets go by direct MIDI rather than through a companion rack. */
export function switchesByDirectMidi(d: PresetDestination, targets: readonly CompanionTarget[]): boolean {
  return d.kind === 'midi' && !isBridgedDestination(d, targets);
}

/** A bridge target is chosen but no ready rack answers for it. */
export function rackUnavailable(d: PresetDestination, targets: readonly CompanionTarget[]): boolean {
  return d.deviceProfile !== MVAVE_PROFILE && !!d.qlinkBridgeTargetId && !findReadyQuorrelTarget(targets, { targetId: d.qlinkBridgeTargetId === 'default' ? 'rack-1' : d.qlinkBridgeTargetId });
}

export interface TestDeps {
  desktop: boolean;
  midi: Pick<MidiService, 'syncMidiOutputs'>;
  transport: Pick<DirectTransport, 'sendProgram'>;
  targets: readonly CompanionTarget[];
  t: (key: TextKey) => string;
}

/** Sends the test preset to a device; rejects with the text the card shows. */
export async function testDevice(deps: TestDeps, d: PresetDestination, all: readonly PresetDestination[], preset: number): Promise<void> {
  if (!deps.desktop) throw new Error(deps.t('midiTestDesktopOnly'));
  if (!d.enabled || !d.portName) throw new Error(deps.t('devicesEnableAndChoosePort'));
  const direct = destinationRoute(d);
  if (!direct) throw new Error(deps.t('devicesEnableAndChoosePort'));
  let route = direct;
  if (direct.kind === 'midi' && isBridgedDestination(d, deps.targets)) {
    const target = findReadyQuorrelTarget(deps.targets, { targetId: d.qlinkBridgeTargetId, portName: d.portName });
    if (target) route = { kind: 'quorrel', targetId: target.id, destinationName: d.name };
  }
  if (route.kind === 'midi') {
    const ports = [...new Set([...destinationPorts(all), route.portName])];
    const status = (await deps.midi.syncMidiOutputs(ports)).find((s) => s.portName === route.portName);
    if (!status?.connected) throw new Error(status?.error || deps.t('devicesPortDisconnected'));
  }
  await deps.transport.sendProgram(route, preset);
}
