// The stem mixer of the open track: mute, solo, volume, offset and route per
// stem, their order, and the backing volume. Stems are shown as the current
// setlist mode plays them.
import { useEffect, useRef, useState } from 'react';
import {
  type Meter,
  type NamedOutput,
  type OffsetUnit,
  backingVolumeOf,
  isStemAudible,
  playedOffsetMs,
  resolveStemOutput,
  shownUnits,
  signedText,
  stemRouteName,
  stepOffset,
  storedOffsetMs,
  unitsToMs,
  MAX_PLAYED_OFFSET_MS,
} from '../../audio/stemRules';
import { RU_ONLY, useI18n } from '../../i18n';
import type { StemChange } from '../../model/modes';
import type { AudioStem, Track } from '../../model/types';
import { Icon } from '../../ui/Icon';
import { NumberField } from '../../ui/NumberField';
import { SortableList, useSortableItem } from '../../ui/SortableList';

export interface StemMixerProps {
  track: Track;
  meter: Meter;
  outputs: readonly NamedOutput[];
  waveformStemId: string | null;
  onPatchStem: (stemId: string, change: StemChange) => void;
  onBackingVolume: (volume: number) => void;
  onMoveStem: (draggedId: string, targetId: string) => void;
  onChooseWaveform: (stemId: string) => void;
  onRemoveStem: (stemId: string) => void;
  onAdd: () => void;
}

export function audibleCount(stems: readonly AudioStem[]): string {
  return `${stems.filter((s) => isStemAudible(s, stems)).length}/${stems.length}`;
}

export function OffsetUnitSwitch({ unit, onChange }: { unit: OffsetUnit; onChange: (unit: OffsetUnit) => void }) {
  const { t } = useI18n();
  const units: [OffsetUnit, string][] = [
    ['ms', RU_ONLY.millisecondsUnit],
    ['beats', t('beatOffsetUnit')],
    ['bars', t('barOffsetUnit')],
  ];
  return (
    <div className="offset-unit-switch" role="group" aria-label={t('offsetUnits')}>
      {units.map(([u, label]) => (
        <button key={u} type="button" className={unit === u ? 'active' : ''} aria-pressed={unit === u} onClick={() => onChange(u)}>
          {label}
        </button>
      ))}
    </div>
  );
}

export function offsetText(ms: number, unit: OffsetUnit, meter: Meter, beatWord: string, barWord: string): string {
  if (unit === 'ms') return `${ms > 0 ? '+' : ''}${ms} ${RU_ONLY.millisecondsUnit}`;
  return `${signedText(shownUnits(ms, unit, meter))} ${unit === 'beats' ? beatWord : barWord}`;
}

export function StemMixer(props: StemMixerProps) {
  const { t } = useI18n();
  const { track, onBackingVolume, onAdd, onMoveStem } = props;
  const stems = track.audioStems ?? [];
  const [unit, setUnit] = useState<OffsetUnit>('ms');
  const backing = backingVolumeOf(track.backingVolume);
  const ids = stems.map((s) => s.id);
  return (
    <div className="stem-mixer-panel" id="editor-stem-mixer">
      <div className="stem-mixer-head">
        <span className="kicker">
          {t('audioTracks')} {audibleCount(stems)}
        </span>
        <label className="stem-mixer-master-volume">
          <span>{t('backingVolume')}</span>
          <span>{Math.round(backing * 100)}%</span>
          <input type="range" min={0} max={1.5} step={0.01} value={backing} onChange={(e) => onBackingVolume(Number(e.target.value))} />
        </label>
        <button type="button" className="stem-add" onClick={onAdd}>
          <Icon name="plus" /> {t('addAudioTrackOne')}
        </button>
      </div>
      <div className="stem-list">
        <SortableList ids={ids} onMove={(from, to) => onMoveStem(ids[from], ids[to])}>
          {stems.map((stem) => (
            <StemRow key={stem.id} stem={stem} stems={stems} unit={unit} onUnit={setUnit} {...props} />
          ))}
        </SortableList>
      </div>
    </div>
  );
}

