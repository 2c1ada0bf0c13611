import { GroupPanelMount } from '../group/GroupPanelMount';
import { useI18n } from '../i18n';
import { Icon } from '../ui/Icon';

export interface TopBarProps {
  /** The current setlist's name, or null without one. */
  setlistName: string | null;
  /** The open track's title, or null without one. */
  trackTitle: string | null;
  /** Perform needs an open track. */
  canPerform: boolean;
  onOpenAbout: () => void;
  onOpenEditorSettings: () => void;
  onOpenSettings: () => void;
  onPerform: () => void;
  /** Opens the pedalboard. */
  onPedalboard?: () => void;
}

/** The bar across the top: the brand, what is open, and the actions. */
export function TopBar({ setlistName, trackTitle, canPerform, onOpenAbout, onOpenEditorSettings, onOpenSettings, onPerform, onPedalboard }: TopBarProps) {
  const { t } = useI18n();
  const setlistText = setlistName ?? '—';
  const trackText = trackTitle ?? t('noTrack');
  return (
    <header className="topbar">
      {['top-left', 'top-right', 'bottom-left', 'bottom-right'].map((corner) => (
        <span key={corner} className={`rack-screw ${corner}`} aria-hidden="true" />
      ))}
      <div className="topbar-brand">
        <strong>TESSARO</strong>
        <span>{t('tagline')}</span>
      </div>
      <div className="topbar-session" title={`${setlistText} — ${trackText}`}>
        <span className="topbar-session-setlist">{setlistText}</span>
        <span className="topbar-session-track">{trackText}</span>
      </div>
      <div className="topbar-spacer" />
      <div className="topbar-actions">
        <GroupPanelMount />
        <button type="button" className="btn" onClick={onOpenAbout}>
          {t('about')}
        </button>
        <button type="button" className="btn icon-btn" title={t('editorSettingsTitle')} aria-label={t('editorSettingsTitle')} onClick={onOpenEditorSettings}>
          <Icon name="tools" />
        </button>
        <button type="button" className="btn" onClick={onOpenSettings}>
          {t('settings')}
        </button>
        {onPedalboard ? (
          <button type="button" className="btn" onClick={onPedalboard}>
            {t('pedalboard')}
          </button>
        ) : null}
        <button type="button" className="btn primary" disabled={!canPerform} onClick={onPerform}>
          <Icon name="perform" />
          {t('perform')}
        </button>
      </div>
    </header>
  );
}
