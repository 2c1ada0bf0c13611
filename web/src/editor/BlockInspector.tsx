import { useState } from 'react';
import { useI18n } from '../i18n';
import type { Block, RepertoireDocument, Track } from '../model/types';
import { modificationsForPreset, presetDisplayProgram } from '../presets/library';
import { Icon } from '../ui/Icon';
import { NumberField } from '../ui/NumberField';
import { MENU_CLOSE_DELAY_MS, useHoverClose } from '../ui/useHoverClose';
import { LEAD_MAX, hasCustomTempo, leadValue } from './blockEdits';
import { BpmControl, MeterFields, TempoTiming } from './TempoControls';

export interface BlockInspectorProps {
  project: RepertoireDocument;
  track: Track;
  block: Block;
  blockIndex: number;
  locked: boolean;
  timeLayout: boolean;
  onPatch: (fields: Partial<Block>) => void;
  onBars: (bars: string) => void;
  onResetTempo: () => void;
  onOpenPicker: () => void;
  onOpenPrecise: () => void;
  onDuplicate: () => void;
  onRemove: () => void;
  onSetOverride: (modificationId: string, on: boolean) => void;
  onRemoveOverride: (modificationId: string) => void;
  onToggleStem: (stemId: string) => void;
  onOpenLibraryMods: () => void;
}

/** The state text of a stem in a block, when it does not simply play. */
export function blockStemState(track: Track, block: Block, stemId: string): 'mutedGlobally' | 'mutedBySolo' | 'mutedInBlock' | null {
  const stems = track.audioStems ?? [];
  const stem = stems.find((s) => s.id === stemId);
  if (!stem) return null;
  if (!stem.enabled) return 'mutedGlobally';
  if (stems.some((s) => s.solo) && !stem.solo) return 'mutedBySolo';
  if (block.mutedStemIds?.includes(stemId)) return 'mutedInBlock';
  return null;
}

