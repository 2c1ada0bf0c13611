import { useId } from 'react';
import { type Lang, type TextKey, useI18n } from '../i18n';
import { UI_SCALES, type UiScale } from './uiScale';

export interface ApplicationPaneProps {
  uiScale: UiScale;
  onUiScaleChange: (size: UiScale) => void;
}

const SCALE_LABELS: Record<UiScale, TextKey> = { compact: 'uiScaleCompact', standard: 'uiScaleStandard', large: 'uiScaleLarge' };
const LANGUAGES: readonly { lang: Lang; label: string }[] = [
  { lang: 'ru', label: 'RU' },
  { lang: 'en', label: 'EN' },
];

/** Interface size and language. */
export function ApplicationPane({ uiScale, onUiScaleChange }: ApplicationPaneProps) {
  const { t, lang, setLang } = useI18n();
  const headingId = useId();
  const sizeId = useId();
  const languageId = useId();
  return (
    <section className="settings-pane application-pane" aria-labelledby={headingId}>
      <header className="settings-pane-header">
        <h3 id={headingId}>{t('paneApplication')}</h3>
      </header>
      <section className="settings-section">
        <h4 id={sizeId}>{t('interfaceSize')}</h4>
        <select aria-labelledby={sizeId} value={uiScale} onChange={(e) => onUiScaleChange(e.target.value as UiScale)}>
          {UI_SCALES.map((size) => (
            <option key={size} value={size}>
              {t(SCALE_LABELS[size])}
            </option>
          ))}
        </select>
      </section>
      <section className="settings-section">
        <h4 id={languageId}>{t('language')}</h4>
        <div className="language-switch" role="group" aria-labelledby={languageId}>
          {LANGUAGES.map((l) => (
            <button
              key={l.lang}
              type="button"
              className={l.lang === lang ? 'btn on' : 'btn'}
              aria-pressed={l.lang === lang}
              onClick={() => setLang(l.lang)}
            >
              {l.label}
            </button>
          ))}
        </div>
      </section>
    </section>
  );
}
