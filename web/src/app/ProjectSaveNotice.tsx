import { pick, useI18n } from '../i18n';
import type { ProjectPersistence } from '../persistence/useProjectPersistence';
import { ConnectionNotice } from '../ui/ConnectionNotice';

export function ProjectSaveNotice({ failed, backupFailed, retry }: ProjectPersistence) {
  const { lang } = useI18n();
  if (failed.length === 0 && !backupFailed) return null;
  const message =
    failed.length > 0
      ? pick(
          lang,
          'Не удалось сохранить изменения. Не закрывайте приложение: повторите сохранение или создайте копию в настройках данных.',
          'Changes could not be saved. Keep the app open: retry or export a backup in Data settings.',
        )
      : pick(
          lang,
          'Изменения сохранены, но резервную копию обновить не удалось. Повторите сохранение.',
          'Changes are saved, but the backup could not be updated. Retry saving.',
        );
  return (
    <ConnectionNotice
      className="project-save-notice"
      message={message}
      actionLabel={pick(lang, 'Повторить сохранение', 'Retry saving')}
      onReconnect={() => void retry()}
    />
  );
}
