import type { AudioProblem } from '../../audio/loader';
import { RU_ONLY, useI18n } from '../../i18n';
import { Icon } from '../../ui/Icon';

export interface AudioProblemPanelProps {
  problem: AudioProblem;
  locked: boolean;
  onClose: () => void;
  onOpenTrack: () => void;
  onRelink: () => void;
  onOpenLibrary: () => void;
}

// These headlines and buttons read the same in both interface languages.
const HEADLINES = { missing: RU_ONLY.audioMissing, unreadable: RU_ONLY.audioUnreadable } as const;

export function AudioProblemPanel({ problem, locked, onClose, onOpenTrack, onRelink, onOpenLibrary }: AudioProblemPanelProps) {
  const { t } = useI18n();
  const headline = problem.kind === 'mix' ? t('audioMixStartFailed') : HEADLINES[problem.kind];
  return (
    <div className="audio-problem" role="alert" aria-live="assertive">
      <Icon name="warning" className="audio-problem-mark" />
      <div className="audio-problem-text">
        <strong>
          {headline} — {problem.title}
        </strong>
        <span className="audio-problem-files">{problem.fileNames.join(', ')}</span>
        {problem.reason ? <span className="audio-problem-reason">{problem.reason}</span> : null}
      </div>
      <div className="audio-problem-actions">
        {problem.kind === 'mix' ? (
          <button type="button" onClick={onClose}>
            {t('close')}
          </button>
        ) : (
          <>
            <button type="button" onClick={onOpenTrack}>
              {RU_ONLY.audioOpenSong}
            </button>
            <button type="button" disabled={locked} onClick={onRelink}>
              {RU_ONLY.audioFindFile}
            </button>
            <button type="button" onClick={onOpenLibrary}>
              {RU_ONLY.audioLibrary}
            </button>
          </>
        )}
      </div>
    </div>
  );
}
