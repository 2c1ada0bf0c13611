import { type OffsetUnit, msToUnits, shownUnits, stepOffset, unitsToMs } from '../audio/stemRules';
import { useI18n } from '../i18n';
import { RU_ONLY } from '../i18n/russianTexts';
import type { Sig } from '../model/types';
import { OffsetUnitSwitch, offsetText } from '../workspace/editor/StemMixer';
import { NumberField } from '../ui/NumberField';
import { fieldNumber, sentBackingOffset } from './blockEdits';

const MS = RU_ONLY.millisecondsUnit;

/** The backing offset's label in the chosen unit; the stored value as the native setlist takes it. */
export function backingOffsetLabel(ms: number | undefined, unit: OffsetUnit, meter: { bpm: number; sig: Sig }, beatWord: string, barWord: string): string {
  const shown = sentBackingOffset(ms);
  return unit === 'ms' ? `${shown} ${MS}` : offsetText(shown, unit, meter, beatWord, barWord);
}

export interface BackingOffsetControlsProps {
  offsetMs: number | undefined;
  unit: OffsetUnit;
  onUnit: (unit: OffsetUnit) => void;
  meter: { bpm: number; sig: Sig };
  onChange: (ms: number) => void;
}

/** The backing offset's popover body: the unit switch and one row of controls for that unit. */
export function BackingOffsetControls({ offsetMs, unit, onUnit, meter, onChange }: BackingOffsetControlsProps) {
  const { t } = useI18n();
  const ms = sentBackingOffset(offsetMs);
  const set = (value: number) => onChange(sentBackingOffset(value));
  const reset = { title: t('dblToReset'), onDoubleClick: () => onChange(0) };
  const typed = (toMs: (value: number) => number) => (text: string) => {
    const value = fieldNumber(text);
    if (value !== undefined) set(toMs(value));
  };
  return (
    <>
      <h4>{t('backingOffset')}</h4>
      <OffsetUnitSwitch unit={unit} onChange={onUnit} />
      {unit === 'ms' ? (
        <div className="stepper">
          <button type="button" onClick={() => set(ms - 10)}>
            −10
          </button>
          <input type="range" min={-1000} max={1000} step={5} value={Math.max(-1000, Math.min(1000, ms))} aria-label={t('backingOffset')} {...reset} onChange={(event) => typed((v) => v)(event.target.value)} />
          <NumberField min={-5000} max={5000} step={1} aria-label={`${t('backingOffset')} ${MS}`} value={ms} {...reset} onCommit={typed((v) => Math.round(v))} />
          <span>{MS}</span>
          <button type="button" onClick={() => set(ms + 10)}>
            +10
          </button>
        </div>
      ) : unit === 'beats' ? (
        <div className="stepper">
          <button type="button" onClick={() => set(stepOffset(ms, -0.25, 'beats', meter))}>
            −¼
          </button>
          <NumberField min={-64} max={64} step={0.25} aria-label={`${t('backingOffset')} ${t('beatOffsetUnit')}`} value={msToUnits(ms, 'beats', meter)} {...reset} onCommit={typed((v) => unitsToMs(v, 'beats', meter))} />
          <span>{t('beatOffsetUnit')}</span>
          <button type="button" onClick={() => set(stepOffset(ms, 0.25, 'beats', meter))}>
            +¼
          </button>
        </div>
      ) : (
        <div className="stepper">
          <button type="button" onClick={() => set(stepOffset(ms, -1, 'bars', meter))}>
            −1
          </button>
          <NumberField min={-16} max={16} step={0.25} aria-label={`${t('backingOffset')} ${t('barOffsetUnit')}`} value={shownUnits(ms, 'bars', meter)} {...reset} onCommit={typed((v) => unitsToMs(v, 'bars', meter))} />
          <span>{t('barOffsetUnit')}</span>
          <button type="button" onClick={() => set(stepOffset(ms, 1, 'bars', meter))}>
            +1
          </button>
        </div>
      )}
    </>
  );
}
