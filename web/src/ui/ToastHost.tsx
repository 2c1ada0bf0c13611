import { useEffect, useState } from 'react';
import { Icon } from './Icon';
import { type ToastState, subscribeToast } from './toast';

export function ToastHost() {
  const [toast, setToast] = useState<ToastState | null>(null);
  useEffect(() => subscribeToast(setToast), []);
  return (
    <div className="toast-region" role="status" aria-live="polite">
      {toast ? (
        <div key={toast.id} className="toast">
          <Icon name="confirm" className="toast-mark" />
          <span>{toast.text}</span>
        </div>
      ) : null}
    </div>
  );
}
