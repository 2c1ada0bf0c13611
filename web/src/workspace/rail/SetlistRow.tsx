import { type MouseEvent, useLayoutEffect, useRef } from 'react';
import { useI18n } from '../../i18n';
import type { Setlist } from '../../model/types';
import { HoverMarquee } from '../../ui/HoverMarquee';
import { Icon } from '../../ui/Icon';
import { useSortableItem } from '../../ui/SortableList';

export interface SetlistRowProps {
  setlist: Setlist;
  active: boolean;
  renaming: boolean;
  onOpen: () => void;
  onRename: (name: string) => void;
  onStartRename: () => void;
  onEndRename: () => void;
  onDelete: () => void;
}

/** Clicks on the row's own controls do not also open the row. */
const stop = (event: MouseEvent) => event.stopPropagation();

export function SetlistRow({ setlist, active, renaming, onOpen, onRename, onStartRename, onEndRename, onDelete }: SetlistRowProps) {
  const { t, plural } = useI18n();
  const { setNodeRef, listeners, attributes, style, dragging } = useSortableItem(setlist.id);
  const input = useRef<HTMLInputElement>(null);
  useLayoutEffect(() => {
    if (renaming) input.current?.focus();
  }, [renaming]);
  const meta = [plural(setlist.trackIds.length, 'track'), setlist.venue, setlist.date].filter(Boolean).join(' · ');
  return (
    <li
      ref={setNodeRef}
      style={style}
      className={`setlist${active ? ' active' : ''}${dragging ? ' dragging' : ''}`}
      aria-current={active ? 'true' : undefined}
      onClick={onOpen}
      {...listeners}
    >
      <button type="button" className="drag-grip" title={t('reorderSetlist')} aria-label={t('reorderSetlist')} {...attributes} onClick={stop}>
        <Icon name="drag" />
      </button>
      <div className="setlist-body">
        {renaming ? (
          <input
            ref={input}
            className="setlist-name-input"
            aria-label={t('rename')}
            value={setlist.name}
            onChange={(e) => onRename(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') onEndRename();
            }}
            onBlur={onEndRename}
            onClick={stop}
            onPointerDown={(e) => e.stopPropagation()}
          />
        ) : (
          <HoverMarquee className="setlist-name" text={setlist.name} />
        )}
        <span className="setlist-meta">{meta}</span>
      </div>
      {active ? (
        <span className="setlist-actions">
          <button type="button" className="icon-btn small" title={t('rename')} aria-label={t('rename')} onClick={(e) => { stop(e); onStartRename(); }}>
            <Icon name="edit" size={15} />
          </button>
          <button type="button" className="icon-btn small" title={t('deleteSet')} aria-label={t('deleteSet')} onClick={(e) => { stop(e); onDelete(); }}>
            <Icon name="delete" size={15} />
          </button>
        </span>
      ) : null}
    </li>
  );
}
