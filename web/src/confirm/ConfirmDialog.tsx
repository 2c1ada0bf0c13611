import { useEffect, useEffectEvent, useId, useRef } from 'react';
import { createPortal } from 'react-dom';
import { useI18n } from '../i18n';

export interface ConfirmDialogProps {
  title: string;
  name?: string;
  description?: string;
  confirmLabel?: string;
  onCancel: () => void;
  onConfirm: () => void;
}

const APP_ROOT_ID = 'root';
const KEY_EVENTS = ['keydown', 'keyup', 'keypress'] as const;

/** Keeps the rest of the application unreachable while the dialog is open. */
function useInertRoot() {
  useEffect(() => {
    const root = document.getElementById(APP_ROOT_ID);
    if (!root) return;
    const wasInert = root.hasAttribute('inert');
    root.setAttribute('inert', '');
    return () => {
      root.toggleAttribute('inert', wasInert);
    };
  }, []);
}

export function ConfirmDialog({ title, name, description, confirmLabel, onCancel, onConfirm }: ConfirmDialogProps) {
  const { t } = useI18n();
  const titleId = useId();
  const descriptionId = useId();
  const dialog = useRef<HTMLDivElement>(null);
  useInertRoot();

  useEffect(() => {
    const previous = document.activeElement;
    dialog.current?.querySelector('button')?.focus();
    return () => {
      if (previous instanceof HTMLElement && previous.isConnected) previous.focus();
    };
  }, []);

  const onKey = useEffectEvent((event: KeyboardEvent) => {
    // No key event leaves the dialog, wherever the focus is (a click on its
    // text may leave it on the page): shortcuts of the views below must not fire.
    event.stopImmediatePropagation();
    if (event.type !== 'keydown') return;
    if (event.key === 'Escape') {
      event.preventDefault();
      onCancel();
      return;
    }
    if (event.key !== 'Tab') return;
    const buttons = [...(dialog.current?.querySelectorAll('button') ?? [])];
    if (buttons.length === 0) return;
    event.preventDefault();
    const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
    const step = event.shiftKey ? -1 : 1;
    buttons[(at + step + buttons.length) % buttons.length].focus();
  });

  // Taken on the way down from the window, before anything else sees them.
  useEffect(() => {
    const listener = (event: KeyboardEvent) => onKey(event);
    for (const type of KEY_EVENTS) window.addEventListener(type, listener, true);
    return () => {
      for (const type of KEY_EVENTS) window.removeEventListener(type, listener, true);
    };
  }, []);

  return createPortal(
    <div
      className="confirm-backdrop"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) onCancel();
      }}
      onClick={(event) => event.stopPropagation()}
    >
      <div
        ref={dialog}
        className="confirm-dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        aria-describedby={description ? descriptionId : undefined}
        tabIndex={-1}
      >
        <h2 id={titleId}>{title}</h2>
        {name ? <strong className="confirm-name">{name}</strong> : null}
        {description ? <p id={descriptionId}>{description}</p> : null}
        <div className="confirm-actions">
          <button type="button" className="btn" onClick={onCancel}>
            {t('cancel')}
          </button>
          <button type="button" className="btn danger" onClick={onConfirm}>
            {confirmLabel ?? t('delete')}
          </button>
        </div>
      </div>
    </div>,
    document.body,
  );
}