interface StemRowProps extends StemMixerProps {
  stem: AudioStem;
  stems: readonly AudioStem[];
  unit: OffsetUnit;
  onUnit: (unit: OffsetUnit) => void;
}

function StemRow({ stem, stems, unit, onUnit, meter, outputs, waveformStemId, onPatchStem, onChooseWaveform, onRemoveStem }: StemRowProps) {
  const { t } = useI18n();
  const { setNodeRef, listeners, attributes, style, dragging } = useSortableItem(stem.id);
  const [open, setOpen] = useState<'offset' | 'route' | null>(null);
  const offsetRef = useRef<HTMLDivElement | null>(null);
  const routeRef = useRef<HTMLDivElement | null>(null);
  useEffect(() => {
    if (!open) return;
    const menu = open === 'offset' ? offsetRef.current : routeRef.current;
    const onPress = (e: PointerEvent) => {
      if (menu && !menu.contains(e.target as Node)) setOpen(null);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') setOpen(null);
    };
    document.addEventListener('pointerdown', onPress);
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('pointerdown', onPress);
      document.removeEventListener('keydown', onKey);
    };
  }, [open]);

  const audible = isStemAudible(stem, stems);
  const offset = playedOffsetMs(stem);
  const route = resolveStemOutput(stem, outputs);
  const routeName = stemRouteName(route, outputs, t('allOutputs'));
  const text = offsetText(offset, unit, meter, t('beatOffsetUnit'), t('barOffsetUnit'));
  const setOffset = (ms: number) => onPatchStem(stem.id, { offsetMs: storedOffsetMs(ms) });
  const classes = ['stem-row', audible && 'on', !stem.enabled && 'muted', stem.solo && 'solo', waveformStemId === stem.id && 'wave-selected', open === 'offset' && 'offset-open', dragging && 'dragging'];

  const onRowClick = (e: React.MouseEvent) => {
    if ((e.target as HTMLElement).closest('button, input, select, .stem-offset-menu, .stem-route-menu')) return;
    onChooseWaveform(stem.id);
  };

  const stepper = () => {
    if (unit === 'ms') {
      return (
        <>
          <button type="button" aria-label={`${t('stemOffset')} −10 ${RU_ONLY.millisecondsUnit}`} onClick={() => setOffset(offset - 10)}>
            −
          </button>
          <NumberField min={-MAX_PLAYED_OFFSET_MS} max={MAX_PLAYED_OFFSET_MS} step={1} aria-label={`${t('stemOffset')} ${RU_ONLY.millisecondsUnit}`} value={offset} title={t('dblToReset')} onDoubleClick={() => setOffset(0)} onCommit={(text) => setOffset(storedOffsetMs(text))} />
          <button type="button" aria-label={`${t('stemOffset')} +10 ${RU_ONLY.millisecondsUnit}`} onClick={() => setOffset(offset + 10)}>
            +
          </button>
        </>
      );
    }
    const beats = unit === 'beats';
    const [by, range, word] = beats ? [0.25, 64, t('beatShort')] : [1, 16, t('barOffsetUnit')];
    const shown = Number(shownUnits(offset, unit, meter).toFixed(3));
    return (
      <>
        <button type="button" aria-label={`${t('stemOffset')} ${beats ? '−¼' : '−1'} ${word}`} onClick={() => setOffset(stepOffset(offset, -by, unit, meter))}>
          {beats ? '−¼' : '−1'}
        </button>
        <NumberField min={-range} max={range} step={0.25} aria-label={`${t('stemOffset')} ${word}`} value={shown} title={t('dblToReset')} onDoubleClick={() => setOffset(0)} onCommit={(text) => setOffset(text.trim() === '' ? 0 : unitsToMs(Number(text), unit, meter))} />
        <button type="button" aria-label={`${t('stemOffset')} ${beats ? '+¼' : '+1'} ${word}`} onClick={() => setOffset(stepOffset(offset, by, unit, meter))}>
          {beats ? '+¼' : '+1'}
        </button>
      </>
    );
  };

  return (
    <div ref={setNodeRef} style={style} className={classes.filter(Boolean).join(' ')} onClick={onRowClick} data-stem-id={stem.id}>
      <span className="stem-grip" title={t('reorderAudioTrack')} {...attributes} {...listeners}>
        <Icon name="drag" />
      </span>
      <div className="stem-ms">
        <button type="button" className={`stem-ms-btn mute${stem.enabled ? '' : ' active'}`} title={stem.enabled ? t('muteTrack') : t('enableTrack')} aria-pressed={!stem.enabled} onClick={() => onPatchStem(stem.id, { enabled: !stem.enabled })}>
          M
        </button>
        <button type="button" className={`stem-ms-btn solo${stem.solo ? ' active' : ''}`} title={stem.solo ? t('unsoloTrack') : t('soloTrack')} aria-pressed={stem.solo === true} onClick={() => onPatchStem(stem.id, { solo: !stem.solo })}>
          S
        </button>
      </div>
      <div className="stem-name">
        <input aria-label={t('trackName')} value={stem.name} onChange={(e) => onPatchStem(stem.id, { name: e.target.value })} />
        <span className="stem-file">{stem.fileName}</span>
      </div>
      <label className="stem-volume-control">
        <span>{t('volume')}</span>
        <span>{Math.round(stem.volume * 100)}%</span>
        <input type="range" min={0} max={1.5} step={0.01} value={stem.volume} onChange={(e) => onPatchStem(stem.id, { volume: Number(e.target.value) })} />
      </label>
      <div className="stem-offset-menu" ref={offsetRef}>
        <button type="button" className="stem-offset-trigger" aria-expanded={open === 'offset'} onClick={() => setOpen(open === 'offset' ? null : 'offset')}>
          <Icon name="offset" /> {t('stemOffset')} <span>{text}</span>
        </button>
        {open === 'offset' ? (
          <div className="stem-offset-pop" role="dialog" aria-label={`${t('stemOffset')} ${stem.name}`}>
            <span>{text}</span>
            <OffsetUnitSwitch unit={unit} onChange={onUnit} />
            <div className="stem-offset-stepper">{stepper()}</div>
            <button type="button" className="stem-offset-reset" disabled={offset === 0} onClick={() => setOffset(0)}>
              {t('resetOffset')}
            </button>
          </div>
        ) : null}
      </div>
      <div className="stem-route-menu" ref={routeRef}>
        <button
          type="button"
          className="stem-route-trigger"
          title={`${t('outputRoute')}: ${routeName}`}
          aria-label={`${t('outputRoute')}: ${stem.name}`}
          aria-expanded={open === 'route'}
          onClick={() => setOpen(open === 'route' ? null : 'route')}
        >
          <Icon name="routing" />
        </button>
        {open === 'route' ? (
          <div className="stem-route-pop" role="menu">
            <span className="stem-route-head">{t('outputRoute')}</span>
            {[...outputs.map((o) => [o.id, o.name] as const), ['*', t('allOutputs')] as const].map(([id, name]) => (
              <button
                key={id}
                type="button"
                role="menuitemradio"
                aria-checked={route === id}
                className={route === id ? 'active' : ''}
                onClick={() => {
                  onPatchStem(stem.id, { outputId: id });
                  setOpen(null);
                }}
              >
                {route === id ? '●' : '○'} {name}
              </button>
            ))}
          </div>
        ) : null}
      </div>
      <button type="button" className="stem-remove" title={t('removeTrack')} aria-label={t('removeTrack')} onClick={() => onRemoveStem(stem.id)}>
        <Icon name="delete" />
      </button>
    </div>
  );
}
