import { useCallback, useEffect, useRef } from 'react';

export const MENU_CLOSE_DELAY_MS = 900;
export const POPOVER_CLOSE_DELAY_MS = 1600;

/**
 * Closes a menu or popover a while after the pointer leaves it; coming back
 * within that time keeps it open. Spread the handlers on its outer element.
 */
export function useHoverClose(close: () => void, delay = MENU_CLOSE_DELAY_MS) {
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const onClose = useRef(close);
  useEffect(() => {
    onClose.current = close;
  });
  useEffect(() => () => clearTimeout(timer.current), []);
  const onPointerEnter = useCallback(() => clearTimeout(timer.current), []);
  const onPointerLeave = useCallback(() => {
    clearTimeout(timer.current);
    timer.current = setTimeout(() => onClose.current(), delay);
  }, [delay]);
  return { onPointerEnter, onPointerLeave };
}
