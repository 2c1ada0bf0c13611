import { useI18n } from '../i18n';
import { newSetlist } from '../model/newObjects';
import type { RepertoireDocument } from '../model/types';

export interface WorkspaceHomeProps {
  project: RepertoireDocument;
  onChange: (next: RepertoireDocument) => void;
}

/** The workspace's starting point: the setlists, or an invitation to make the first. */
export function WorkspaceHome({ project, onChange }: WorkspaceHomeProps) {
  const { t } = useI18n();
  const addSetlist = () => {
    onChange({ ...project, setlists: [...project.setlists, newSetlist(Date.now(), t('newSet'), t('baseMode'))] });
  };
  if (project.setlists.length === 0) {
    return (
      <section className="workspace-empty">
        <h1>{t('emptyWorkspaceTitle')}</h1>
        <p>{t('emptyWorkspaceBody')}</p>
        <button type="button" className="btn primary" onClick={addSetlist}>
          + {t('newSet')}
        </button>
      </section>
    );
  }
  return (
    <section className="workspace-home">
      <h2>{t('setlists')}</h2>
      <ul className="setlist-list">
        {project.setlists.map((s) => (
          <li key={s.id}>{s.name}</li>
        ))}
      </ul>
      <button type="button" className="btn" onClick={addSetlist}>
        + {t('newSet')}
      </button>
    </section>
  );
}
