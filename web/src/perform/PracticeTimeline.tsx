// The practice strip: a lane above the track's time where the musician marks
// the section to repeat, by pointer or by keys, and the switch that loops it.
// A press previews what a release would commit, so a cancelled drag leaves
// the stored points as they were.
import { type KeyboardEvent as ReactKeyboardEvent, type PointerEvent as ReactPointerEvent, useState } from 'react';
import { type Lang, useI18n } from '../i18n';
import { HelpHint } from '../ui/HelpHint';
import { Icon } from '../ui/Icon';
import { type PracticePoints, type PracticeSection, moveBoundary, pairPoints, percentOf, pointerTime, practiceRange, practiceTime } from './practice';

const DRAG_PX = 4;


export interface PracticeTimelineProps {
  practice: PracticeSection;
  position: number;
  duration: number;
  disabled: boolean;
  connected: boolean;
  onSeek: (seconds: number) => void;
  onLoop: (on: boolean) => void;
  lang: Lang;
}

type Points = Pick<PracticePoints, 'a' | 'b'>;

interface Press {
  pointerId: number;
  x: number;
  time: number;
  /** The boundary pressed when both points are set; else a selection. */
  boundary: 'a' | 'b' | null;
  dragging: boolean;
  preview: Points;
}

/** What a press without a drag does to the points. */
function clickPoints(points: Points, time: number): Points | 'seek' {
  if (points.a === null) return { a: time, b: null };
  if (points.b === null) return pairPoints(points.a, time);
  return 'seek';
}