export function BlockInspector(props: BlockInspectorProps) {
  const { project, track, block, blockIndex, locked } = props;
  const { t } = useI18n();
  const [menuOpen, setMenuOpen] = useState(false);
  // The tempo panel belongs to the block it was opened for.
  const [tempoFor, setTempoFor] = useState<string | null>(null);
  const tempoOpen = tempoFor === block.id;
  const setTempoOpen = (open: boolean) => setTempoFor(open ? block.id : null);
  const [stemsOpen, setStemsOpen] = useState(false);
  const [modMenuOpen, setModMenuOpen] = useState(false);
  const [lyricsOpen, setLyricsOpen] = useState(false);
  const menuHover = useHoverClose(() => setMenuOpen(false), MENU_CLOSE_DELAY_MS);
  const modHover = useHoverClose(() => setModMenuOpen(false), MENU_CLOSE_DELAY_MS);

  const preset = block.presetId ? project.presets.find((p) => p.id === block.presetId) : undefined;
  const available = modificationsForPreset(project, preset);
  const overridden = Object.entries(block.overrides).filter(([id]) => available.some((m) => m.id === id));
  const addable = available.filter((m) => !Object.hasOwn(block.overrides, m.id));
  const withoutAudio = !(track.audioStems?.length);
  const custom = hasCustomTempo(block, track);
  const stems = track.audioStems ?? [];
  const lyricsPresent = (block.lyrics ?? '').trim() !== '';
  const gridClass = `insp-grid${withoutAudio ? ' with-bars' : ''}${preset ? ' with-lead' : ''}`;

  return (
    <fieldset className="inspector" disabled={locked}>
      <div className="insp-head">
        <span className="eyebrow">{t('block')}</span>
        <input
          className="bn-input"
          value={block.name}
          placeholder={t('blockNamePh')}
          aria-label={t('blockNamePh')}
          onChange={(event) => props.onPatch({ name: event.target.value })}
          onBlur={(event) => {
            if (event.target.value.trim() === '') props.onPatch({ name: `${t('block')} ${blockIndex + 1}` });
          }}
        />
        <span className="insp-menu-anchor" {...menuHover}>
          <button type="button" className="icon-btn" aria-label={`${t('settings')}: ${block.name}`} aria-expanded={menuOpen} onClick={() => setMenuOpen(!menuOpen)}>
            <Icon name="more" />
          </button>
          {menuOpen ? (
            <div className="block-menu" role="menu">
              {props.timeLayout ? (
                <button type="button" role="menuitem" onClick={() => (setMenuOpen(false), props.onOpenPrecise())}>
                  {t('preciseBlock')}
                </button>
              ) : null}
              <button type="button" role="menuitem" onClick={() => (setMenuOpen(false), props.onDuplicate())}>
                {t('copyBlock')}
              </button>
              {track.blocks.length > 1 ? (
                <button type="button" role="menuitem" className="danger" onClick={() => (setMenuOpen(false), props.onRemove())}>
                  {t('deleteBlock')}
                </button>
              ) : (
                <span className="menu-note" aria-disabled="true">
                  {t('onlyBlockCannotDelete')}
                </span>
              )}
            </div>
          ) : null}
        </span>
      </div>
      <div className={gridClass}>
        <div className="insp-field">
          <span>{t('presetPC')}</span>
          <button type="button" className="preset-btn" onClick={props.onOpenPicker}>
            {preset ? (
              <>
                <span className="badge">PC{presetDisplayProgram(project, preset)}</span> {preset.name}
              </>
            ) : (
              <span className="muted">{t('choosePreset')}</span>
            )}
          </button>
        </div>
        {withoutAudio ? (
          <label className="insp-field">
            <span>{t('bars')}</span>
            <NumberField min={1} value={block.bars} onCommit={props.onBars} />
          </label>
        ) : null}
        <div className="insp-field">
          <span>{t('blockTempo')}</span>
          <button type="button" className={`tempo-btn${custom ? ' custom' : ''}`} aria-expanded={tempoOpen} onClick={() => setTempoOpen(!tempoOpen)}>
            {custom ? `${block.bpm} — ${block.sig[0]}/${block.sig[1]}` : t('followsTrack')}
          </button>
        </div>
        {preset ? (
          <label className="insp-field">
            <span>{t('blockPresetLead')}</span>
            <span className="lead-input">
              <NumberField
                min={0}
                max={LEAD_MAX}
                step={0.1}
                value={block.presetLeadSec ?? 0}
                onCommit={(text) => props.onPatch({ presetLeadSec: leadValue(text) })}
              />
              {t('secondsShort')}
            </span>
          </label>
        ) : null}
      </div>
      {tempoOpen ? (
        <div className="tempo-panel">
          <BpmControl value={block.bpm} onChange={(bpm) => props.onPatch({ bpm })} disabled={locked} />
          <MeterFields sig={block.sig} onChange={(sig) => props.onPatch({ sig })} disabled={locked} />
          <TempoTiming bpm={block.bpm} sig={block.sig} />
          {custom ? (
            <button
              type="button"
              onClick={() => {
                props.onResetTempo();
                setTempoOpen(false);
              }}
            >
              {t('resetToTrack')}
            </button>
          ) : null}
        </div>
      ) : null}
      {stems.length > 0 ? (
        <div className="block-stem-rules">
          <button type="button" className="disclosure" aria-expanded={stemsOpen} onClick={() => setStemsOpen(!stemsOpen)}>
            {t('blockStems')} <Icon name={stemsOpen ? 'chevron-up' : 'chevron-down'} size={14} />
          </button>
          {stemsOpen
            ? stems.map((stem) => {
                const state = blockStemState(track, block, stem.id);
                const inBlock = !block.mutedStemIds?.includes(stem.id);
                return (
                  <label key={stem.id} className={`block-stem-rule${inBlock ? ' on' : ''}${stem.enabled ? '' : ' global-off'}`}>
                    <input type="checkbox" role="switch" checked={inBlock} onChange={() => props.onToggleStem(stem.id)} />
                    <span>
                      {stem.name}
                      {state ? <small>{t(state)}</small> : null}
                    </span>
                  </label>
                );
              })
            : null}
        </div>
      ) : null}
      <div className="mods-row">
        {overridden.map(([id, on]) => {
          const m = available.find((x) => x.id === id)!;
          return (
            <span key={id} className={`mod-chip${on ? ' on' : ''}`}>
              <button type="button" aria-pressed={on} onClick={() => props.onSetOverride(id, !on)}>
                {on ? t('stOn') : t('stOff')} {m.name || '—'} CC{m.cc}
              </button>
              <button type="button" title={t('removeFromSetOnly')} aria-label={`${t('removeFromSetOnly')}: ${m.name}`} onClick={() => props.onRemoveOverride(id)}>
                <Icon name="close" size={12} />
              </button>
            </span>
          );
        })}
        <span className="mod-menu-anchor" {...modHover}>
          <button type="button" aria-expanded={modMenuOpen} onClick={() => setModMenuOpen(!modMenuOpen)}>
            {t('addMod')}
          </button>
          {modMenuOpen ? (
            <div className="mod-menu" role="menu">
              {addable.length > 0 ? (
                addable.map((m) => (
                  <button
                    key={m.id}
                    type="button"
                    role="menuitem"
                    onClick={() => {
                      props.onSetOverride(m.id, true);
                      setModMenuOpen(false);
                    }}
                  >
                    {m.name || '—'} CC{m.cc}
                  </button>
                ))
              ) : (
                <span className="menu-note">{preset ? t('noModsForPresetPort') : t('choosePresetForMods')}</span>
              )}
              <button type="button" role="menuitem" onClick={() => (setModMenuOpen(false), props.onOpenLibraryMods())}>
                {t('effectsSetup')}
              </button>
            </div>
          ) : null}
        </span>
      </div>
      <div className="block-lyrics-module">
        <button type="button" className="disclosure" aria-expanded={lyricsOpen} onClick={() => setLyricsOpen(!lyricsOpen)}>
          {t('lyrics')} <small>{lyricsPresent ? t('lyricsPresent') : t('add')}</small>
        </button>
        {lyricsOpen ? (
          <textarea className="lyrics-area" value={block.lyrics ?? ''} placeholder={t('addLyrics')} aria-label={t('lyrics')} onChange={(event) => props.onPatch({ lyrics: event.target.value })} />
        ) : null}
      </div>
    </fieldset>
  );
}
