// The level sliders of the click and the backing track: 0 to 150 % in steps
// of one percent, the value shown beside them.
import { useId } from 'react';
import { type TextKey, useI18n } from '../i18n';

export const MAX_LEVEL = 1.5;

export interface LevelControlProps {
  value: number;
  onChange: (value: number) => void;
  className?: string;
}

/** A backing level as the engine may take it: finite, 0..1.5, else unity. */
export function clampBackingVolume(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) ? Math.min(MAX_LEVEL, Math.max(0, value)) : 1;
}

function LevelControl({ label, value, onChange, className }: LevelControlProps & { label: TextKey }) {
  const { t } = useI18n();
  const id = useId();
  const percent = `${Math.round(value * 100)}%`;
  return (
    <div className={className ? `level-control ${className}` : 'level-control'}>
      <label htmlFor={id}>{t(label)}</label>
      <input
        id={id}
        type="range"
        min={0}
        max={MAX_LEVEL}
        step={0.01}
        value={value}
        aria-valuetext={percent}
        onChange={(e) => onChange(Number(e.target.value))}
      />
      <output htmlFor={id}>{percent}</output>
    </div>
  );
}

export function MetroVolumeControl(props: LevelControlProps) {
  return <LevelControl label="volMetro" {...props} />;
}

export function BackingVolumeControl(props: LevelControlProps) {
  return <LevelControl label="backingVolume" {...props} />;
}
