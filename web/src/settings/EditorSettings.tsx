// The "Metronome and playback" dialog: every change applies at once, the
// done button only closes it. Loaded on demand.
import { useId } from 'react';
import { useI18n } from '../i18n';
import { MetroVolumeControl } from '../ui/MetroVolumeControl';
import { Modal } from '../ui/Modal';
import type { AudioSettings } from './audioSettings';
import { type BlockEditMode, METRO_SOUNDS, type PlaybackSettings } from './playbackSettings';
import { outputTargets } from './sound/soundChoices';

export interface EditorSettingsProps {
  audioSettings: AudioSettings;
  onAudioSettingsChange: (settings: AudioSettings) => void;
  playbackSettings: PlaybackSettings;
  onPlaybackSettingsChange: (settings: PlaybackSettings) => void;
  onClose: () => void;
}

const EDIT_MODES: readonly { mode: BlockEditMode; label: 'milliseconds' | 'bars' }[] = [
  { mode: 'milliseconds', label: 'milliseconds' },
  { mode: 'bars', label: 'bars' },
];

export default function EditorSettings({
  audioSettings,
  onAudioSettingsChange,
  playbackSettings,
  onPlaybackSettingsChange,
  onClose,
}: EditorSettingsProps) {
  const { t } = useI18n();
  const titleId = useId();
  const soundId = useId();
  const outputId = useId();
  const unitsId = useId();
  const snapHintId = useId();
  const playback = (patch: Partial<PlaybackSettings>) => onPlaybackSettingsChange({ ...playbackSettings, ...patch });

  return (
    <Modal className="editor-settings" labelledBy={titleId}>
      <header className="editor-settings-header">
        <h2 id={titleId}>{t('editorSettingsTitle')}</h2>
      </header>
      <div className="editor-settings-field">
        <label htmlFor={soundId}>{t('metroSound')}</label>
        <select id={soundId} value={playbackSettings.metroSoundId} onChange={(e) => playback({ metroSoundId: Number(e.target.value) })}>
          {METRO_SOUNDS.map((s) => (
            <option key={s.id} value={s.id}>
              {t(s.label)}
            </option>
          ))}
        </select>
      </div>
      <div className="editor-settings-field">
        <label htmlFor={outputId}>{t('metroOutput')}</label>
        <select
          id={outputId}
          value={audioSettings.metroOutputId}
          onChange={(e) => onAudioSettingsChange({ ...audioSettings, metroOutputId: e.target.value })}
        >
          {outputTargets(audioSettings, t('allOutputs')).map((o) => (
            <option key={o.id} value={o.id}>
              {o.label}
            </option>
          ))}
        </select>
      </div>
      <MetroVolumeControl
        className="editor-settings-field"
        value={audioSettings.metroVolume}
        onChange={(metroVolume) => onAudioSettingsChange({ ...audioSettings, metroVolume })}
      />
      <div className="editor-settings-field">
        <span id={unitsId}>{t('blockBoundaryUnits')}</span>
        <div className="segmented" role="group" aria-labelledby={unitsId}>
          {EDIT_MODES.map((m) => (
            <button
              key={m.mode}
              type="button"
              className={playbackSettings.blockEditMode === m.mode ? 'btn on' : 'btn'}
              aria-pressed={playbackSettings.blockEditMode === m.mode}
              onClick={() => playback({ blockEditMode: m.mode })}
            >
              {t(m.label)}
            </button>
          ))}
        </div>
      </div>
      <label className="editor-settings-check">
        <input
          type="checkbox"
          checked={playbackSettings.snapToBeats}
          aria-describedby={snapHintId}
          onChange={(e) => playback({ snapToBeats: e.target.checked })}
        />
        {t('snapBoundaries')}
      </label>
      <p id={snapHintId} className="editor-settings-hint">
        {t('snapBoundariesHint')}
      </p>
      <label className="editor-settings-check">
        <input type="checkbox" checked={playbackSettings.returnToStart} onChange={(e) => playback({ returnToStart: e.target.checked })} />
        {t('returnToPlaybackStart')}
      </label>
      <footer className="editor-settings-actions">
        <button type="button" className="btn primary" onClick={onClose}>
          {t('done')}
        </button>
      </footer>
    </Modal>
  );
}
