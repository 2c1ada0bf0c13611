// The storage section of the cloud panel: which storage holds the account's
// audio, the buttons that connect a drive or an S3 bucket, and the parts that
// empty and disconnect the storage. What it may do and when lives in the
// panel's `StorageSection`; this only shows it.
import { type ReactNode, useId, useSyncExternalStore } from 'react';
import type { StorageSection } from '../cloud/storage';
import { CLOUD_TEXTS } from '../i18n/cloudTexts';
import { S3AccountForm } from './S3AccountForm';
import './storage.css';

/** A button with the reason it is disabled, or what pressing it will do, beside it. */
function Hinted({ hint, children }: { hint: string; children: (describedBy: string | undefined) => ReactNode }) {
  const id = useId();
  return (
    <span className="storage-button">
      {children(hint ? id : undefined)}
      {hint ? (
        <small id={id} className="storage-hint">
          {hint}
        </small>
      ) : null}
    </span>
  );
}

export function CloudStorageSection({ storage }: { storage: StorageSection }) {
  const s = useSyncExternalStore(storage.subscribe, storage.getSnapshot);
  const titleId = useId();
  const providers = storage.providerButtons;
  const s3 = storage.s3Button;
  const disconnect = storage.disconnectButton;
  const clear = storage.clearPart;
  const reconnect = storage.errorReconnect;
  const reconnectDisabled = storage.locked || s.busy || (providers.find((b) => b.id === reconnect?.provider)?.disabled ?? false);
  return (
    <section className="storage-section" aria-labelledby={titleId}>
      <h5 id={titleId}>{CLOUD_TEXTS.storageTitle}</h5>
      <p className="storage-summary">{storage.summary}</p>
      {!s.account && !s.busy ? <p className="storage-intro">{CLOUD_TEXTS.connectPrompt}</p> : null}
      {s.notice ? (
        <p className="storage-notice" role="status">
          {s.notice}
        </p>
      ) : null}
      {s.error ? (
        <div className="cloud-error storage-error" role="alert">
          <span>{s.error}</span>
          {reconnect ? (
            <button type="button" className="btn" disabled={reconnectDisabled} onClick={() => void storage.connectProvider(reconnect.provider)}>
              {`${CLOUD_TEXTS.reconnect} ${reconnect.name}`}
            </button>
          ) : null}
        </div>
      ) : null}
      <div className="storage-actions">
        {providers.map((b) => (
          <Hinted key={b.id} hint={b.hint}>
            {(describedBy) => (
              <button type="button" className="btn" disabled={b.disabled} aria-describedby={describedBy} onClick={() => void storage.connectProvider(b.id)}>
                {b.label}
              </button>
            )}
          </Hinted>
        ))}
        <Hinted hint={s3.hint}>
          {(describedBy) => (
            <button type="button" className="btn" disabled={s3.disabled || s.form !== null} aria-describedby={describedBy} onClick={() => storage.openS3Form()}>
              {s3.label}
            </button>
          )}
        </Hinted>
        {disconnect ? (
          <Hinted hint={disconnect.hint}>
            {(describedBy) => (
              <button
                type="button"
                className="btn"
                disabled={disconnect.disabled}
                aria-describedby={describedBy}
                onClick={() => void storage.disconnect()}
              >
                {disconnect.label}
              </button>
            )}
          </Hinted>
        ) : null}
      </div>
      {clear ? (
        <div className="storage-clear">
          <p>
            <span>{clear.line}</span> <strong>{clear.count}</strong>
          </p>
          <Hinted hint={clear.hint}>
            {(describedBy) => (
              <button
                type="button"
                className={clear.dangerous ? 'btn danger' : 'btn'}
                disabled={clear.disabled}
                aria-describedby={describedBy}
                onClick={() => void storage.clearStorage()}
                onMouseLeave={() => storage.disarmClear()}
                onBlur={() => storage.disarmClear()}
              >
                {clear.label}
              </button>
            )}
          </Hinted>
        </div>
      ) : null}
      {s.form ? <S3AccountForm storage={storage} form={s.form} busy={s.formBusy} /> : null}
    </section>
  );
}
