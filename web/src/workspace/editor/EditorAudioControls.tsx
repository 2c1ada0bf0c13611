import { type NamedOutput } from '../../audio/stemRules';
import { blockIndexAt } from '../../audio/transport';
import { useI18n } from '../../i18n';
import { blockTimeline } from '../../model/timeline';
import type { Track } from '../../model/types';
import type { MixerPopover } from '../../editor/TrackEditor';
import type { Shortcuts } from '../../shortcuts/shortcuts';
import { Icon } from '../../ui/Icon';
import type { EditorAudio } from '../useEditorAudio';
import { StemMixer, audibleCount } from './StemMixer';
import { TransportConsole } from './TransportConsole';

export interface EditorAudioControlsProps {
  /** The open track as the current mode plays it. */
  track: Track;
  locked: boolean;
  audio: EditorAudio;
  desktop: boolean;
  engineReady: boolean;
  shortcuts: Shortcuts;
  outputs: readonly NamedOutput[];
  /** The head's `stems` popover: whether the mixer shows, and its trigger. */
  mixer: MixerPopover;
}

/** The transport console of the open track and, for a track with stems, its mixer. */
export function EditorAudioControls({ track, locked, audio, desktop, engineReady, shortcuts, outputs, mixer }: EditorAudioControlsProps) {
  const { t } = useI18n();
  const stems = track.audioStems ?? [];
  const timeline = blockTimeline(track);
  const index = blockIndexAt(timeline, audio.playhead);
  const block = track.blocks[index];
  const meter = { bpm: block?.bpm ?? track.defaultBpm ?? 120, sig: block?.sig ?? track.defaultSig ?? [4, 4] };
  const mixerShown = mixer.open && stems.length > 0 && !locked;
  const mixerControls =
    stems.length > 0 ? (
      <div className="stem-mixer-controls">
        <button
          type="button"
          className={`stem-mixer-trigger${mixerShown ? ' on' : ''}`}
          disabled={locked}
          aria-expanded={mixerShown}
          aria-controls="editor-stem-mixer"
          onClick={mixer.toggle}
        >
          <Icon name="mixer" /> {t('audioMixer')} <span className="stem-mixer-count">{audibleCount(stems)}</span> ▾
        </button>
        <button type="button" className="stem-quick-add" disabled={locked} onClick={() => void audio.addStems(false)}>
          <Icon name="plus" /> {t('addAudioTrackOne')}
        </button>
      </div>
    ) : null;
  return (
    <>
      <TransportConsole
        track={track}
        total={timeline.total}
        state={audio.playhead === audio.state.position ? audio.state : { ...audio.state, position: audio.playhead }}
        desktop={desktop}
        engineReady={engineReady}
        shortcuts={shortcuts}
        blockStart={timeline.starts[index] ?? 0}
        onTogglePlayback={audio.transport.togglePlayback}
        onJump={(s) => void audio.transport.jumpTo(s)}
        onToggleRepeat={() => void audio.transport.toggleBlockRepeat()}
        onToggleMetronome={() => void audio.transport.toggleMetronome()}
        mixer={mixerControls}
      />
      {mixerShown ? (
        <StemMixer
          track={track}
          meter={meter}
          outputs={outputs}
          waveformStemId={audio.waveformStemId}
          onPatchStem={audio.patchStem}
          onBackingVolume={audio.setBackingVolume}
          onMoveStem={audio.moveStem}
          onChooseWaveform={audio.chooseWaveformStem}
          onRemoveStem={(id) => void audio.removeStem(id)}
          onAdd={() => void audio.addStems(false)}
        />
      ) : null}
    </>
  );
}
