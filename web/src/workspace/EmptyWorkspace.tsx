import { useI18n } from '../i18n';

/** Right of the rail while there is no setlist at all. */
export function EmptyWorkspace({ onNewSetlist }: { onNewSetlist: () => void }) {
  const { t } = useI18n();
  return (
    <section className="workspace-empty">
      <h1>{t('emptyWorkspaceTitle')}</h1>
      <p>{t('emptyWorkspaceBody')}</p>
      <button type="button" className="btn primary" onClick={onNewSetlist}>
        + {t('newSet')}
      </button>
    </section>
  );
}
