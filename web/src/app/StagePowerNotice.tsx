import { useI18n } from '../i18n';
import { ContextNotice } from '../ui/ContextNotice';

/** The notice text for a stage-power problem, in the interface's language. */
export function useStagePowerNoticeText(problem: string | null): string | null {
  const { t } = useI18n();
  return problem === null ? null : t('stagePowerProblem') + problem;
}

/** The workspace's notice while protection against sleep fails (the Perform view shows it itself). */
export function StagePowerNotice({ problem, onDismiss }: { problem: string | null; onDismiss: () => void }) {
  const { t } = useI18n();
  const text = useStagePowerNoticeText(problem);
  if (text === null) return null;
  return (
    <ContextNotice
      className="stage-power-notice"
      label="TESSARO"
      message={text}
      dismissLabel={t('close')}
      onDismiss={onDismiss}
    />
  );
}
