// A page for the browser tests of the stage screen: three songs of two
// blocks each, played on the screen's own clock as on a phone.
import { createRoot } from 'react-dom/client';
import { I18nProvider } from '../../i18n';
import PerformView from '../../perform/PerformView';
import type { PerformViewProps } from '../../perform/types';
import { DEFAULT_SHORTCUTS } from '../../shortcuts/shortcuts';
import { block, documentFixture, track } from '../fixtures';
import '../../ui/fonts';
import '../../ui/tokens.css';
import '../../ui/app.css';

const song = (id: string, title: string) =>
  track(id, { title, blocks: [block(`${id}1`, { name: 'Intro', bars: 4, presetId: null, overrides: {} }), block(`${id}2`, { name: 'Verse', bars: 4, presetId: null, overrides: {} })] });

const props: PerformViewProps = {
  data: documentFixture(),
  setlistName: 'Club',
  tracks: [song('a', 'First'), song('b', 'Second'), song('c', 'Third')],
  trackLocks: new Set(),
  startTrackId: 'a',
  loadTrackAudio: async () => null,
  prefetchTrackAudio: async () => {},
  prepareSetlistStemSets: async () => () => [],
  audioProblemTrackId: null,
  shortcuts: { ...DEFAULT_SHORTCUTS },
  keyboardBlocked: false,
  onToggleLoop: () => {},
  onPatchTrack: () => {},
  onPatchStemState: () => {},
  onClose: () => {},
  transportProblem: null,
  onDismissTransportProblem: () => {},
  quorrelRecoveryToken: 0,
  onControllerContextChange: () => {},
  controllerConnectionKey: '',
  audioOutputs: [],
  audioEngineError: null,
  audioReconnecting: false,
  audioOutputRevision: 0,
  onReconnectAudio: () => {},
  muteInactivePresetDestinations: false,
  preloadPedalboardBanks: false,
  quorrelEnabled: false,
  quorrelStatus: null,
  metroSoundId: 0,
  onMetroSoundChange: () => {},
  metroVolume: 1,
  onMetroVolumeChange: () => {},
};

createRoot(document.getElementById('root')!).render(
  <I18nProvider>
    <div style={{ display: 'flex', height: '100vh' }}>
      <PerformView {...props} services={{ desktop: false }} />
    </div>
  </I18nProvider>,
);
