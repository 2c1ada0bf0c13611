// A page for the browser tests of the pedalboard screen: the real workspace
// over a scripted companion host and native side. Every native command the
// page sends is kept in `window.nativeCalls`; the host holds the last bank it
// loaded and answers a slot switch with `window.hostActivates`. Built by the
// test itself, never shipped.
import { createRoot } from 'react-dom/client';
import { ConfirmationProvider } from '../../confirm';
import { I18nProvider } from '../../i18n';
import { createDirectTransport } from '../../midi/transport';
import { createMidiService } from '../../midi/service';
import { createAudioService } from '../../services/audio';
import { createCompanionService } from '../../services/companion/service';
import { ErrorPage } from '../../ui/ErrorPage';
import { Workspace } from '../../workspace/Workspace';
import '../../ui/fonts';
import '../../ui/tokens.css';
import '../../ui/app.css';

declare global {
  interface Window {
    nativeCalls: [string, Record<string, unknown>][];
    hostActivates: boolean;
    hostInstance: string;
  }
}

window.nativeCalls = [];
window.hostActivates = true;
window.hostInstance = 'host-1';
let held = '';

const status = (extra: Record<string, unknown> = {}) => ({
  ok: true,
  protocolVersion: 3,
  ready: true,
  pluginsReady: true,
  audioReady: true,
  instanceId: window.hostInstance,
  targets: [{ id: 'rack-1', name: 'Rack', ready: true, pluginsReady: true, midiPort: '' }],
  bankReady: held !== '',
  bankId: held,
  error: '',
  ...extra,
});

const call = (async (name: string, args: Record<string, unknown> = {}) => {
  window.nativeCalls.push([name, args]);
  switch (name) {
    case 'kestrin_launch':
    case 'kestrin_open':
      return { launched: true };
    case 'kestrin_load_bank':
      held = String(args.bankId);
      return status();
    case 'kestrin_activate_bank_slot': {
      const activated = window.hostActivates && (args.bankId === undefined || args.bankId === held);
      return status({ activated, error: activated ? '' : 'Quorrel pedalboard bank changed before activation' });
    }
    case 'kestrin_status':
    case 'kestrin_control':
    case 'kestrin_prepare':
    case 'kestrin_activate':
      return status({ prepared: true, activated: true, generation: 1 });
    case 'audio_status':
      return { position: 0, error: null };
    default:
      return null;
  }
}) as never;

const audio = createAudioService({ desktop: true, call });
const midi = createMidiService({ desktop: true, listPorts: async () => ['Amp In'], syncPorts: async (ports) => ports.map((portName) => ({ portName, connected: true, error: null })) });
const companion = createCompanionService({ desktop: true, call, now: () => performance.now() });
const presetTransport = createDirectTransport({ desktop: true, call, midi });

createRoot(document.getElementById('root')!).render(
  <ErrorPage>
    <I18nProvider>
      <ConfirmationProvider>
        <Workspace audio={audio} midi={midi} companionHost={companion} companionCommands={companion} presetTransport={presetTransport} desktop />
      </ConfirmationProvider>
    </I18nProvider>
  </ErrorPage>,
);
