// The direct preset transport: MIDI commands to the ports and companion-host
// commands to its racks, sent now. Used by the Devices pane's test, by
// preset auditions and editing, and by the Perform view when the song does
// not play through the engine. Every send first waits for the port syncs in
// flight, so a port just re-pointed is open before anything goes to it.
import type { MidiCueMessage, PresetDestination, RepertoireDocument } from '../model/types';
import { MVAVE_PROFILE, unsendableProgramText } from '../playback/midiMessages';
import { buildMuteBatches } from '../playback/payloads';
import type { Caller, PresetTransport } from '../playback/senders';
import { type CompanionTarget, type MidiRoute, type PresetRoute, destinationRoute, routeKey } from '../presets/library';
import { createCompanionService } from '../services/companion/service';
import { presetMessageForRoute, toWireMessages } from './profiles';
import type { MidiService } from './service';

export const NOT_PREPARED = 'Quorrel did not prepare the preset';
export const NOT_ACTIVATED = 'Quorrel did not activate the preset';

export interface DirectDeps {
  desktop: boolean;
  call: Caller;
  midi: Pick<MidiService, 'waitForPortSync' | 'lastProgramCache'>;
  /** Where a plain page writes what it would have sent. */
  debug?: (...line: unknown[]) => void;
}

export interface DirectTransport extends PresetTransport {
  sendControlChange(route: PresetRoute | null, cc: number, value: number): Promise<void>;
}

const nearest = (x: number) => Math.floor(x + 0.5);

/**
 * The program (0-based) a stored preset number asks for on a route. Not
 * clamped to what the device carries: a program past its range must never
 * pass for the last one it does carry, or the cache would skip it unsent.
 */
function programOf(route: MidiRoute, n: number): number {
  const program = Math.max(0, nearest(n) - 1);
  return route.deviceProfile === MVAVE_PROFILE ? Math.min(159, program) : program;
}

const cacheKey = (route: MidiRoute) => `${route.portName}:${route.channel}`;

export function createDirectTransport(deps: DirectDeps): DirectTransport {
  const debug = deps.debug ?? ((...line: unknown[]) => console.debug(...line));
  const prepared = new Map<string, number>();
  const companion = createCompanionService({ desktop: deps.desktop, call: deps.call, now: () => 0 });

  async function companionPrepare(targetId: string, program: number, pairs: readonly [number, number][]) {
    const reply = await companion.prepare(targetId, program, pairs);
    if (!reply.prepared) throw new Error(reply.error || NOT_PREPARED);
    return reply.generation;
  }

  async function companionActivate(targetId: string, generation: number) {
    const reply = await companion.activate(targetId, generation);
    if (!reply.activated) throw new Error(reply.error || NOT_ACTIVATED);
  }

  async function companionControl(targetId: string, pairs: readonly [number, number][]) {
    const reply = await companion.control(targetId, pairs);
    if (reply.ok === false && reply.error) throw new Error(reply.error);
  }

  async function companionBlock(targetId: string, program: number | null, pairs: readonly [number, number][]) {
    if (!deps.desktop) {
      debug('[midi] (browser) block →', targetId, program, pairs);
      return;
    }
    if (program === null) return companionControl(targetId, pairs);
    await companionActivate(targetId, await companionPrepare(targetId, program, pairs));
  }

  /** Sends the program now and records it; skips it when `skipUnchanged` and it is the last one sent there. */
  async function midiProgram(route: MidiRoute, n: number, skipUnchanged: boolean): Promise<void> {
    const p = programOf(route, n);
    if (skipUnchanged && deps.midi.lastProgramCache.get(cacheKey(route)) === p) return;
    const message = presetMessageForRoute(route, n);
    if (!message) throw new Error(unsendableProgramText(nearest(n)));
    if (!deps.desktop) debug('[midi] (browser) PC', route.portName, route.channel, message);
    else if (message.kind === 'sysex') await deps.call('midi_send_sysex', { portName: route.portName, data: message.data });
    else if (message.kind === 'pc') await deps.call('midi_program_change', { portName: route.portName, channel: route.channel, program: message.program });
    deps.midi.lastProgramCache.set(cacheKey(route), p);
  }

  async function midiControl(route: MidiRoute, cc: number, value: number) {
    if (!deps.desktop) {
      debug('[midi] (browser) CC', route.portName, route.channel, cc, value);
      return;
    }
    await deps.call('midi_control_change', { portName: route.portName, channel: route.channel, cc, value });
  }

  async function sendBlock(route: PresetRoute, program: number | null, pairs: readonly [number, number][]) {
    await deps.midi.waitForPortSync();
    if (route.kind === 'quorrel') return companionBlock(route.targetId, program, pairs);
    if (!deps.desktop) debug('[midi] (browser) block →', route.portName, route.channel, program, pairs);
    // A program the device cannot carry is left out; the block's control changes still go, then it is named.
    const refused = program !== null && presetMessageForRoute(route, program) === null ? program : null;
    if (program !== null && refused === null) await midiProgram(route, program, true);
    for (const [cc, value] of pairs) await midiControl(route, cc, value);
    if (refused !== null) throw new Error(unsendableProgramText(nearest(refused)));
  }

  return {
    async sendProgram(route, program) {
      await deps.midi.waitForPortSync();
      if (program === null) return;
      if (route.kind === 'quorrel') return companionBlock(route.targetId, program, []);
      await midiProgram(route, program, false);
    },
    sendBlock,
    async prepareBlock(route, program, pairs) {
      if (route.kind === 'midi' || program === null || !deps.desktop) {
        await sendBlock(route, program, pairs);
        return false;
      }
      // What was prepared before is void from here on, whatever this answer.
      prepared.delete(route.targetId);
      await deps.midi.waitForPortSync();
      // A preset the host did not prepare is sent whole when its block comes.
      const reply = await companion.prepare(route.targetId, program, pairs);
      if (reply.prepared && reply.generation > 0) prepared.set(route.targetId, reply.generation);
      return reply.prepared;
    },
    async activatePreparedPreset(route) {
      if (route.kind !== 'quorrel') return false;
      const generation = prepared.get(route.targetId);
      if (generation === undefined) return false;
      prepared.delete(route.targetId);
      await deps.midi.waitForPortSync();
      await companionActivate(route.targetId, generation);
      return true;
    },
    async sendControlChange(route, cc, value) {
      if (!route) return;
      await deps.midi.waitForPortSync();
      if (route.kind === 'quorrel') {
        if (!deps.desktop) debug('[midi] (browser) CC', route.targetId, cc, value);
        else await companionControl(route.targetId, [[cc, value]]);
        return;
      }
      await midiControl(route, cc, value);
    },
  };
}

