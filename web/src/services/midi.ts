// The MIDI service: the one way screens reach the MIDI ports. Outside the
// desktop shell nothing is called and every port reads not connected.
import { invoke, isDesktopShell } from './bridge';
import type { MidiPortStatus } from './records/midi';

export interface MidiServiceOptions {
  desktop: boolean;
  syncPorts: (portNames: string[], reopen: boolean) => Promise<MidiPortStatus[] | null>;
}

export function createMidiService({ desktop, syncPorts }: MidiServiceOptions) {
  // Port synchronisations run one after another, so an older list can never
  // close what a newer one opened.
  let chain: Promise<unknown> = Promise.resolve();

  /** Keeps exactly these output ports open; answers their states. Rejects with the program's text. */
  function syncMidiOutputs(portNames: string[], reopen = false): Promise<MidiPortStatus[]> {
    if (!desktop) return Promise.resolve(portNames.map((portName) => ({ portName, connected: false, error: null })));
    const run = chain.then(() => syncPorts(portNames, reopen)).then((statuses) => statuses ?? []);
    chain = run.catch(() => undefined);
    return run;
  }

  /** Resolves once no port synchronisation is pending, including those queued while waiting. */
  async function portsSettled(): Promise<void> {
    for (;;) {
      const seen = chain;
      await seen;
      if (chain === seen) return;
    }
  }

  return { syncMidiOutputs, portsSettled };
}

export type MidiService = ReturnType<typeof createMidiService>;

export const midiService: MidiService = createMidiService({
  desktop: isDesktopShell,
  syncPorts: (portNames, reopen) => invoke('midi_sync_ports', { portNames, reopen }),
});
