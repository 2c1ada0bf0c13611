// The MIDI output service: the one way screens reach the native output
// ports. Syncs run strictly one after another, so an older port list can
// never close what a newer one opened, and every sender waits for the syncs
// in flight before it sends. There is no periodic sync: the statuses change
// when the destinations change, at start, after an audio reconnect, on
// Refresh, on a test, and when the program tells that an open port's device
// left or came back ("midi-output-status"): the destinations' ports are
// synced again then, so the statuses say what the ports are now.
import type { PresetDestination } from '../model/types';
import type { MidiPortStatus } from '../services/records/midi';

export interface MidiServiceOptions {
  desktop: boolean;
  /** `midi_sync_ports`; rejects with the program's text. */
  syncPorts: (portNames: string[], reopen: boolean) => Promise<MidiPortStatus[] | null>;
  /** `midi_list_ports`; rejects with the program's text. */
  listPorts?: () => Promise<string[] | null>;
  /** Subscribes to "midi-output-status" for the service's lifetime. */
  listenStatus?: (handler: (status: MidiPortStatus) => void) => void;
  log?: (message: string, error: unknown) => void;
}

export const BROWSER_PORT_ERROR = 'browser: n/a';

export type StatusListener = (statuses: readonly MidiPortStatus[], error: unknown) => void;

/** The output ports of the enabled MIDI destinations that have one, each once. */
export function destinationPorts(destinations: readonly PresetDestination[]): string[] {
  return [...new Set(destinations.filter((d) => d.kind === 'midi' && d.enabled && d.portName).map((d) => d.portName as string))];
}

const errorText = (error: unknown) => (error instanceof Error ? error.message : String(error));

export function createMidiService({ desktop, syncPorts, listPorts = async () => null, listenStatus, log = (m, e) => console.error(m, e) }: MidiServiceOptions) {
  // Port name and 0-based channel, joined by ":", to the last program the
  // direct sender sent there.
  const lastProgramCache = new Map<string, number>();
  let chain: Promise<unknown> = Promise.resolve();
  let statuses: readonly MidiPortStatus[] = [];
  const listeners = new Set<StatusListener>();

  function forgetPrograms(portNames: readonly string[]) {
    const ports = new Set(portNames);
    for (const key of [...lastProgramCache.keys()]) {
      if (ports.has(key.slice(0, key.lastIndexOf(':')))) lastProgramCache.delete(key);
    }
  }

  async function run(portNames: string[], reopen: boolean): Promise<{ statuses: MidiPortStatus[]; error: unknown }> {
    forgetPrograms(portNames);
    if (!desktop) return { statuses: portNames.map((portName) => ({ portName, connected: false, error: BROWSER_PORT_ERROR })), error: null };
    try {
      return { statuses: (await syncPorts(portNames, reopen)) ?? [], error: null };
    } catch (error) {
      log('midi_sync_ports', error);
      return { statuses: portNames.map((portName) => ({ portName, connected: false, error: errorText(error) })), error };
    }
  }

  function queue(portNames: string[], reopen: boolean) {
    const turn = chain.then(() => run(portNames, reopen));
    chain = turn;
    return turn;
  }

  /** Keeps exactly these output ports open and answers their states; never rejects. */
  async function syncMidiOutputs(portNames: string[], reopen = false): Promise<MidiPortStatus[]> {
    return (await queue(portNames, reopen)).statuses;
  }

  // The ports of the latest destination sync, which a word from the program syncs again.
  let destinationList: string[] = [];

  async function syncPortsKept(portNames: string[], reopen: boolean): Promise<MidiPortStatus[]> {
    destinationList = portNames;
    const result = await queue(portNames, reopen);
    statuses = result.statuses;
    for (const listener of listeners) listener(statuses, result.error);
    return result.statuses;
  }

  /** Syncs the ports of the enabled MIDI destinations and keeps the result as the output statuses. */
  function syncDestinationPorts(destinations: readonly PresetDestination[], reopen = false): Promise<MidiPortStatus[]> {
    return syncPortsKept(destinationPorts(destinations), reopen);
  }

  listenStatus?.((status) => {
    if (destinationList.includes(status.portName)) void syncPortsKept(destinationList, false);
  });

  /** Resolves once no sync is running or queued, also those queued while it waited. */
  async function waitForPortSync(): Promise<void> {
    for (;;) {
      const seen = chain;
      await seen;
      if (chain === seen) return;
    }
  }

  /** The system's output ports; empty outside the desktop or when the listing fails. */
  async function listMidiOutputs(): Promise<string[]> {
    if (!desktop) return [];
    try {
      return (await listPorts()) ?? [];
    } catch (error) {
      log('midi_list_ports', error);
      return [];
    }
  }

  return {
    desktop,
    lastProgramCache,
    syncMidiOutputs,
    syncDestinationPorts,
    waitForPortSync,
    /** The name the playback senders know it by. */
    portsSettled: waitForPortSync,
    listMidiOutputs,
    statuses: () => statuses,
    subscribe(listener: StatusListener) {
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },
  };
}

export type MidiService = ReturnType<typeof createMidiService>;
