// One stem of the open track drawn over the track's length, with the blocks
// as regions, the beat grid, the playhead and draggable block boundaries.
// It never edits the document: every edit goes out through its callbacks.
import { type MouseEvent as ReactMouseEvent, type PointerEvent as ReactPointerEvent, useEffect, useEffectEvent, useMemo, useRef, useState } from 'react';
import type { Block } from '../../model/types';
import './waveform.css';
import {
  BUTTON_ZOOM,
  PAN_SHARE,
  type View,
  WAVE_HEIGHT,
  WAVE_WIDTH,
  beatGrid,
  blockIndexAt,
  centreOn,
  formatViewTime,
  limitBoundary,
  pointerTime,
  scrollView,
  snapTime,
  timeToX,
  wavePath,
  wheelView,
  wholeView,
  zoomCentre,
} from './waveMath';

export interface WaveformRibbonProps {
  peaks: readonly number[];
  durationSec: number;
  blocks: readonly Block[];
  selectedBlockId: string | null;
  snap: boolean;
  playheadSec: number | null;
  offsetSec: number;
  locked?: boolean;
  onSelectBlock: (blockId: string) => void;
  onSeek: (seconds: number) => void;
  onMoveBoundary: (blockId: string, seconds: number) => void;
  onAddBoundary: (seconds: number) => void;
  onDeleteBoundary: (blockId: string) => void;
}

const startOf = (block: Block) => (typeof block.startSec === 'number' ? block.startSec : 0);

