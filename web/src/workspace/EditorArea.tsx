import { useI18n } from '../i18n';
import type { Track } from '../model/types';
import { Icon } from '../ui/Icon';

export interface EditorAreaProps {
  /** The open track as the current mode plays it, or null. */
  track: Track | null;
  locked: boolean;
  onToggleLock: () => void;
}

/**
 * Where the open track is edited. The track editor with its blocks, stems
 * and waveform takes this place; until then the head names the track and
 * carries its lock.
 */
export function EditorArea({ track, locked, onToggleLock }: EditorAreaProps) {
  const { t, plural } = useI18n();
  if (!track) {
    return (
      <section className="editor editor-empty">
        <h2>{t('noTrack')}</h2>
        <p>{t('pickTrack')}</p>
      </section>
    );
  }
  const lockLabel = locked ? t('unlockTrack') : t('lockTrack');
  return (
    <section className="editor" aria-label={track.title}>
      <header className="editor-head">
        <h2 className="editor-title">{track.title}</h2>
        <button type="button" className={`icon-btn${locked ? ' on' : ''}`} aria-pressed={locked} aria-label={lockLabel} title={lockLabel} onClick={onToggleLock}>
          <Icon name={locked ? 'lock' : 'unlock'} />
        </button>
      </header>
      <p className="editor-blocks">{plural(track.blocks.length, 'block')}</p>
    </section>
  );
}
