// How the editor, the picker and the Library make a preset or a modification
// heard. The sending itself (muting the other devices, preparing and
// activating in the companion host, MIDI output) is the preset switching
// service's; the screens only resolve and bridge the command here.
import type { Modification, RepertoireDocument } from '../model/types';
import {
  type CompanionTarget,
  type PresetCommand,
  type PresetRoute,
  auditionModificationCommand,
  auditionPresetCommand,
  routeThroughCompanion,
} from './library';

export interface PresetSendingService {
  /** Sends the command now, superseding anything prepared; rejects with the sender's text. */
  sendBlockPresetNow(doc: RepertoireDocument, command: PresetCommand, muteInactive: boolean, targets: readonly CompanionTarget[]): Promise<void>;
  /** One control change on a route, now. */
  sendControlChange(route: PresetRoute, cc: number, value: number): Promise<void>;
}

/** What the senders need to know about the moment: the companion targets in use and the muting setting. */
export interface SendingContext {
  doc: RepertoireDocument;
  /** The companion host's targets while it is in use in the desktop application; empty otherwise. */
  targets: readonly CompanionTarget[];
  muteInactive: boolean;
}

export function auditionPreset(service: PresetSendingService, context: SendingContext, preset: { id: string; group: string; program: number }): Promise<void> {
  const command = routeThroughCompanion(auditionPresetCommand(context.doc, preset), context.targets);
  return service.sendBlockPresetNow(context.doc, command, context.muteInactive, context.targets);
}

/** Resolves false when the modification has nowhere to go; rejects when the send fails. */
export async function auditionModification(service: PresetSendingService, context: SendingContext, modification: Modification): Promise<boolean> {
  const resolved = auditionModificationCommand(context.doc, modification);
  if (!resolved) return false;
  const command = routeThroughCompanion(resolved, context.targets);
  if (!command.route) return false;
  await service.sendControlChange(command.route, modification.cc, 127);
  return true;
}

/**
 * Stands in until the preset switching service is part of the program:
 * nothing is sent, and nothing is reported as failed.
 */
export const NO_PRESET_SENDING: PresetSendingService = {
  sendBlockPresetNow: async () => {},
  sendControlChange: async () => {},
};
