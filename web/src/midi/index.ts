// The program's MIDI senders, built once over the native commands and the
// one MIDI service, so the port syncs, the senders and `lastProgramCache`
// are the same for every screen.
import type { Caller } from '../playback/senders';
import { invoke, isDesktopShell } from '../services/bridge';
import type { CommandName } from '../services/commands';
import { midiService } from '../services/midi';
import { createDirectTransport } from './transport';

export const bridgeCaller: Caller = (name, args) => (invoke as (name: CommandName, args?: unknown) => Promise<unknown>)(name, args) as never;

/** Direct MIDI commands and companion commands, sent now. */
export const plainTransport = createDirectTransport({ desktop: isDesktopShell, call: bridgeCaller, midi: midiService });

/** One control change on a route now; nothing without a route. */
export const sendControlChange = plainTransport.sendControlChange;
