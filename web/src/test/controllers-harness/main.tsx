// A page for the browser tests of the MIDI controllers and the cue editor: the
// real workspace over a scripted native MIDI side. `window.midiInput` plays a
// controller message into the page as the native input event would; the
// input ports are `window.midiInputPorts`. Built by the test itself, never shipped.
import { createRoot } from 'react-dom/client';
import { ConfirmationProvider } from '../../confirm';
import { I18nProvider } from '../../i18n';
import { type MidiInputPayload, loadControllerProfiles, saveControllerProfiles } from '../../midi/controllers';
import { createControllerInput } from '../../midi/controllerInput';
import { createMidiService } from '../../midi/service';
import { createAudioService } from '../../services/audio';
import { ErrorPage } from '../../ui/ErrorPage';
import { Workspace } from '../../workspace/Workspace';
import '../../ui/fonts';
import '../../ui/tokens.css';
import '../../ui/app.css';

declare global {
  interface Window {
    midiInputPorts: string[];
    midiInput: (portName: string, data: number[]) => void;
    audioCalls: [string, unknown][];
  }
}

window.midiInputPorts = ['Foot Controller'];
window.audioCalls = [];
const handlers = new Set<(payload: MidiInputPayload) => void>();
window.midiInput = (portName, data) => handlers.forEach((h) => h({ portName, timestamp: performance.now(), data }));

const audio = createAudioService({
  desktop: true,
  call: (async (name: string, args: unknown) => {
    window.audioCalls.push([name, args]);
    return name === 'audio_status' ? { position: 0, error: null } : null;
  }) as never,
});
const midi = createMidiService({ desktop: true, listPorts: async () => ['Amp In'], syncPorts: async (ports) => ports.map((portName) => ({ portName, connected: true, error: null })) });
const controllerInput = createControllerInput(
  {
    desktop: true,
    listInputs: async () => [...window.midiInputPorts],
    syncInputs: async (ports) => ports.map((portName) => ({ portName, connected: window.midiInputPorts.includes(portName), error: null })),
    listen: async (handler) => {
      handlers.add(handler);
      return () => void handlers.delete(handler);
    },
    save: (profiles) => void saveControllerProfiles(profiles),
  },
  loadControllerProfiles(),
);

createRoot(document.getElementById('root')!).render(
  <ErrorPage>
    <I18nProvider>
      <ConfirmationProvider>
        <Workspace audio={audio} midi={midi} controllerInput={controllerInput} desktop />
      </ConfirmationProvider>
    </I18nProvider>
  </ErrorPage>,
);
