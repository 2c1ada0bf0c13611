import { Icon } from './Icon';

export interface ContextNoticeProps {
  label: string;
  message: string;
  dismissLabel: string;
  onDismiss: () => void;
  className?: string;
}

/** A one-line alert strip above the workspace. */
export function ContextNotice({ label, message, dismissLabel, onDismiss, className }: ContextNoticeProps) {
  return (
    <div className={className ? `context-notice ${className}` : 'context-notice'} role="alert" aria-live="assertive">
      <span className="context-notice-label">{label}</span>
      <Icon name="warning" className="context-notice-mark" />
      <span className="context-notice-message" title={message}>
        {message}
      </span>
      <button type="button" className="context-notice-dismiss" aria-label={dismissLabel} title={dismissLabel} onClick={onDismiss}>
        <Icon name="close" />
      </button>
    </div>
  );
}
