// The MIDI service of the program: the one way screens reach the MIDI ports.
// Outside the desktop shell nothing is called and every port reads not
// connected.
import { createMidiService, type MidiService } from '../midi/service';
import { invoke, isDesktopShell, listen } from './bridge';
import type { MidiPortStatus } from './records/midi';

export { createMidiService, type MidiService, type MidiServiceOptions } from '../midi/service';

export const midiService: MidiService = createMidiService({
  desktop: isDesktopShell,
  syncPorts: (portNames, reopen) => invoke('midi_sync_ports', reopen ? { portNames, reopen: true } : { portNames }),
  listPorts: () => invoke('midi_list_ports'),
  listenStatus: (handler) => void listen<MidiPortStatus>('midi-output-status', (event) => handler(event.payload)),
});
