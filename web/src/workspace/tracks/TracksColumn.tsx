import { useEffect, useRef, useState } from 'react';
import { useI18n } from '../../i18n';
import type { Setlist, SetlistMode, Track } from '../../model/types';
import { HoverMarquee } from '../../ui/HoverMarquee';
import { SortableList } from '../../ui/SortableList';
import { useHoverClose } from '../../ui/useHoverClose';
import { SetlistModeBar } from './SetlistModeBar';
import { TrackPicker } from './TrackPicker';
import { TrackRow } from './TrackRow';

export interface TracksColumnProps {
  setlist: Setlist;
  mode: SetlistMode | null;
  /** The setlist's tracks as the mode plays them. */
  tracks: readonly Track[];
  outsideTracks: readonly Track[];
  openTrackId: string | null;
  locks: ReadonlySet<string>;
  onOpenTrack: (id: string) => void;
  onCreateTrack: () => void;
  onAddExisting: (id: string) => void;
  onRemoveFromSet: (id: string) => void;
  onDeleteEverywhere: (id: string) => void;
  onMoveTrack: (from: number, to: number) => void;
  onChooseMode: (modeId: string) => void;
  onCreateMode: (name: string) => void;
  onRemoveMode: (modeId: string) => void;
}

/** Sortable ids for a running order that may name one track twice. */
function sortIds(trackIds: readonly string[]): string[] {
  const seen = new Map<string, number>();
  return trackIds.map((id) => {
    const n = seen.get(id) ?? 0;
    seen.set(id, n + 1);
    return n === 0 ? id : `${id}#${n}`;
  });
}

/** The current setlist: its head, its mode, its running order. */
export function TracksColumn(props: TracksColumnProps) {
  const { setlist, mode, tracks, outsideTracks, openTrackId, locks } = props;
  const { t, plural } = useI18n();
  const [menuOpen, setMenuOpen] = useState(false);
  const [pickerOpen, setPickerOpen] = useState(false);
  const hover = useHoverClose(() => setMenuOpen(false));
  const addButton = useRef<HTMLButtonElement>(null);
  // The menu item that opened the picker is gone by then, so the focus goes
  // back to the add button, once the picker has let go of the page.
  const focusAddButton = useRef(false);
  const closePicker = () => {
    focusAddButton.current = true;
    setPickerOpen(false);
  };
  useEffect(() => {
    if (pickerOpen || !focusAddButton.current) return;
    focusAddButton.current = false;
    addButton.current?.focus();
  }, [pickerOpen]);
  const eyebrow = [setlist.venue, setlist.date].filter(Boolean).join(' — ');
  // Rows follow the running order; the mode's view of each track is what they show.
  const byId = new Map(tracks.map((track) => [track.id, track]));
  const positions = setlist.trackIds.flatMap((id, position) => (byId.has(id) ? [position] : []));
  const listed = positions.map((position) => setlist.trackIds[position]);
  const ids = sortIds(listed);

  return (
    <section className="tracks-col" aria-label={setlist.name}>
      <header className="col-head">
        {eyebrow ? <span className="eyebrow">{eyebrow}</span> : null}
        <div className="col-head-row">
          <HoverMarquee as="h2" className="col-head-name" text={setlist.name} />
          <span className="add-track" {...hover}>
            <button ref={addButton} type="button" className="btn" aria-haspopup="menu" aria-expanded={menuOpen} onClick={() => setMenuOpen((open) => !open)}>
              + {t('addTrack')}
            </button>
            {menuOpen ? (
              <span className="add-menu" role="menu">
                <button
                  type="button"
                  role="menuitem"
                  onClick={() => {
                    setMenuOpen(false);
                    props.onCreateTrack();
                  }}
                >
                  {t('newTrack')}
                </button>
                {outsideTracks.length > 0 ? (
                  <button
                    type="button"
                    role="menuitem"
                    onClick={() => {
                      setMenuOpen(false);
                      setPickerOpen(true);
                    }}
                  >
                    {t('chooseExistingTrack')}…
                  </button>
                ) : null}
              </span>
            ) : null}
          </span>
        </div>
        <span className="col-head-count">{plural(tracks.length, 'track')}</span>
      </header>
      <SetlistModeBar setlist={setlist} mode={mode} onChoose={props.onChooseMode} onCreate={props.onCreateMode} onRemove={props.onRemoveMode} />
      <div className="tracks-scroll">
        <SortableList ids={ids} onMove={(from, to) => props.onMoveTrack(positions[from], positions[to])}>
          <ol className="track-list">
            {listed.map((id, index) => {
              const track = byId.get(id)!;
              return (
                <TrackRow
                  key={ids[index]}
                  sortId={ids[index]}
                  track={track}
                  position={index + 1}
                  selected={id === openTrackId}
                  locked={locks.has(id)}
                  onOpen={() => props.onOpenTrack(id)}
                  onRemoveFromSet={() => props.onRemoveFromSet(id)}
                  onDeleteEverywhere={() => props.onDeleteEverywhere(id)}
                />
              );
            })}
          </ol>
        </SortableList>
      </div>
      {pickerOpen ? <TrackPicker tracks={outsideTracks} onPick={props.onAddExisting} onClose={closePicker} /> : null}
    </section>
  );
}
