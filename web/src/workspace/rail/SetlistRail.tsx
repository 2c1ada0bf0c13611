import { useI18n } from '../../i18n';
import type { RepertoireDocument } from '../../model/types';
import { Icon } from '../../ui/Icon';
import { SortableList } from '../../ui/SortableList';
import { SetlistRow } from './SetlistRow';

export interface SetlistRailProps {
  project: RepertoireDocument;
  currentId: string | null;
  renamingId: string | null;
  onNewSetlist: () => void;
  onOpen: (id: string) => void;
  onRename: (id: string, name: string) => void;
  onRenamingChange: (id: string | null) => void;
  onRequestDelete: (id: string) => void;
  onReorder: (draggedId: string, targetId: string) => void;
  onOpenLibrary: () => void;
}

/** The setlists down the left side, and the size of the preset library under them. */
export function SetlistRail(props: SetlistRailProps) {
  const { project, currentId, renamingId } = props;
  const { t } = useI18n();
  const ids = project.setlists.map((s) => s.id);
  return (
    <nav className="rail" aria-label={t('setlists')}>
      <div className="rail-title">
        <span className="eyebrow">{t('setlists')}</span>
        <button type="button" className="icon-btn" title={t('newSet')} aria-label={t('newSet')} onClick={props.onNewSetlist}>
          <Icon name="add" />
        </button>
      </div>
      <SortableList ids={ids} onMove={(from, to) => props.onReorder(ids[from], ids[to])}>
        <ul className="setlist-deck">
          {project.setlists.map((setlist) => (
            <SetlistRow
              key={setlist.id}
              setlist={setlist}
              active={setlist.id === currentId}
              renaming={setlist.id === renamingId}
              onOpen={() => props.onOpen(setlist.id)}
              onRename={(name) => props.onRename(setlist.id, name)}
              onStartRename={() => props.onRenamingChange(setlist.id)}
              onEndRename={() => props.onRenamingChange(null)}
              onDelete={() => props.onRequestDelete(setlist.id)}
            />
          ))}
        </ul>
      </SortableList>
      <section className="presets" aria-label={t('library')}>
        <h3 className="eyebrow">{t('library')}</h3>
        <p className="presets-line">
          <span>{t('tabPresets')}</span>
          <span className="presets-count">{project.presets.length}</span>
        </p>
        <p className="presets-line">
          <span>{t('tabMods')}</span>
          <span className="presets-count">{project.effects.length}</span>
        </p>
        <button type="button" className="btn" onClick={props.onOpenLibrary}>
          {t('library')}
        </button>
      </section>
    </nav>
  );
}
