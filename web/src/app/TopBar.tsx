import { useI18n } from '../i18n';
import { Icon } from '../ui/Icon';

export interface TopBarProps {
  onOpenEditorSettings: () => void;
  onOpenSettings: () => void;
}

/** The bar across the top: the brand and the actions that open the settings. */
export function TopBar({ onOpenEditorSettings, onOpenSettings }: TopBarProps) {
  const { t } = useI18n();
  return (
    <header className="topbar">
      {['top-left', 'top-right', 'bottom-left', 'bottom-right'].map((corner) => (
        <span key={corner} className={`rack-screw ${corner}`} aria-hidden="true" />
      ))}
      <div className="topbar-brand">
        <strong>TESSARO</strong>
        <span>{t('tagline')}</span>
      </div>
      <div className="topbar-actions">
        <button type="button" className="btn icon-btn" title={t('editorSettingsTitle')} aria-label={t('editorSettingsTitle')} onClick={onOpenEditorSettings}>
          <Icon name="tools" />
        </button>
        <button type="button" className="btn" onClick={onOpenSettings}>
          {t('settings')}
        </button>
      </div>
    </header>
  );
}
