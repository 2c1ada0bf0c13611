import { useLayoutEffect, useRef, useState } from 'react';
import { useI18n } from '../../i18n';
import type { Setlist, SetlistMode } from '../../model/types';
import { Icon } from '../../ui/Icon';

export interface SetlistModeBarProps {
  setlist: Setlist;
  mode: SetlistMode | null;
  onChoose: (modeId: string) => void;
  onCreate: (name: string) => void;
  onRemove: (modeId: string) => void;
}

/** Which mode the setlist plays in here, and adding and deleting modes. */
export function SetlistModeBar({ setlist, mode, onChoose, onCreate, onRemove }: SetlistModeBarProps) {
  const { t } = useI18n();
  const [formOpen, setFormOpen] = useState(false);
  const [name, setName] = useState('');
  const input = useRef<HTMLInputElement>(null);
  const modes = setlist.modes ?? [];

  useLayoutEffect(() => {
    if (!formOpen) return;
    input.current?.focus();
    input.current?.select();
  }, [formOpen]);

  const close = () => {
    setFormOpen(false);
    setName('');
  };
  const submit = () => {
    if (name.trim() === '') return;
    onCreate(name);
    close();
  };

  return (
    <details className="setlist-mode-bar">
      <summary>
        <span className="setlist-mode-label">{t('setlistMode')}</span>
        <span className="setlist-mode-current">{mode ? mode.name : t('baseMode')}</span>
        <Icon name="chevron-down" size={14} />
      </summary>
      {formOpen ? (
        <form
          className="setlist-mode-form"
          onSubmit={(e) => {
            e.preventDefault();
            submit();
          }}
        >
          <label htmlFor={`mode-name-${setlist.id}`}>{t('modeNamePrompt')}</label>
          <input id={`mode-name-${setlist.id}`} ref={input} value={name} onChange={(e) => setName(e.target.value)} />
          <button type="submit" className="icon-btn" title={t('addMode')} aria-label={t('addMode')} disabled={name.trim() === ''}>
            <Icon name="confirm" />
          </button>
          <button type="button" className="icon-btn" title={t('cancel')} aria-label={t('cancel')} onClick={close}>
            <Icon name="close" />
          </button>
        </form>
      ) : (
        <div className="setlist-mode-body">
          {modes.length === 0 ? (
            <span className="setlist-mode-none">{t('baseMode')}</span>
          ) : (
            <select aria-label={t('setlistMode')} value={mode?.id ?? ''} onChange={(e) => onChoose(e.target.value)}>
              {/* A stored choice of the tracks' own settings is honoured, never offered. */}
              {mode ? null : <option value="" disabled hidden>{t('baseMode')}</option>}
              {modes.map((m) => (
                <option key={m.id} value={m.id}>
                  {m.name}
                </option>
              ))}
            </select>
          )}
          <button
            type="button"
            className="icon-btn"
            title={t('addMode')}
            aria-label={t('addMode')}
            onClick={() => {
              setName(t('rehearsal'));
              setFormOpen(true);
            }}
          >
            <Icon name="add" />
          </button>
          {mode ? (
            <button type="button" className="icon-btn" title={t('deleteMode')} aria-label={t('deleteMode')} onClick={() => onRemove(mode.id)}>
              <Icon name="delete" />
            </button>
          ) : null}
        </div>
      )}
    </details>
  );
}
