import { useRef, useState } from 'react';
import { useI18n } from '../../i18n';
import type { Track } from '../../model/types';
import { Icon } from '../../ui/Icon';
import { Modal } from '../../ui/Modal';

/** Tracks whose title holds the trimmed query, both in locale lower case; all for an empty query. */
export function matchingTracks(tracks: readonly Track[], query: string): Track[] {
  const wanted = query.trim().toLocaleLowerCase();
  return wanted === '' ? [...tracks] : tracks.filter((t) => t.title.toLocaleLowerCase().includes(wanted));
}

export interface TrackPickerProps {
  tracks: readonly Track[];
  onPick: (id: string) => void;
  onClose: () => void;
}

/** Adds a track the project already has to the current setlist. */
export function TrackPicker({ tracks, onPick, onClose }: TrackPickerProps) {
  const { t } = useI18n();
  const [query, setQuery] = useState('');
  const search = useRef<HTMLInputElement>(null);
  const found = matchingTracks(tracks, query);
  return (
    <Modal className="modal track-picker" labelledBy="track-picker-title" onOutsidePress={onClose} onEscape={onClose} initialFocus={search}>
      <div className="track-picker-body">
        <header className="modal-header">
          <h2 id="track-picker-title">{t('chooseTrack')}</h2>
          <button type="button" className="icon-btn" aria-label={t('close')} title={t('close')} onClick={onClose}>
            <Icon name="close" />
          </button>
        </header>
        <input
          ref={search}
          className="track-search"
          type="search"
          placeholder={t('searchTracks')}
          aria-label={t('searchTracks')}
          value={query}
          onChange={(e) => setQuery(e.target.value)}
        />
        {found.length === 0 ? (
          <p className="track-picker-empty">{t('noTrackFound')}</p>
        ) : (
          <ul className="track-picker-list">
            {found.map((track) => {
              const stems = track.audioStems?.length ?? 0;
              return (
                <li key={track.id}>
                  <button type="button" className="track-picker-row" onClick={() => { onPick(track.id); onClose(); }}>
                    <span className="track-picker-title">{track.title}</span>
                    {stems > 0 ? (
                      <span className="track-picker-stems">
                        <Icon name="stems" size={14} />
                        {stems}
                      </span>
                    ) : null}
                  </button>
                </li>
              );
            })}
          </ul>
        )}
      </div>
    </Modal>
  );
}
