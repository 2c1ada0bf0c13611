import { useEffect, useId, useRef } from 'react';
import { createPortal } from 'react-dom';
import { useI18n } from '../i18n';

export interface SetlistDeleteDialogProps {
  name: string;
  onCancel: () => void;
  onDelete: () => void;
}

/**
 * The question before a setlist is deleted. Unlike the shared confirmations
 * it leaves the page reachable and the focus free.
 */
export function SetlistDeleteDialog({ name, onCancel, onDelete }: SetlistDeleteDialogProps) {
  const { t } = useI18n();
  const titleId = useId();
  const descriptionId = useId();
  const cancel = useRef<HTMLButtonElement>(null);
  useEffect(() => cancel.current?.focus(), []);
  return createPortal(
    <div
      className="confirm-backdrop rack-confirm-scrim"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) onCancel();
      }}
    >
      <div
        className="rack-confirm confirm-dialog"
        role="alertdialog"
        aria-modal="true"
        aria-labelledby={titleId}
        aria-describedby={descriptionId}
        onKeyDown={(event) => {
          if (event.key !== 'Escape') return;
          event.preventDefault();
          onCancel();
        }}
      >
        <h2 id={titleId}>{t('confirmDelSet')}</h2>
        <strong className="confirm-name">{name}</strong>
        <p id={descriptionId}>{t('deleteSetlistWarning')}</p>
        <div className="confirm-actions">
          <button ref={cancel} type="button" className="btn" onClick={onCancel}>
            {t('cancel')}
          </button>
          <button type="button" className="btn danger" onClick={onDelete}>
            {t('delete')}
          </button>
        </div>
      </div>
    </div>,
    document.body,
  );
}
