import type { ReactNode } from 'react';
import { repeatCandidate, type TransportState } from '../../audio/transport';
import { useI18n } from '../../i18n';
import type { Track } from '../../model/types';
import { type Shortcuts, chordAccessKeys, withShortcut } from '../../shortcuts/shortcuts';
import { Icon } from '../../ui/Icon';

export interface TransportConsoleProps {
  track: Track;
  total: number;
  state: TransportState;
  desktop: boolean;
  engineReady: boolean;
  shortcuts: Shortcuts;
  blockStart: number;
  onTogglePlayback: () => void;
  onJump: (seconds: number) => void;
  onToggleRepeat: () => void;
  onToggleMetronome: () => void;
  /** The stem mixer's trigger and quick add, for a track with stems. */
  mixer?: ReactNode;
}

/** Minutes, a colon and seconds with two decimals padded to five characters. */
// Cut to hundredths, never rounded up: 59.996 s is still "0:59.99", not
// "0:60.00", and a block repeated up to 6 s never reads 6.00 before it wraps.
export function consoleTime(seconds: number): string {
  const hundredths = Math.floor(Math.max(0, seconds) * 100 + 1e-6);
  const minutes = Math.floor(hundredths / 6000);
  return `${minutes}:${((hundredths - minutes * 6000) / 100).toFixed(2).padStart(5, '0')}`;
}

export function TransportConsole({ track, total, state, desktop, engineReady, shortcuts, blockStart, onTogglePlayback, onJump, onToggleRepeat, onToggleMetronome, mixer }: TransportConsoleProps) {
  const { t, lang } = useI18n();
  if (!(total > 0)) return null;
  const canPlay = desktop && engineReady;
  const titled = (label: string, action: keyof Shortcuts) => ({
    title: withShortcut(label, shortcuts[action], lang),
    ...(shortcuts[action] ? { 'aria-keyshortcuts': chordAccessKeys(shortcuts[action]) } : {}),
  });
  const hasRepeat = state.repeat !== null || repeatCandidate(track, state.position) !== null;
  return (
    <div className="wave-transport editor-audio-console">
      <div className="editor-transport-main">
        <button type="button" className="wt-play" disabled={!canPlay} aria-label={state.playing ? t('pause') : t('auditionClick')} {...titled(t('shortcutPlayPause'), 'playPause')} onClick={onTogglePlayback}>
          <Icon name={state.playing ? 'pause' : 'play'} />
          <span>{state.playing ? t('pause') : t('auditionClick')}</span>
        </button>
        <button type="button" className="wt-toggle wt-position" {...titled(t('jumpTrackStart'), 'trackStart')} aria-label={t('jumpTrackStart')} onClick={() => onJump(0)}>
          |◀
        </button>
        <button type="button" className="wt-toggle wt-position" {...titled(t('jumpBlockStart'), 'blockStart')} aria-label={t('jumpBlockStart')} onClick={() => onJump(blockStart)}>
          ◀
        </button>
        <button
          type="button"
          className={`wt-toggle wt-position${state.repeat ? ' on' : ''}`}
          aria-pressed={state.repeat !== null}
          aria-label={t('repeatBlock')}
          disabled={!canPlay || !hasRepeat}
          {...titled(t('repeatBlock'), 'blockRepeat')}
          onClick={onToggleRepeat}
        >
          ⟲
        </button>
      </div>
      {mixer}
      <button type="button" className={`wt-toggle wt-metro-quick${state.metronome ? ' on' : ''}`} aria-pressed={state.metronome} disabled={!desktop} {...titled(t('metro'), 'metronome')} onClick={onToggleMetronome}>
        <Icon name="metronome" />
        <span>{t('metro')}</span>
      </button>
      <span className="wt-time" role="timer" aria-live="off">
        {consoleTime(state.position)}
      </span>
    </div>
  );
}