/** Sends a cue's messages to its destination now; a program the device cannot take is left out and reported. */
export async function sendCueMessages(deps: Omit<DirectDeps, 'midi'> & { midi: Pick<MidiService, 'waitForPortSync'> }, destination: PresetDestination | null | undefined, messages: readonly MidiCueMessage[]): Promise<void> {
  if (!destination || destination.kind !== 'midi' || !destination.enabled || !destination.portName) return;
  await deps.midi.waitForPortSync();
  const wire = toWireMessages(destination, messages);
  if (!deps.desktop) (deps.debug ?? console.debug)('[midi] (browser) cue →', destination.portName, wire.messages);
  else if (wire.messages.length > 0) await deps.call('midi_send_messages', { portName: destination.portName, messages: wire.messages });
  if (wire.error) throw new Error(wire.error);
}

/** The other destinations' silent presets for a switch on `route`: one route per key, the later destination winning. */
export function silentPresetRoutes(doc: RepertoireDocument, route: PresetRoute | null | undefined, enabled: boolean, targets: readonly CompanionTarget[]) {
  const routes = new Map<string, MidiRoute>();
  for (const destination of doc.presetDestinations) {
    const r = destinationRoute(destination);
    if (r?.kind === 'midi') routes.set(routeKey(r), r);
  }
  return buildMuteBatches(doc, route, enabled, targets).flatMap((entry) => {
    const r = routes.get(entry.key);
    return r ? [{ key: entry.key, route: r, program: entry.program }] : [];
  });
}

/** Switches every other MIDI destination to its silent preset, all at once. */
export async function silenceOtherDestinations(
  transport: Pick<PresetTransport, 'sendProgram'>,
  doc: RepertoireDocument,
  route: PresetRoute | null | undefined,
  enabled: boolean,
  targets: readonly CompanionTarget[],
): Promise<void> {
  await Promise.all(silentPresetRoutes(doc, route, enabled, targets).map((s) => transport.sendProgram(s.route, s.program)));
}
