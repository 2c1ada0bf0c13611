import { type ReactNode, useState } from 'react';
import type { OffsetUnit } from '../audio/stemRules';
import { useI18n } from '../i18n';
import { precountClickCount } from '../model/timeline';
import type { Sig, Track } from '../model/types';
import { Icon } from '../ui/Icon';
import { NumberField } from '../ui/NumberField';
import { RATE_RANGE, breakValue, trackMeter, trackTempo } from './blockEdits';
import { BackingOffsetControls, backingOffsetLabel } from './BackingOffsetControls';
import { HeadPopover } from './HeadPopover';
import { BpmControl, MeterFields, TempoTiming } from './TempoControls';

export type HeadPanel = 'tempo' | 'metadata' | 'speed' | 'break' | 'offset' | 'menu' | 'stems';

const SPEEDS = [50, 60, 75, 85, 100, 110, 125];
const SUMMARY_MAX = 100;

export interface EditorHeadProps {
  track: Track;
  locked: boolean;
  panel: HeadPanel | null;
  onPanelChange: (panel: HeadPanel | null) => void;
  boundary: () => HTMLElement | null;
  rateBusy: boolean;
  onToggleLock: () => void;
  onTitle: (title: string) => void;
  onTempo: (bpm: number) => void;
  onMeter: (sig: Sig) => void;
  onPatch: (fields: Partial<Track>) => void;
  onRate: (rate: number) => void;
  onBackingOffset: (ms: number) => void;
  onDeleteTrack: () => void;
  audioActions?: { replace: () => void; add: () => void; remove: () => void; attach: () => void };
}

