import { useI18n } from '../i18n';
import type { ProjectPersistence } from '../persistence/useProjectPersistence';
import { ConnectionNotice } from '../ui/ConnectionNotice';

export function ProjectSaveNotice({ failed, backupFailed, retry }: ProjectPersistence) {
  const { t } = useI18n();
  if (failed.length === 0 && !backupFailed) return null;
  return (
    <ConnectionNotice
      className="project-save-notice"
      message={failed.length > 0 ? t('projectNotSaved') : t('projectBackupNotSaved')}
      actionLabel={t('retrySaving')}
      onReconnect={() => void retry()}
    />
  );
}
