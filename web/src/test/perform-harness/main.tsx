// A page for the browser tests of the stage screen: three songs of two
// blocks each, played on the screen's own clock as on a phone.
import { createRoot } from 'react-dom/client';
import { I18nProvider } from '../../i18n';
import PerformView from '../../perform/PerformView';
import type { PerformViewProps } from '../../perform/types';
import { block, track } from '../fixtures';
import { performViewProps } from '../performProps';
import '../../ui/fonts';
import '../../ui/tokens.css';
import '../../ui/app.css';

const song = (id: string, title: string) =>
  track(id, { title, blocks: [block(`${id}1`, { name: 'Intro', bars: 4, presetId: null, overrides: {} }), block(`${id}2`, { name: 'Verse', bars: 4, presetId: null, overrides: {} })] });

const props: PerformViewProps = performViewProps([song('a', 'First'), song('b', 'Second'), song('c', 'Third')], {
  loadTrackAudio: async () => null,
  audioOutputRevision: 0,
});

createRoot(document.getElementById('root')!).render(
  <I18nProvider>
    <div style={{ display: 'flex', height: '100vh' }}>
      <PerformView {...props} services={{ desktop: false }} />
    </div>
  </I18nProvider>,
);
