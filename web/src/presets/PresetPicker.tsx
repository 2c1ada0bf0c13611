import { useEffect, useId, useMemo, useRef, useState } from 'react';
import { useI18n } from '../i18n';
import type { Group, Preset, PresetDestination } from '../model/types';
import { Icon } from '../ui/Icon';
import { Modal } from '../ui/Modal';
import './picker.css';
import { initiallyOpenGroups, pickerSections, pickerShownNumber } from './pickerModel';

export interface PresetPickerProps {
  targets: readonly PresetDestination[];
  groups: readonly Group[];
  presets: readonly Preset[];
  value: string | null;
  onPick: (presetId: string | null) => void;
  onClose: () => void;
  onAudition: (preset: Preset) => void;
}

export function PresetPicker({ targets, groups, presets, value, onPick, onClose, onAudition }: PresetPickerProps) {
  const { t } = useI18n();
  const titleId = useId();
  const search = useRef<HTMLInputElement>(null);
  const library = useMemo(() => ({ targets, groups, presets }), [targets, groups, presets]);
  const [query, setQuery] = useState('');
  const [opened, setOpened] = useState(() => initiallyOpenGroups(library, value));
  const sections = pickerSections(library, query, (id) => opened.has(id));
  const selected = value === null ? undefined : presets.find((p) => p.id === value);
  const searching = query.trim() !== '';

  // The window takes the focus when it opens; the search field takes it right after.
  useEffect(() => {
    queueMicrotask(() => search.current?.focus());
  }, []);

  const toggle = (id: string) =>
    setOpened((before) => {
      const next = new Set(before);
      if (!next.delete(id)) next.add(id);
      return next;
    });
  const pick = (id: string | null) => {
    onPick(id);
    onClose();
  };

  const groupTitle = (group: Group, count: number, extra?: string, depth = 0) => {
    const open = searching || opened.has(group.id);
    return (
      <button
        type="button"
        className={depth === 0 ? 'picker-section-title' : 'picker-group-title'}
        style={depth > 0 ? { paddingLeft: `${depth * 16}px` } : undefined}
        aria-expanded={open}
        disabled={searching}
        onClick={() => toggle(group.id)}
      >
        <Icon name={open ? 'chevron-down' : 'chevron-right'} size={14} />
        <span className="picker-group-name">{group.name}</span>
        {extra !== undefined ? <span className="picker-group-dest">{extra}</span> : null}
        <span className="picker-group-count">{count}</span>
      </button>
    );
  };

  return (
    <Modal className="preset-picker" labelledBy={titleId} onOutsidePress={onClose}>
      <header className="picker-head">
        <h2 id={titleId}>{t('choosePreset')}</h2>
        <div className="picker-current" aria-live="polite">
          {selected ? (
            <>
              <span className="picker-current-pc">PC{pickerShownNumber(library, selected)}</span>
              <span className="picker-current-name">{selected.name}</span>
            </>
          ) : (
            <>
              <span className="picker-current-pc">—</span>
              <span className="picker-current-name">{t('none')}</span>
            </>
          )}
        </div>
        <button type="button" className="btn primary" onClick={onClose}>
          {t('done')}
        </button>
      </header>
      <div className="picker-search">
        <input
          ref={search}
          type="search"
          value={query}
          placeholder={t('searchPreset')}
          aria-label={t('searchPreset')}
          onChange={(event) => setQuery(event.target.value)}
        />
        <span className="picker-total">{presets.length}</span>
      </div>
      <div className="picker-list">
        <button type="button" className={`picker-row picker-none${value === null ? ' on' : ''}`} onClick={() => pick(null)}>
          <span className="picker-pc">—</span>
          <span className="picker-name">{t('none')}</span>
        </button>
        {sections.length === 0 ? (
          <div className="picker-empty">
            <p>{t('noPresetsFound')}</p>
            <p className="muted">{t('changePresetSearch')}</p>
          </div>
        ) : (
          sections.map((section) => (
            <section key={section.group.id} className="picker-section">
              {groupTitle(section.group, section.count, section.destination?.name || t('presetDestination'))}
              {section.rows.map((row) =>
                row.kind === 'group' ? (
                  <div key={`g:${row.group.id}`}>{groupTitle(row.group, row.count, undefined, row.depth)}</div>
                ) : (
                  <div key={row.preset.id} className={`picker-row-wrap${row.preset.id === value ? ' on' : ''}`} style={{ paddingLeft: `${row.depth * 16}px` }}>
                    <button type="button" className="picker-row" onClick={() => pick(row.preset.id)}>
                      <span className="picker-pc">PC{row.shown}</span>
                      <span className="picker-name">{row.preset.name}</span>
                      {row.preset.note ? <span className="picker-note">{row.preset.note}</span> : null}
                    </button>
                    <button
                      type="button"
                      className="picker-audition"
                      aria-label={`${t('audition')}: ${row.preset.name}`}
                      title={t('audition')}
                      onClick={() => onAudition(row.preset)}
                    >
                      <Icon name="play" size={14} />
                    </button>
                  </div>
                ),
              )}
            </section>
          ))
        )}
      </div>
    </Modal>
  );
}
