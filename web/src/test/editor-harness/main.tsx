// A page for the browser tests of the track editor: the editor over one
// track laid on 30 s of audio, with a waveform of known peaks. The track as
// edited is kept in `window.editedTrack`. Built by the test itself, never shipped.
import { useEffect, useState } from 'react';
import { createRoot } from 'react-dom/client';
import { ConfirmationProvider } from '../../confirm';
import { TrackEditor } from '../../editor/TrackEditor';
import { NO_PLAYBACK } from '../../editor/editorTypes';
import { I18nProvider } from '../../i18n';
import { emptyRepertoire, type RepertoireDocument, type Track } from '../../model/types';
import { NO_PRESET_SENDING } from '../../presets/sending';
import '../../ui/fonts';
import '../../ui/tokens.css';
import '../../ui/app.css';

declare global {
  interface Window {
    editedTrack: Track;
  }
}

const block = (id: string, name: string, startSec: number) => ({ id, name, bars: 5, bpm: 120, sig: [4, 4] as [number, number], presetId: null, overrides: {}, startSec });
const TRACK: Track = {
  id: 't1',
  title: 'Song',
  hasBacking: true,
  audioDurSec: 30,
  defaultBpm: 120,
  defaultSig: [4, 4],
  audioStems: [{ id: 'st1', name: 'Mix', fileName: 'mix.wav', enabled: true, volume: 1 }],
  blocks: [block('a', 'Intro', 0), block('b', 'Verse', 10), block('c', 'Chorus', 20)],
};
const PEAKS = Array.from({ length: 900 }, (_, k) => (k < 360 ? 0 : 0.7));

function Harness() {
  const [doc, setDoc] = useState<RepertoireDocument>(() => ({ ...emptyRepertoire(), tracks: { t1: TRACK } }));
  const [blockId, setBlockId] = useState<string | null>('a');
  const [locked, setLocked] = useState(new URLSearchParams(location.search).has('locked'));
  const track = doc.tracks.t1;
  useEffect(() => {
    window.editedTrack = track;
  }, [track]);
  return (
    <TrackEditor
      project={doc}
      track={track}
      locked={locked}
      blockId={blockId}
      onSelectBlockId={setBlockId}
      onPatchTrack={(change) => {
        if (!locked) setDoc((d) => ({ ...d, tracks: { t1: change(d.tracks.t1) } }));
      }}
      onToggleLock={() => setLocked(!locked)}
      onDeleteTrack={() => {}}
      onOpenLibrary={() => {}}
      performing={false}
      desktop={false}
      engine={{ setOffset: async () => null, setPlaybackRate: async () => null }}
      playback={NO_PLAYBACK}
      presets={{ service: NO_PRESET_SENDING, targets: [], muteInactive: false, resendToken: 0 }}
      onPresetResult={() => {}}
      waveform={{ stem: track.audioStems![0], peaks: PEAKS }}
      snapToBeats={!new URLSearchParams(location.search).has('nosnap')}
      blockEditMode="milliseconds"
    />
  );
}

createRoot(document.getElementById('root')!).render(
  <I18nProvider>
    <ConfirmationProvider>
      <div style={{ display: 'flex', height: '100vh' }}>
        <Harness />
      </div>
    </ConfirmationProvider>
  </I18nProvider>,
);