export function EditorHead(props: EditorHeadProps) {
  const { track, locked, panel, onPanelChange } = props;
  const { t, plural } = useI18n();
  const bpm = trackTempo(track);
  const sig = trackMeter(track);
  const rate = track.playbackRate ?? 1;
  const breakSec = track.breakAfterSec ?? 0;
  const stems = track.audioStems ?? [];
  const metadata = track.metadata ?? {};
  const hasNotes = Boolean(metadata.summary || metadata.notes);
  // The unit of the backing offset starts as milliseconds each time the editor opens; it is not stored.
  const [offsetUnit, setOffsetUnit] = useState<OffsetUnit>('ms');
  const close = () => onPanelChange(null);
  const toggle = (name: HeadPanel) => onPanelChange(panel === name ? null : name);

  const tool = (name: HeadPanel, title: string, label: ReactNode, className = '') => (
    <button
      type="button"
      className={`head-btn${className}${panel === name ? ' on' : ''}`}
      title={title}
      aria-label={title}
      aria-expanded={panel === name}
      disabled={locked}
      onClick={() => toggle(name)}
    >
      {label}
    </button>
  );
  const pop = (name: HeadPanel, className: string, label: string, body: ReactNode) =>
    panel === name && !locked ? (
      <HeadPopover className={className} label={label} onClose={close} boundary={props.boundary}>
        {body}
      </HeadPopover>
    ) : null;

  const lockTitle = locked ? t('unlockTrack') : t('lockTrack');
  const choose = (action: () => void) => () => {
    close();
    action();
  };

  return (
    <header className="editor-head">
      <div className="title-row">
        <input
          className="title-input"
          value={track.title}
          readOnly={locked}
          aria-label={t('trackTitle')}
          onChange={(event) => props.onTitle(event.target.value)}
        />
      </div>
      <div className="head-tools">
        <button type="button" className={`head-btn head-lock${locked ? ' on' : ''}`} title={lockTitle} aria-label={lockTitle} aria-pressed={locked} onClick={props.onToggleLock}>
          <Icon name={locked ? 'lock' : 'unlock'} />
        </button>
        <span className="head-anchor">
          {tool('tempo', `${t('trackTempo')} / ${t('meter')}`, `${bpm} — ${sig[0]}/${sig[1]}`)}
          {pop(
            'tempo',
            'tempo-pop',
            t('trackTempo'),
            <>
              <BpmControl value={bpm} onChange={props.onTempo} />
              <MeterFields sig={sig} onChange={props.onMeter} />
              <TempoTiming bpm={bpm} sig={sig} />
              <div className="precount-row">
                <button type="button" className={`toggle${track.precount ? ' on' : ''}`} aria-pressed={Boolean(track.precount)} onClick={() => props.onPatch({ precount: !track.precount })}>
                  {t('precount')}
                </button>
                <select
                  aria-label={t('precountClicks')}
                  value={precountClickCount(track)}
                  disabled={!track.precount}
                  onChange={(event) => props.onPatch({ precountClicks: Number(event.target.value) })}
                >
                  {Array.from({ length: 16 }, (_, i) => i + 1).map((n) => (
                    <option key={n} value={n}>
                      {n}
                    </option>
                  ))}
                </select>
              </div>
            </>,
          )}
        </span>
        <span className="head-anchor">
          {tool('metadata', t('trackMetadata'), hasNotes ? t('trackNotes') : t('trackInfo'))}
          {pop(
            'metadata',
            'metadata-pop',
            t('trackMetadata'),
            <>
              <label>
                {t('trackSummary')}
                <input
                  value={metadata.summary ?? ''}
                  maxLength={SUMMARY_MAX}
                  placeholder={t('trackSummaryPh')}
                  onChange={(event) => props.onPatch({ metadata: { ...metadata, summary: event.target.value.slice(0, SUMMARY_MAX) } })}
                />
              </label>
              <label>
                {t('trackNotes')}
                <textarea rows={3} value={metadata.notes ?? ''} placeholder={t('trackNotesPh')} onChange={(event) => props.onPatch({ metadata: { ...metadata, notes: event.target.value } })} />
              </label>
            </>,
          )}
        </span>
        <span className="head-anchor">
          {tool('speed', t('rehearsalSpeed'), `${Math.round(rate * 100)}%`)}
          {pop(
            'speed',
            'speed-pop',
            t('rehearsalSpeed'),
            <>
              <div className="speed-presets">
                {SPEEDS.map((percent) => (
                  <button key={percent} type="button" className={Math.round(rate * 100) === percent ? 'on' : ''} onClick={() => props.onRate(percent / 100)}>
                    {percent}%
                  </button>
                ))}
              </div>
              <div className="stepper">
                <button type="button" disabled={rate <= RATE_RANGE[0]} onClick={() => props.onRate(rate - 0.05)}>
                  −5
                </button>
                <span className="speed-value">{props.rateBusy ? t('processingAudio') : `${Math.round(rate * 100)}%`}</span>
                <button type="button" disabled={rate >= RATE_RANGE[1]} onClick={() => props.onRate(rate + 0.05)}>
                  +5
                </button>
              </div>
            </>,
          )}
        </span>
        <span className="head-anchor">
          {tool('break', t('trackBreak'), `${breakSec} ${t('secondsShort')}`)}
          {pop(
            'break',
            'track-break-pop',
            t('trackBreak'),
            <div className="stepper">
              <button type="button" disabled={breakSec <= 0} onClick={() => props.onPatch({ breakAfterSec: breakValue(breakSec - 5) })}>
                −5
              </button>
              <NumberField
                min={0}
                max={600}
                step={1}
                aria-label={t('trackBreak')}
                value={breakSec}
                onCommit={(text) => props.onPatch({ breakAfterSec: breakValue(text) })}
              />
              <span>{t('secondsShort')}</span>
              <button type="button" disabled={breakSec >= 600} onClick={() => props.onPatch({ breakAfterSec: breakValue(breakSec + 5) })}>
                +5
              </button>
            </div>,
          )}
        </span>
        {stems.length > 0 ? (
          <span className="head-anchor">
            {tool('offset', t('backingOffset'), backingOffsetLabel(track.offsetMs, offsetUnit, { bpm, sig }, t('beatOffsetUnit'), t('barOffsetUnit')))}
            {pop(
              'offset',
              'offset-pop',
              t('backingOffset'),
              <BackingOffsetControls offsetMs={track.offsetMs} unit={offsetUnit} onUnit={setOffsetUnit} meter={{ bpm, sig }} onChange={props.onBackingOffset} />,
            )}
          </span>
        ) : null}
        <span className="head-anchor">
          {tool('menu', t('settings'), <Icon name="more" />)}
          {pop(
            'menu',
            'track-actions-menu',
            t('settings'),
            <div role="menu">
              {stems.length > 0 ? (
                <>
                  <button type="button" role="menuitem" title={t('replaceAudioHint')} disabled={!props.audioActions} onClick={choose(() => props.audioActions?.replace())}>
                    {t('replaceAudio')}
                  </button>
                  <button type="button" role="menuitem" disabled={!props.audioActions} onClick={choose(() => props.audioActions?.add())}>
                    {t('addAudioTrack')}
                  </button>
                  <button type="button" role="menuitem" disabled={!props.audioActions} onClick={choose(() => props.audioActions?.remove())}>
                    {t('removeAudio')}
                  </button>
                </>
              ) : (
                <button type="button" role="menuitem" title={t('multiAudioHint')} disabled={!props.audioActions} onClick={choose(() => props.audioActions?.attach())}>
                  {t('attachAudio')}
                </button>
              )}
              <button type="button" role="menuitem" className="danger" onClick={choose(props.onDeleteTrack)}>
                {t('deleteTrack')}
              </button>
            </div>,
          )}
        </span>
      </div>
      <div className="editor-sub">
        <span>
          {sig[0]}/{sig[1]}
        </span>
        {stems.length > 0 ? (
          <span>
            <Icon name="stems" size={14} /> {plural(stems.length, 'audioTrack')}
          </span>
        ) : (
          <button type="button" className="attach-btn" title={t('multiAudioHint')} disabled={locked || !props.audioActions} onClick={() => props.audioActions?.attach()}>
            ↑ {t('attachAudio')}
          </button>
        )}
      </div>
    </header>
  );
}
