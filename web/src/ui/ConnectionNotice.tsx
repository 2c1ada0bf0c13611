import { useI18n } from '../i18n';
import { Icon } from './Icon';

export interface ConnectionNoticeProps {
  message: string;
  reconnecting?: boolean;
  onReconnect?: () => void;
  actionLabel?: string;
  className?: string;
}

/** An alert box with an optional action, by default reconnecting the audio. */
export function ConnectionNotice({ message, reconnecting = false, onReconnect, actionLabel, className }: ConnectionNoticeProps) {
  const { t } = useI18n();
  const label = reconnecting ? t('reconnecting') : (actionLabel ?? t('reconnectAudio'));
  return (
    <div className={className ? `connection-notice ${className}` : 'connection-notice'} role="alert">
      <Icon name="warning" className="connection-notice-mark" />
      <span className="connection-notice-message">{message}</span>
      {onReconnect ? (
        <button type="button" className="connection-notice-action" disabled={reconnecting} onClick={onReconnect}>
          {label}
        </button>
      ) : null}
    </div>
  );
}
