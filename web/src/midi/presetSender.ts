// The block preset sender: prepares a block's preset ahead of the block,
// activates it when the block begins, and sends a preset at once when the
// musician picks or auditions one. Its operations run one after another on
// one chain, and each carries the sender's generation: a newer request makes
// an older one stop before it sends anything more.
import type { RepertoireDocument, Track } from '../model/types';
import type { BlockPresets } from '../audio/transport';
export { presetLookaheadIndex } from '../audio/transport';
import type { PresetTransport } from '../playback/senders';
import { type CompanionTarget, type PresetCommand, buildBlockPresetRequest, routeKey, routeThroughCompanion } from '../presets/library';
import type { PresetSendingService } from '../presets/sending';
import { type DirectTransport, silenceOtherDestinations } from './transport';

export { buildBlockPresetRequest };

export interface PreparedPreset {
  key: string;
  generation: number;
  /** True when a companion preset waits for activation. */
  promise: Promise<boolean>;
  request: PresetCommand;
}

export interface PresetSender {
  transport: PresetTransport;
  generation: number;
  prepared: PreparedPreset | null;
  activeRouteKey: string | null;
  operationTail: Promise<unknown>;
}

export function createPresetSender(transport: PresetTransport): PresetSender {
  return { transport, generation: 0, prepared: null, activeRouteKey: null, operationTail: Promise.resolve() };
}

/** Drops whatever was prepared or active; operations still queued stop before sending. */
export function resetPresetSender(sender: PresetSender): void {
  sender.generation += 1;
  sender.prepared = null;
  sender.activeRouteKey = null;
}

function serialize<T>(sender: PresetSender, operation: () => Promise<T>): Promise<T> {
  const run = sender.operationTail.then(operation);
  sender.operationTail = run.catch(() => undefined);
  return run;
}

/** Prepares the request's preset on the sender's chain; the same key answers the pending preparation. */
export function prepareBlockPreset(sender: PresetSender, request: PresetCommand): PreparedPreset {
  if (sender.prepared?.key === request.key) return sender.prepared;
  const generation = (sender.generation += 1);
  const promise = serialize(sender, async () => {
    if (sender.generation !== generation || !request.route) return false;
    return sender.transport.prepareBlock(request.route, request.program, request.ccs);
  });
  const prepared = { key: request.key, generation, promise, request };
  sender.prepared = prepared;
  return prepared;
}

/**
 * Activates the request's preset at its block: a MIDI route was sent when it
 * was prepared and only silences the others now; a companion route sends
 * controls alone, or silences the others and activates what was prepared.
 * False when a newer request superseded it.
 */
export async function activateBlockPreset(
  sender: PresetSender,
  doc: RepertoireDocument,
  request: PresetCommand,
  muteInactive: boolean,
  targets: readonly CompanionTarget[],
): Promise<boolean> {
  const prepared = prepareBlockPreset(sender, request);
  const waiting = await prepared.promise;
  if (sender.generation !== prepared.generation) return false;
  return serialize(sender, async () => {
    if (sender.generation !== prepared.generation) return false;
    const route = request.route;
    if (route) {
      if (route.kind === 'midi' || request.program !== null) {
        await silenceOtherDestinations(sender.transport, doc, request.silenceRoute ?? route, muteInactive, targets);
      }
      if (route.kind === 'quorrel') {
        if (request.program === null) await sender.transport.sendBlock(route, null, request.ccs);
        else if (!(waiting && (await sender.transport.activatePreparedPreset(route)))) await sender.transport.sendBlock(route, request.program, request.ccs);
      }
    }
    if (sender.generation !== prepared.generation) return false;
    sender.activeRouteKey = routeKey(route);
    return true;
  });
}

/** Sends the command now, after the other destinations' silent presets; rejects with the sender's text. */
export function sendBlockPresetNow(
  sender: PresetSender,
  doc: RepertoireDocument,
  command: PresetCommand,
  muteInactive: boolean,
  targets: readonly CompanionTarget[],
): Promise<void> {
  const generation = (sender.generation += 1);
  sender.prepared = null;
  return serialize(sender, async () => {
    if (sender.generation !== generation || !command.route) return;
    await silenceOtherDestinations(sender.transport, doc, command.silenceRoute ?? command.route, muteInactive, targets);
    if (sender.generation !== generation) return;
    const route = command.route;
    if (route.kind === 'midi' && command.program !== null) {
      // Asked for now: it goes out even when it is the program last sent there.
      await sender.transport.sendProgram(route, command.program);
      if (command.ccs.length > 0) await sender.transport.sendBlock(route, null, command.ccs);
    } else {
      await sender.transport.sendBlock(route, command.program, command.ccs);
    }
    sender.activeRouteKey = routeKey(route);
  });
}

export interface SwitchingContext {
  doc: RepertoireDocument;
  targets: readonly CompanionTarget[];
  muteInactive: boolean;
}

/** One sender for the editor: sends while editing, follows the editor transport, and auditions. */
export function createPresetSwitching(transport: DirectTransport, initial: SwitchingContext) {
  const sender = createPresetSender(transport);
  let latest = initial;
  let report: (error: unknown) => void = () => {};
  const context = () => latest;
  const problem = (error: unknown) => report(error);
  const request = (track: Track, index: number) => {
    const block = track.blocks[index];
    if (!block) return null;
    const { doc, targets } = context();
    return routeThroughCompanion(buildBlockPresetRequest(doc, track.id, block), targets);
  };
  const automatic = (track: Track) => (track.presetControlMode ?? 'automatic') === 'automatic';

  const service: PresetSendingService = {
    sendBlockPresetNow: (doc, command, muteInactive, targets) => sendBlockPresetNow(sender, doc, command, muteInactive, targets),
    sendControlChange: (route, cc, value) => transport.sendControlChange(route, cc, value),
  };

  const blockPresets: BlockPresets = {
    prepare(track, index) {
      const r = automatic(track) ? request(track, index) : null;
      if (r) prepareBlockPreset(sender, r).promise.catch(problem);
    },
    activate(track, index) {
      const r = automatic(track) ? request(track, index) : null;
      if (!r) return;
      const { doc, muteInactive, targets } = context();
      activateBlockPreset(sender, doc, r, muteInactive, targets).catch(problem);
    },
    resend(track, index) {
      const r = automatic(track) ? request(track, index) : null;
      if (!r) return;
      const { doc, muteInactive, targets } = context();
      sendBlockPresetNow(sender, doc, r, muteInactive, targets).catch(problem);
    },
    reset: () => resetPresetSender(sender),
  };

  return {
    sender,
    service,
    blockPresets,
    transport,
    /** The document, targets and muting the next operations read, and where their failures go. */
    update(next: SwitchingContext, onProblem: (error: unknown) => void) {
      latest = next;
      report = onProblem;
    },
  };
}
