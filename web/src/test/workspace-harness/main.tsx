// A page for the browser tests of the editor's audio: the whole workspace as
// the desktop application shows it, over an audio service that answers like
// the engine and records every command in `window.engineCalls`. Files on
// "disk" are `window.disk`; the file picker answers `window.nextPick`.
// Built by the test itself, never shipped.
import { createRoot } from 'react-dom/client';
import { RuntimeContext } from '../../app/RuntimeContext';
import { ConfirmationProvider } from '../../confirm';
import { I18nProvider } from '../../i18n';
import { createAudioService } from '../../services/audio';
import type { AudioFiles } from '../../services/library';
import { createMidiService } from '../../services/midi';
import { StagePowerClient } from '../../services/stagePower';
import { ErrorPage } from '../../ui/ErrorPage';
import { Workspace } from '../../workspace/Workspace';
import '../../ui/fonts';
import '../../ui/tokens.css';
import '../../ui/app.css';

declare global {
  interface Window {
    engineCalls: [string, unknown][];
    disk: string[];
    nextPick: string[] | null;
  }
}

const stem = (id: string, name: string, fileName: string) => ({ id, name, fileName, path: `/music/${fileName}`, enabled: true, volume: 1, outputId: 'output-1' });
const block = (id: string, name: string) => ({ id, name, bars: 8, bpm: 120, sig: [4, 4], presetId: null, overrides: {} });

const PROJECT = {
  schemaVersion: 3,
  tracks: {
    t1: {
      id: 't1',
      title: 'Ночной дождь',
      hasBacking: true,
      audioStems: [stem('st1', 'Drums', 'drums.wav'), stem('st2', 'Bass', 'bass.wav'), stem('st3', 'Keys', 'keys.wav')],
      audioName: 'drums.wav',
      audioPath: '/music/drums.wav',
      blocks: [block('b1', 'Intro'), block('b2', 'Verse')],
    },
  },
  setlists: [{ id: 's1', name: 'Клуб', trackIds: ['t1'], modes: [] }],
  presets: [],
  presetGroups: [],
  presetDestinations: [],
  effectGroups: [],
  effects: [],
};

const AUDIO_SETTINGS = {
  outputs: [
    { id: 'output-1', name: 'Hall', device: '', mode: 'stereo', channels: [0, 1] },
    { id: 'output-2', name: 'Monitor', device: '', mode: 'stereo', channels: [0, 1] },
  ],
  metroOutputId: 'output-2',
  defaultStemOutputId: 'output-1',
  outputMode: 'direct',
};

const params = new URLSearchParams(location.search);
localStorage.setItem('orvenda-data-v1', JSON.stringify(PROJECT));
localStorage.setItem('orvenda-audio-settings-v1', JSON.stringify(AUDIO_SETTINGS));
if (params.has('locked')) localStorage.setItem('tessaro:locked-tracks', JSON.stringify(['t1']));

window.engineCalls = [];
window.disk = ['/music/drums.wav', '/music/bass.wav', '/music/keys.wav'].filter((p) => !params.getAll('missing').includes(p));
window.nextPick = null;

async function engine(name: string, args: unknown): Promise<unknown> {
  window.engineCalls.push([name, args]);
  switch (name) {
    case 'audio_load_stems':
      return 32;
    case 'audio_peaks':
      return Array.from({ length: 900 }, (_, i) => (i % 10) / 10);
    case 'audio_status':
      return { position: 0, duration: 32, playing: false, error: null };
    case 'audio_set_stems':
      return true;
    case 'audio_list_outputs':
      return [];
    default:
      return null;
  }
}

const files: AudioFiles = {
  pathExists: async (path) => window.disk.includes(path),
  findLibraryAudio: async () => ({}),
  copyToFolder: async (path) => path,
  pickAudio: async () => window.nextPick,
};

createRoot(document.getElementById('root')!).render(
  <ErrorPage>
    <RuntimeContext.Provider value={{ desktop: true, params: { perform: false, groupCode: '', joinGroup: false, shareToken: null } }}>
      <I18nProvider>
        <ConfirmationProvider>
          <Workspace
            desktop
            audio={createAudioService({ desktop: true, call: engine as never })}
            midi={createMidiService({ desktop: true, syncPorts: async () => [] })}
            stagePowerClient={new StagePowerClient({ desktop: true, perform: async () => null, listen: async () => () => {} })}
            files={files}
          />
        </ConfirmationProvider>
      </I18nProvider>
    </RuntimeContext.Provider>
  </ErrorPage>,
);