export function PracticeTimeline({ practice, position, duration, disabled, connected, onSeek, onLoop }: PracticeTimelineProps) {
  const { t } = useI18n();
  const text = {
    section: t('practiceSection'),
    helpTitle: t('practiceHelpTitle'),
    help: t('practiceHelp'),
    repeat: t('practiceRepeat'),
    clear: t('practiceClear'),
    lane: t('practiceLane'),
    surface: t('practiceSurface'),
    start: t('practiceStart'),
    end: t('practiceEnd'),
    startName: t('practiceStartName'),
    endName: t('practiceEndName'),
    group: t('practiceGroupOnly'),
    saveFailed: t('practiceSaveFailed'),
  };
  const [press, setPress] = useState<Press | null>(null);
  const stored: Points = { a: practice.points.a, b: practice.points.b };
  const shown: Points = press?.preview ?? stored;
  const shownRange = practiceRange({ ...shown, marker: null }, duration);
  const active = practice.activeRange !== null;
  const off = disabled || !(duration > 0);

  /** The time under the pointer on the lane the event belongs to. */
  const timeAt = (event: ReactPointerEvent<HTMLElement>) => {
    const box = event.currentTarget.closest('.practice-lane')?.getBoundingClientRect();
    return box ? pointerTime(event.clientX, box.left, box.width, duration) : 0;
  };

  const begin = (event: ReactPointerEvent<HTMLElement>, boundary: 'a' | 'b' | null) => {
    if (event.button !== 0 || off) return;
    event.preventDefault();
    event.stopPropagation();
    const laneElement = event.currentTarget.closest<HTMLElement>('.practice-lane');
    laneElement?.setPointerCapture?.(event.pointerId);
    const both = stored.a !== null && stored.b !== null;
    setPress({ pointerId: event.pointerId, x: event.clientX, time: timeAt(event), boundary: both ? boundary : null, dragging: false, preview: stored });
  };

  const move = (event: ReactPointerEvent<HTMLElement>) => {
    if (!press || event.pointerId !== press.pointerId) return;
    const t = timeAt(event);
    if (press.boundary) {
      setPress({ ...press, dragging: true, preview: moveBoundary(press.boundary, t, stored, duration) });
      return;
    }
    const dragging = press.dragging || Math.abs(event.clientX - press.x) > DRAG_PX;
    if (!dragging) return;
    setPress({ ...press, dragging, preview: pairPoints(press.time, t) });
  };

  const end = (event: ReactPointerEvent<HTMLElement>) => {
    if (!press || event.pointerId !== press.pointerId) return;
    setPress(null);
    if (press.boundary || press.dragging) {
      practice.update(press.preview);
      return;
    }
    const result = clickPoints(stored, press.time);
    if (result === 'seek') onSeek(press.time);
    else practice.update(result);
  };

  const drop = () => setPress(null);

  const laneKey = (event: ReactKeyboardEvent<HTMLElement>) => {
    if (off) return;
    if (event.key === 'Enter') {
      const p = Math.min(duration, Math.max(0, position));
      practice.update(stored.a === null || stored.b !== null ? { a: p, b: null } : pairPoints(stored.a, p));
    } else {
      const steps: Record<string, number> = { ArrowLeft: position - 1, ArrowDown: position - 1, ArrowRight: position + 1, ArrowUp: position + 1, PageDown: position - 5, PageUp: position + 5, Home: 0, End: duration };
      if (!(event.key in steps)) return;
      onSeek(steps[event.key]);
    }
    event.preventDefault();
    event.stopPropagation();
  };

  const boundaryKey = (which: 'a' | 'b') => (event: ReactKeyboardEvent<HTMLElement>) => {
    if (off) return;
    const value = (which === 'a' ? stored.a : stored.b) ?? 0;
    const steps: Record<string, number> = { ArrowLeft: value - 1, ArrowDown: value - 1, ArrowRight: value + 1, ArrowUp: value + 1, PageDown: value - 5, PageUp: value + 5, Home: 0, End: duration };
    let t: number;
    if (event.key === 'Enter') t = position;
    else if (event.key in steps) t = steps[event.key];
    else return;
    practice.update(moveBoundary(which, t, stored, duration));
    event.preventDefault();
    event.stopPropagation();
  };

  const boundary = (which: 'a' | 'b', value: number) => {
    const label = which === 'a' ? text.start : text.end;
    const name = which === 'a' ? text.startName : text.endName;
    const min = which === 'b' ? (shown.a ?? 0) + 0.1 : 0;
    const max = which === 'a' && shown.b !== null ? shown.b - 0.1 : duration;
    return (
      <div
        key={which}
        className={`practice-boundary ${which}`}
        role="slider"
        tabIndex={off ? -1 : 0}
        aria-label={name}
        aria-valuemin={min}
        aria-valuemax={max}
        aria-valuenow={value}
        aria-valuetext={`${label} ${practiceTime(value)}`}
        aria-disabled={off || undefined}
        style={{ left: `${percentOf(value, duration)}%` }}
        onPointerDown={(e) => begin(e, which)}
        onKeyDown={boundaryKey(which)}
      >
        <span className="practice-boundary-label">
          {label} {practiceTime(value)}
        </span>
        <span className="practice-boundary-dot" />
      </div>
    );
  };

  const canRepeat = !disabled && !connected && practice.range !== null && !press?.dragging;
  return (
    <div className={`practice-timeline${active ? ' looping' : ''}`}>
      <div className="practice-timeline-tools">
        <div className="practice-timeline-summary">
          <span className="practice-timeline-instruction" aria-live="polite">
            {shownRange ? `${text.section}${practiceTime(shownRange.start)} — ${practiceTime(shownRange.end)}` : ''}
          </span>
          <HelpHint title={text.helpTitle}>{text.help}</HelpHint>
        </div>
        <div className="practice-timeline-actions">
          <button type="button" className={`btn${active ? ' on' : ''}`} aria-pressed={active} disabled={!canRepeat} onClick={() => onLoop(!active)}>
            <Icon name="refresh" />
            <span>{text.repeat}</span>
          </button>
          <button
            type="button"
            className="btn"
            disabled={disabled || (stored.a === null && stored.b === null)}
            onClick={() => {
              onLoop(false);
              practice.update({ a: null, b: null });
            }}
          >
            <Icon name="close" />
            <span>{text.clear}</span>
          </button>
        </div>
      </div>
      <div
        className="practice-lane"
        role="group"
        aria-label={text.lane}
        onPointerMove={move}
        onPointerUp={end}
        onPointerCancel={drop}
        onLostPointerCapture={drop}
      >
        {shownRange ? <div className="practice-selection" style={{ left: `${percentOf(shownRange.start, duration)}%`, width: `${percentOf(shownRange.end, duration) - percentOf(shownRange.start, duration)}%` }} /> : null}
        <div
          className="practice-lane-surface"
          role="slider"
          tabIndex={off ? -1 : 0}
          aria-label={text.surface}
          aria-valuemin={0}
          aria-valuemax={duration}
          aria-valuenow={position}
          aria-valuetext={practiceTime(position)}
          aria-disabled={off || undefined}
          onPointerDown={(e) => begin(e, null)}
          onKeyDown={laneKey}
        />
        {shown.a !== null ? boundary('a', shown.a) : null}
        {shown.b !== null ? boundary('b', shown.b) : null}
      </div>
      {connected ? <div className="practice-timeline-note">{text.group}</div> : null}
      {practice.error ? (
        <div className="practice-timeline-note" role="alert">
          {text.saveFailed}
        </div>
      ) : null}
    </div>
  );
}

