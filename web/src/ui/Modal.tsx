import { type ReactNode, type RefObject, useEffect, useEffectEvent, useRef } from 'react';
import { createPortal } from 'react-dom';

export interface ModalProps {
  className: string;
  labelledBy: string;
  /** A press on the scrim outside the dialog; without it such a press does nothing. */
  onOutsidePress?: () => void;
  /** Escape pressed inside the window; without it Escape is left to the content. */
  onEscape?: () => void;
  /** What takes the focus when the window opens; the window itself without it. */
  initialFocus?: RefObject<HTMLElement | null>;
  children: ReactNode;
}

const APP_ROOT_ID = 'root';
const FOCUSABLE = 'button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

/**
 * A modal window over a scrim: the application below is unreachable, Tab
 * stays inside, and the focus returns where it was when the window closes.
 * Escape is left to the dialog.
 */
export function Modal({ className, labelledBy, onOutsidePress, onEscape, initialFocus, children }: ModalProps) {
  const dialog = useRef<HTMLDivElement>(null);

  // The element to focus is fixed when the window opens.
  const focusTarget = useEffectEvent(() => initialFocus?.current ?? dialog.current);
  useEffect(() => {
    // Taken before the application turns inert, which moves the focus away.
    const previous = document.activeElement;
    const root = document.getElementById(APP_ROOT_ID);
    const wasInert = root?.hasAttribute('inert') ?? false;
    root?.setAttribute('inert', '');
    focusTarget()?.focus();
    return () => {
      root?.toggleAttribute('inert', wasInert);
      if (previous instanceof HTMLElement && previous.isConnected) previous.focus();
    };
  }, []);

  const trapTab = useEffectEvent((event: KeyboardEvent) => {
    const box = dialog.current;
    if (event.key !== 'Tab' || !box) return;
    const focusable = [...box.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => !el.closest('[hidden]'));
    if (focusable.length === 0) return;
    const first = focusable[0];
    const last = focusable[focusable.length - 1];
    const inside = box.contains(document.activeElement);
    if (event.shiftKey && (!inside || document.activeElement === first || document.activeElement === box)) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && (!inside || document.activeElement === last)) {
      event.preventDefault();
      first.focus();
    }
  });

  useEffect(() => {
    const listener = (event: KeyboardEvent) => trapTab(event);
    window.addEventListener('keydown', listener, true);
    return () => window.removeEventListener('keydown', listener, true);
  }, []);

  return createPortal(
    <div
      className="modal-scrim"
      onMouseDown={(event) => {
        if (event.target !== event.currentTarget) return;
        // The press would otherwise move the focus to the page after it was given back.
        event.preventDefault();
        onOutsidePress?.();
      }}
    >
      <div
        ref={dialog}
        className={className}
        role="dialog"
        aria-modal="true"
        aria-labelledby={labelledBy}
        tabIndex={-1}
        onKeyDown={(event) => {
          if (event.key !== 'Escape' || !onEscape) return;
          event.preventDefault();
          onEscape();
        }}
      >
        {children}
      </div>
    </div>,
    document.body,
  );
}
