import { useI18n } from '../i18n';
import type { Track } from '../model/types';
import type { BlockEditMode } from '../settings/playbackSettings';
import { Icon } from '../ui/Icon';
import { NumberField } from '../ui/NumberField';
import { barsValue, fieldNumber, measuredBarsText, preciseBounds, preciseTimeText, preciseValue } from './blockEdits';

export interface PreciseBlockEditorProps {
  track: Track;
  blockIndex: number;
  mode: BlockEditMode;
  locked: boolean;
  onMoveBoundary: (blockId: string, seconds: number) => void;
  onBars: (bars: number) => void;
  onClose: () => void;
}

const MS_STEPS = [-50, -10, 10, 50];
const BAR_STEPS = [-4, -1, 1, 4];

export function PreciseBlockEditor({ track, blockIndex, mode, locked, onMoveBoundary, onBars, onClose }: PreciseBlockEditorProps) {
  const { t } = useI18n();
  const block = track.blocks[blockIndex];
  const bounds = preciseBounds(track, blockIndex);
  const length = bounds.end - bounds.start;

  const field = (label: string, value: number, range: [number, number] | null, blockId: string | null) => (
    <div className="bp-field">
      <span className="bp-label">{label}</span>
      <span className="bp-time">{preciseTimeText(value)}</span>
      {MS_STEPS.map((step) => (
        <button
          key={step}
          type="button"
          disabled={locked || !range || !blockId}
          onClick={() => range && blockId && onMoveBoundary(blockId, preciseValue(value + step / 1000, range))}
        >
          {step > 0 ? `+${step}` : `−${-step}`}
        </button>
      ))}
      <NumberField
        step={1}
        aria-label={`${label}, ${t('millisecondsShort')}`}
        disabled={locked || !range || !blockId}
        value={Math.round(value * 1000)}
        onCommit={(text) => {
          const ms = fieldNumber(text);
          if (ms !== undefined && range && blockId) onMoveBoundary(blockId, preciseValue(ms / 1000, range));
        }}
      />
    </div>
  );

  return (
    <div className="bp-panel" role="group" aria-label={`${t('preciseBlock')} ${block.name}`}>
      <div className="bp-head">
        <span className="eyebrow">{t('preciseBlock')}</span>
        <b>{block.name}</b>
        <span className="bp-length">{length.toFixed(2)} c</span>
        <span className="bp-mode">{mode === 'bars' ? t('bars') : t('millisecondsShort')}</span>
        <button type="button" className="icon-btn" aria-label={t('close')} title={t('close')} onClick={onClose}>
          <Icon name="close" />
        </button>
      </div>
      {mode === 'milliseconds' ? (
        <>
          {field(t('startTime'), bounds.start, bounds.startRange, block.id)}
          {field(t('endTime'), bounds.end, bounds.endRange, bounds.nextId)}
        </>
      ) : (
        <div className="bp-field">
          <span className="bp-label">{t('blockLengthBars')}</span>
          <span className="bp-bars">≈ {measuredBarsText(length, block)}</span>
          {BAR_STEPS.map((step) => (
            <button key={step} type="button" disabled={locked} onClick={() => onBars(barsValue(block.bars + step))}>
              {step > 0 ? `+${step}` : `−${-step}`}
            </button>
          ))}
          <NumberField
            min={1}
            step={1}
            aria-label={t('blockLengthBars')}
            disabled={locked}
            value={block.bars}
            onCommit={(text) => {
              const bars = fieldNumber(text);
              if (bars !== undefined) onBars(barsValue(bars));
            }}
          />
        </div>
      )}
    </div>
  );
}
