import { type MouseEvent, useState } from 'react';
import { useI18n } from '../../i18n';
import type { Track } from '../../model/types';
import { Icon } from '../../ui/Icon';
import { useSortableItem } from '../../ui/SortableList';
import { useHoverClose } from '../../ui/useHoverClose';

/** The single tempo of all blocks, or the lowest and highest; "—" without blocks. */
export function tempoText(track: Track): string {
  const tempos = track.blocks.map((b) => b.bpm);
  if (tempos.length === 0) return '—';
  const low = Math.min(...tempos);
  const high = Math.max(...tempos);
  return low === high ? String(low) : `${low}–${high}`;
}

export function meterText(track: Track): string {
  const [beats, unit] = track.defaultSig ?? track.blocks[0]?.sig ?? [4, 4];
  return `${beats}/${unit}`;
}

export interface TrackRowProps {
  sortId: string;
  track: Track;
  position: number;
  selected: boolean;
  locked: boolean;
  onOpen: () => void;
  onRemoveFromSet: () => void;
  onDeleteEverywhere: () => void;
}

const stop = (event: MouseEvent) => event.stopPropagation();

export function TrackRow({ sortId, track, position, selected, locked, onOpen, onRemoveFromSet, onDeleteEverywhere }: TrackRowProps) {
  const { t } = useI18n();
  const { setNodeRef, listeners, attributes, style, dragging } = useSortableItem(sortId);
  const [menuOpen, setMenuOpen] = useState(false);
  const hover = useHoverClose(() => setMenuOpen(false));
  const summary = track.metadata?.summary?.trim() ? track.metadata.summary : null;
  return (
    <li
      ref={setNodeRef}
      style={style}
      className={`track-row${selected ? ' selected' : ''}${dragging ? ' dragging' : ''}`}
      aria-current={selected ? 'true' : undefined}
      onClick={onOpen}
      {...listeners}
    >
      <button type="button" className="drag-grip" title={t('reorderTrack')} aria-label={t('reorderTrack')} {...attributes} onClick={stop}>
        <Icon name="drag" />
      </button>
      <span className="track-pos">{position}</span>
      <span className="track-main">
        <span className="track-title" title={track.title}>
          {track.title}
        </span>
        {summary ? <span className="track-summary">{summary}</span> : null}
        <span className="track-detail">
          {tempoText(track)} {t('bpm')} · {meterText(track)}
        </span>
      </span>
      <span className="track-menu" onClick={stop} onPointerDown={stop} {...hover}>
        <button
          type="button"
          className="icon-btn small"
          title={t('removeFromSet')}
          aria-label={t('removeFromSet')}
          aria-haspopup="menu"
          aria-expanded={menuOpen}
          onClick={() => setMenuOpen((open) => !open)}
        >
          <Icon name="more" />
        </button>
        {menuOpen ? (
          <span className="row-menu" role="menu">
            <button type="button" role="menuitem" onClick={() => { setMenuOpen(false); onRemoveFromSet(); }}>
              {t('removeFromSetOnly')}
            </button>
            <button type="button" role="menuitem" className="danger" disabled={locked} onClick={() => { setMenuOpen(false); onDeleteEverywhere(); }}>
              {t('deleteForever')}
            </button>
          </span>
        ) : null}
      </span>
    </li>
  );
}
