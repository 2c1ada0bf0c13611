// The program's one controller service, over the native MIDI input commands
// and the "midi-input-message" event; the profile list is read from storage
// once, when the page loads.
import { invoke, isDesktopShell, listen } from '../services/bridge';
import type { MidiPortStatus } from '../services/records/midi';
import { type MidiInputPayload, loadControllerProfiles, saveControllerProfiles } from './controllers';
import { createControllerInput } from './controllerInput';

/** Subscribes to every incoming controller message; the answer unsubscribes (nothing outside the desktop). */
export function listenMidiInput(handler: (payload: MidiInputPayload) => void): Promise<() => void> {
  return listen<MidiInputPayload>('midi-input-message', (event) => handler(event.payload));
}

export const controllerInput = createControllerInput(
  {
    desktop: isDesktopShell,
    listInputs: () => invoke('midi_list_input_ports'),
    syncInputs: (portNames: string[]): Promise<MidiPortStatus[] | null> => invoke('midi_sync_input_ports', { portNames }),
    listen: listenMidiInput,
    save: (profiles) => void saveControllerProfiles(profiles),
  },
  loadControllerProfiles(),
);

/** The system's MIDI input ports; empty outside the desktop or when the listing fails. */
export const listMidiInputs = () => controllerInput.listInputs();
