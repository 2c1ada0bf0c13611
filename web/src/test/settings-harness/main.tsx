// A page for the browser tests of the settings: the real workspace
// whose audio service talks to a scripted engine instead of the native side.
// Every command it receives is kept in `window.audioCalls`. Built by the test
// itself, never shipped.
import { createRoot } from 'react-dom/client';
import { Workspace } from '../../workspace/Workspace';
import { ConfirmationProvider } from '../../confirm';
import { I18nProvider } from '../../i18n';
import { createAudioService } from '../../services/audio';
import type { OutputDeviceInfo } from '../../services/records/audio';
import { ErrorPage } from '../../ui/ErrorPage';
import '../../ui/fonts';
import '../../ui/tokens.css';
import '../../ui/app.css';

declare global {
  interface Window {
    audioCalls: [string, unknown][];
  }
}

const DEVICES: OutputDeviceInfo[] = [
  { id: 'stage_a', name: 'stage_a', backend: 'PulseAudio', channels: 2, isDefault: true },
  { id: 'stage_b', name: 'stage_b', backend: 'PulseAudio', channels: 4, isDefault: false },
  { id: 'talkback', name: 'talkback', backend: 'PulseAudio', channels: 1, isDefault: false },
];

window.audioCalls = [];
const audio = createAudioService({
  desktop: true,
  call: (async (name: string, args: unknown) => {
    window.audioCalls.push([name, args]);
    if (name === 'audio_list_output_info') return DEVICES;
    if (name === 'audio_status') return { error: null };
    return null;
  }) as never,
});

createRoot(document.getElementById('root')!).render(
  <ErrorPage>
    <I18nProvider>
      <ConfirmationProvider>
        <Workspace audio={audio} />
      </ConfirmationProvider>
    </I18nProvider>
  </ErrorPage>,
);
