import { useEffect, useRef, useState } from 'react';
import { useI18n } from '../i18n';
import { RU_ONLY } from '../i18n/russianTexts';
import type { Sig } from '../model/types';
import { BPM_RANGE, TAP_RESET_MS, type TapState, beatMs, bpmStep, tapTempo, timingText } from './blockEdits';

const MS = RU_ONLY.millisecondsUnit;

export interface BpmControlProps {
  value: number;
  onChange: (bpm: number) => void;
  disabled?: boolean;
  /** The clock taps are read from. */
  now?: () => number;
}

export function BpmControl({ value, onChange, disabled = false, now = () => performance.now() }: BpmControlProps) {
  const { t } = useI18n();
  const [taps, setTaps] = useState<TapState>({ taps: [] });
  const reset = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(reset.current), []);

  const tap = () => {
    const result = tapTempo(taps, now());
    setTaps(result.state);
    clearTimeout(reset.current);
    reset.current = setTimeout(() => setTaps({ taps: [] }), TAP_RESET_MS);
    if (result.bpm !== undefined) onChange(result.bpm);
  };
  const counting = taps.taps.length > 0;
  const step = (by: number) => onChange(bpmStep(value, by));

  return (
    <div className="bpm-control">
      <button type="button" disabled={disabled} onClick={() => step(-5)}>
        −5
      </button>
      <button type="button" disabled={disabled} onClick={() => step(-1)}>
        −1
      </button>
      <label className="bpm-value">
        <span>{value}</span>
        <input
          type="range"
          min={BPM_RANGE[0]}
          max={BPM_RANGE[1]}
          value={value}
          disabled={disabled}
          aria-label="BPM"
          onChange={(event) => onChange(Number(event.target.value))}
        />
      </label>
      <button type="button" disabled={disabled} onClick={() => step(1)}>
        +1
      </button>
      <button type="button" disabled={disabled} onClick={() => step(5)}>
        +5
      </button>
      <button type="button" className={`bpm-tap${counting ? ' tapping' : ''}`} title={t('tapTempo')} aria-label={t('tapTempo')} disabled={disabled} onClick={tap}>
        {counting ? <small>{taps.taps.length}×</small> : 'TAP'}
      </button>
    </div>
  );
}

export function TempoTiming({ bpm, sig }: { bpm: number; sig: Sig }) {
  const { t } = useI18n();
  const beat = beatMs(bpm, sig[1]);
  return (
    <div className="tempo-timing">
      <div>
        <span>
          {t('beatDuration')} — 1/{sig[1]}
        </span>
        <b>{timingText(beat)} {MS}</b>
      </div>
      <div>
        <span>
          {t('barDuration')} — {sig[0]}/{sig[1]}
        </span>
        <b>{timingText(beat * sig[0])} {MS}</b>
      </div>
    </div>
  );
}

const NUMERATORS = Array.from({ length: 13 }, (_, i) => i + 1);
const DENOMINATORS = [2, 4, 8, 16];

export function MeterFields({ sig, onChange, disabled = false }: { sig: Sig; onChange: (sig: Sig) => void; disabled?: boolean }) {
  const { t } = useI18n();
  return (
    <div className="meter-fields">
      <select aria-label={`${t('meter')} 1`} value={sig[0]} disabled={disabled} onChange={(e) => onChange([Number(e.target.value), sig[1]])}>
        {NUMERATORS.map((n) => (
          <option key={n} value={n}>
            {n}
          </option>
        ))}
      </select>
      <span>/</span>
      <select aria-label={`${t('meter')} 2`} value={sig[1]} disabled={disabled} onChange={(e) => onChange([sig[0], Number(e.target.value)])}>
        {DENOMINATORS.map((d) => (
          <option key={d} value={d}>
            {d}
          </option>
        ))}
      </select>
    </div>
  );
}
