import { type KeyboardEvent, useId, useRef, useState } from 'react';
import { useI18n } from '../i18n';
import {
  DEFAULT_SHORTCUTS,
  SHORTCUT_ACTIONS,
  SHORTCUT_LABELS,
  type ShortcutAction,
  type Shortcuts,
  formatChord,
  isDefaultShortcuts,
  isValidChord,
  keyChord,
} from '../shortcuts/shortcuts';
import { Icon } from '../ui/Icon';

export interface KeyboardPaneProps {
  shortcuts: Shortcuts;
  /** Puts the map in effect; answers whether it could also be stored. */
  onChange: (shortcuts: Shortcuts) => boolean;
}

const MODIFIER_KEYS = new Set(['Shift', 'Control', 'Alt', 'Meta', 'AltGraph', 'OS', 'Hyper', 'Super', 'CapsLock', 'Fn', 'FnLock']);

/** The shortcut of each action, recorded by pressing it on the action's button. */
export function KeyboardPane({ shortcuts, onChange }: KeyboardPaneProps) {
  const { t, lang } = useI18n();
  const headingId = useId();
  const [recording, setRecording] = useState<ShortcutAction | null>(null);
  const [status, setStatus] = useState('');
  // A key taken while recording must not also press the button when it is released.
  const swallowKeyUp = useRef(false);

  const label = (action: ShortcutAction) => t(SHORTCUT_LABELS[action]);

  const save = (next: Shortcuts) => {
    const stored = onChange(next);
    setRecording(null);
    setStatus(stored ? '' : t('shortcutSaveError'));
  };

  const record = (action: ShortcutAction, event: KeyboardEvent<HTMLButtonElement>) => {
    if (recording !== action || event.key === 'Tab') return;
    event.preventDefault();
    event.stopPropagation();
    swallowKeyUp.current = true;
    if (event.key === 'Escape') {
      setRecording(null);
      setStatus('');
      return;
    }
    if (event.repeat || MODIFIER_KEYS.has(event.key)) return;
    const chord = keyChord(event.nativeEvent);
    if (chord === null || !isValidChord(chord)) {
      setStatus(t('shortcutUnavailable'));
      return;
    }
    const holder = SHORTCUT_ACTIONS.find((other) => other !== action && shortcuts[other] === chord);
    if (holder) {
      setStatus(`${formatChord(chord, lang)}${t('shortcutTakenBy')}${label(holder)}${t('shortcutTakenEnd')}`);
      return;
    }
    save({ ...shortcuts, [action]: chord });
  };

  const statusLine = status ? (
    <p className="shortcut-status" role="status">
      {status}
    </p>
  ) : null;

  return (
    <section className="settings-pane keyboard-pane" aria-labelledby={headingId}>
      <header className="settings-pane-header">
        <h3 id={headingId}>{t('keyboardShortcuts')}</h3>
        <button type="button" className="btn" disabled={isDefaultShortcuts(shortcuts)} onClick={() => save({ ...DEFAULT_SHORTCUTS })}>
          {t('shortcutDefaults')}
        </button>
      </header>
      {recording === null ? statusLine : null}
      <ul className="shortcut-list">
        {SHORTCUT_ACTIONS.map((action) => {
          const chord = shortcuts[action];
          const shown = chord === null ? t('shortcutUnassigned') : formatChord(chord, lang);
          const active = recording === action;
          return (
            <li key={action} className={active ? 'shortcut-row recording' : 'shortcut-row'}>
              <span className="shortcut-label">
                {label(action)}
                {action === 'blockRepeat' ? <small className="shortcut-note">{t('shortcutEditorOnly')}</small> : null}
              </span>
              <button
                type="button"
                className={chord === null ? 'shortcut-binding unassigned' : 'shortcut-binding'}
                aria-label={`${label(action)} — ${shown}`}
                aria-pressed={active}
                onClick={(event) => {
                  event.currentTarget.focus();
                  setStatus('');
                  setRecording(active ? null : action);
                }}
                onBlur={() => {
                  if (recording === action) setRecording(null);
                }}
                onKeyDown={(event) => record(action, event)}
                onKeyUp={(event) => {
                  if (!swallowKeyUp.current) return;
                  swallowKeyUp.current = false;
                  event.preventDefault();
                }}
              >
                {active ? t('shortcutPress') : chord === null ? shown : <kbd>{shown}</kbd>}
              </button>
              <button
                type="button"
                className="shortcut-clear"
                title={t('shortcutClear')}
                aria-label={`${t('shortcutClear')} — ${label(action)}`}
                disabled={chord === null}
                onClick={() => save({ ...shortcuts, [action]: null })}
              >
                <Icon name="close" />
              </button>
              {active ? statusLine : null}
            </li>
          );
        })}
      </ul>
    </section>
  );
}
