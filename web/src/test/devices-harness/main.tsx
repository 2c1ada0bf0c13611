// A page for the browser tests of the MIDI devices and the Library: the real
// workspace over a scripted native MIDI side. The system's ports are
// `window.midiPorts`; every MIDI command is kept in `window.midiCalls`.
// Built by the test itself, never shipped.
import { createRoot } from 'react-dom/client';
import { ConfirmationProvider } from '../../confirm';
import { I18nProvider } from '../../i18n';
import { createMidiService } from '../../midi/service';
import { createDirectTransport } from '../../midi/transport';
import type { Caller } from '../../playback/senders';
import { createAudioService } from '../../services/audio';
import { ErrorPage } from '../../ui/ErrorPage';
import { Workspace } from '../../workspace/Workspace';
import '../../ui/fonts';
import '../../ui/tokens.css';
import '../../ui/app.css';

declare global {
  interface Window {
    midiPorts: string[];
    midiCalls: [string, unknown][];
  }
}

window.midiPorts = ['Amp In', 'Plugin Port'];
window.midiCalls = [];

const audio = createAudioService({
  desktop: true,
  call: (async (name: string) => (name === 'audio_status' ? { error: null } : null)) as never,
});
const midi = createMidiService({
  desktop: true,
  listPorts: async () => [...window.midiPorts],
  syncPorts: async (portNames, reopen) => {
    window.midiCalls.push(['midi_sync_ports', { portNames, reopen }]);
    return portNames.map((portName) =>
      window.midiPorts.includes(portName) ? { portName, connected: true, error: null } : { portName, connected: false, error: `MIDI output port not found: ${portName}` },
    );
  },
});
const call = (async (name: string, args: unknown) => {
  window.midiCalls.push([name, args]);
  return null;
}) as Caller;

createRoot(document.getElementById('root')!).render(
  <ErrorPage>
    <I18nProvider>
      <ConfirmationProvider>
        <Workspace audio={audio} midi={midi} presetTransport={createDirectTransport({ desktop: true, call, midi })} desktop />
      </ConfirmationProvider>
    </I18nProvider>
  </ErrorPage>,
);