export function WaveformRibbon(props: WaveformRibbonProps) {
  const { peaks, durationSec, blocks, selectedBlockId, snap, playheadSec, offsetSec, locked = false } = props;
  const [view, setView] = useState<View>(() => wholeView(durationSec));
  const [shownDuration, setShownDuration] = useState(durationSec);
  const [dragging, setDragging] = useState<string | null>(null);
  const box = useRef<HTMLDivElement>(null);
  const bar = useRef<HTMLDivElement>(null);

  // New audio: the whole track again.
  if (shownDuration !== durationSec) {
    setShownDuration(durationSec);
    setView(wholeView(durationSec));
  }

  const grid = useMemo(() => beatGrid(blocks, durationSec), [blocks, durationSec]);
  const path = useMemo(() => wavePath(peaks, view, durationSec, offsetSec), [peaks, view, durationSec, offsetSec]);
  const inView = (x: number) => x >= 0 && x <= WAVE_WIDTH;
  const rect = () => box.current?.getBoundingClientRect() ?? { left: 0, width: 1 };
  const timeAt = (clientX: number) => pointerTime(clientX, rect(), view, durationSec);

  // A wheel handler that may cancel the page's scrolling cannot be passive, which React's is.
  const onWheel = useEffectEvent((event: WheelEvent) => {
    event.preventDefault();
    setView((current) => wheelView(current, event, rect(), durationSec));
  });
  useEffect(() => {
    const element = box.current;
    if (!element) return;
    const listener = (event: WheelEvent) => onWheel(event);
    element.addEventListener('wheel', listener, { passive: false });
    return () => element.removeEventListener('wheel', listener);
  }, []);

  // A boundary follows the pointer anywhere in the window until it is released.
  const onDragMove = useEffectEvent((event: PointerEvent) => {
    const i = blocks.findIndex((b) => b.id === dragging);
    if (i <= 0) return;
    const t = limitBoundary(blocks, i, snapTime(timeAt(event.clientX), grid, view.w, snap), durationSec);
    props.onMoveBoundary(blocks[i].id, t);
  });
  useEffect(() => {
    if (dragging === null) return;
    const move = (event: PointerEvent) => onDragMove(event);
    const up = () => setDragging(null);
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
    window.addEventListener('pointercancel', up);
    return () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
      window.removeEventListener('pointercancel', up);
    };
  }, [dragging]);

  const [scrolling, setScrolling] = useState(false);
  const scrollTo = (clientX: number) => {
    const r = bar.current?.getBoundingClientRect();
    if (!r || r.width <= 0) return;
    setView((current) => centreOn(current, (clientX - r.left) / r.width, durationSec));
  };
  const onScrollMove = useEffectEvent((event: PointerEvent) => scrollTo(event.clientX));
  useEffect(() => {
    if (!scrolling) return;
    const move = (event: PointerEvent) => onScrollMove(event);
    const up = () => setScrolling(false);
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
    window.addEventListener('pointercancel', up);
    return () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
      window.removeEventListener('pointercancel', up);
    };
  }, [scrolling]);

  const onClickLayer = (event: ReactMouseEvent) => {
    const t = timeAt(event.clientX);
    props.onSeek(t);
    const block = blocks[blockIndexAt(blocks, t)];
    if (block) props.onSelectBlock(block.id);
  };
  const onDoubleClickLayer = (event: ReactMouseEvent) => {
    if (locked) return;
    props.onAddBoundary(snapTime(timeAt(event.clientX), grid, view.w, snap));
  };
  const startDrag = (event: ReactPointerEvent, blockId: string) => {
    if (locked || event.button !== 0) return;
    event.stopPropagation();
    event.preventDefault();
    setDragging(blockId);
  };

  const zoomedIn = view.w < durationSec - 0.001;
  const maxStart = durationSec - view.w;

  return (
    <div className={`wave${locked ? ' locked' : ''}`}>
      <div className="wave-tools">
        <button type="button" title="+" aria-label="+" onClick={() => setView((c) => zoomCentre(c, 1 / BUTTON_ZOOM, durationSec))}>
          +
        </button>
        <button type="button" title="−" aria-label="−" onClick={() => setView((c) => zoomCentre(c, BUTTON_ZOOM, durationSec))}>
          −
        </button>
        <button type="button" title="fit" aria-label="fit" onClick={() => setView(wholeView(durationSec))}>
          ⤢
        </button>
        {zoomedIn ? (
          <>
            <button type="button" className="wave-pan-btn" title="scroll left" aria-label="scroll left" disabled={view.v <= 0} onClick={() => setView((c) => scrollView(c, -PAN_SHARE * c.w, durationSec))}>
              ‹
            </button>
            <button type="button" className="wave-pan-btn" title="scroll right" aria-label="scroll right" disabled={view.v >= maxStart} onClick={() => setView((c) => scrollView(c, PAN_SHARE * c.w, durationSec))}>
              ›
            </button>
          </>
        ) : null}
        <span className="wz-info">
          {formatViewTime(view.v)}–{formatViewTime(view.v + view.w)}
        </span>
      </div>
      <div ref={box} className="wave-box">
        <svg className="wave-svg" viewBox={`0 0 ${WAVE_WIDTH} ${WAVE_HEIGHT}`} preserveAspectRatio="none" width="100%" height={WAVE_HEIGHT}>
          {blocks.map((block, i) => {
            const x0 = timeToX(startOf(block), view);
            const x1 = timeToX(i + 1 < blocks.length ? startOf(blocks[i + 1]) : durationSec, view);
            const cls = block.id === selectedBlockId ? ' sel' : i % 2 === 1 ? ' alt' : '';
            return (
              <g key={block.id} className="wave-region-g" pointerEvents="none">
                <rect className={`wave-region${cls}`} x={x0} y={0} width={Math.max(0, x1 - x0)} height={WAVE_HEIGHT} />
                <text className="wave-label" x={x0 + 6} y={16}>
                  {block.name}
                </text>
              </g>
            );
          })}
          <g pointerEvents="none">
            {grid.map((point) => {
              const x = timeToX(point.t, view);
              if (!inView(x)) return null;
              return point.bar ? (
                <line key={`b${point.t}`} className="grid-bar" x1={x} x2={x} y1={22} y2={WAVE_HEIGHT} />
              ) : (
                <line key={`q${point.t}`} className="grid-beat" x1={x} x2={x} y1={0.32 * WAVE_HEIGHT} y2={WAVE_HEIGHT} />
              );
            })}
            {path ? <path className="wave-path" d={path} /> : null}
          </g>
          <rect className="wave-click" x={0} y={0} width={WAVE_WIDTH} height={WAVE_HEIGHT} onClick={onClickLayer} onDoubleClick={onDoubleClickLayer} />
          {playheadSec !== null && inView(timeToX(playheadSec, view)) ? (
            <line className="wave-playhead" pointerEvents="none" x1={timeToX(playheadSec, view)} x2={timeToX(playheadSec, view)} y1={0} y2={WAVE_HEIGHT} />
          ) : null}
          {blocks.map((block, i) => {
            if (i === 0) return null;
            const x = timeToX(startOf(block), view);
            if (x < -10 || x > WAVE_WIDTH + 10) return null;
            return (
              <g
                key={block.id}
                className="wave-boundary"
                data-block-id={block.id}
                pointerEvents={locked ? 'none' : undefined}
                onPointerDown={(event) => startDrag(event, block.id)}
                onDoubleClick={(event) => {
                  event.stopPropagation();
                  if (!locked) props.onDeleteBoundary(block.id);
                }}
              >
                <rect className="wave-bnd-hit" x={x - 9} y={0} width={18} height={WAVE_HEIGHT} fill="transparent" />
                <line className={`wave-bnd${dragging === block.id ? ' active' : ''}`} x1={x} x2={x} y1={0} y2={WAVE_HEIGHT} />
                {locked ? null : <circle className="wave-handle" cx={x} cy={6} r={5} />}
              </g>
            );
          })}
        </svg>
      </div>
      {zoomedIn ? (
        <div
          ref={bar}
          className="wave-scroll"
          onPointerDown={(event) => {
            event.preventDefault();
            scrollTo(event.clientX);
            setScrolling(true);
          }}
        >
          <div className="wave-scroll-thumb" style={{ left: `${(view.v / durationSec) * 100}%`, width: `${(view.w / durationSec) * 100}%` }} />
        </div>
      ) : null}
    </div>
  );
}

export interface RibbonLabelProps {
  name: string;
  fileName: string;
  locked: boolean;
  hint: string;
}

/** The stem the ribbon shows, and how to work it. */
export function RibbonLabel({ name, fileName, locked, hint }: RibbonLabelProps) {
  return (
    <div className="ribbon-label">
      <span className="ribbon-stem" title={fileName}>
        {name}
      </span>
      {locked ? null : (
        <span className="ribbon-hint" title={hint} aria-label={hint} role="img">
          ⓘ
        </span>
      )}
    </div>
  );
}
