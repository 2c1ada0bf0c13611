// A popover of the editor head: it closes a while after the pointer leaves
// it and is shifted sideways to stay inside the editor and the window.
import { type ReactNode, useLayoutEffect, useRef, useState } from 'react';
import { POPOVER_CLOSE_DELAY_MS, useHoverClose } from '../ui/useHoverClose';

export const POPOVER_MARGIN = 8;

interface Span {
  left: number;
  right: number;
}

/**
 * How far to move a popover so both its edges stay 8 px inside the editor
 * and the window; when both cannot fit, its right edge wins.
 */
export function popoverShift(popover: Span, editor: Span, windowWidth: number): number {
  const low = Math.max(editor.left, 0) + POPOVER_MARGIN;
  const high = Math.min(editor.right, windowWidth) - POPOVER_MARGIN;
  let shift = 0;
  if (popover.left + shift < low) shift = low - popover.left;
  if (popover.right + shift > high) shift = high - popover.right;
  return shift;
}

export interface HeadPopoverProps {
  className: string;
  label: string;
  onClose: () => void;
  /** The element the popover must stay inside, besides the window. */
  boundary: () => HTMLElement | null;
  children: ReactNode;
}

export function HeadPopover({ className, label, onClose, boundary, children }: HeadPopoverProps) {
  const box = useRef<HTMLDivElement>(null);
  const [shift, setShift] = useState(0);
  const hover = useHoverClose(onClose, POPOVER_CLOSE_DELAY_MS);

  useLayoutEffect(() => {
    const place = () => {
      const element = box.current;
      if (!element) return;
      const rect = element.getBoundingClientRect();
      const area = boundary()?.getBoundingClientRect() ?? { left: 0, right: window.innerWidth };
      // Measured where it stands now, so take the current shift off first.
      const current = Number(element.dataset.shift ?? 0);
      const next = popoverShift({ left: rect.left - current, right: rect.right - current }, area, window.innerWidth);
      element.dataset.shift = String(next);
      setShift(next);
    };
    place();
    window.addEventListener('resize', place);
    return () => window.removeEventListener('resize', place);
  }, [boundary]);

  return (
    <div
      ref={box}
      className={`head-pop ${className}`}
      role="dialog"
      aria-label={label}
      style={{ transform: shift ? `translateX(${shift}px)` : undefined }}
      {...hover}
    >
      {children}
    </div>
  );
}
