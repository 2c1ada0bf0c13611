// The Data pane: the audio library folder, the cloud panel with the
// repertoire synchronisation and the restore card, and the backup block.
import { type ReactNode, useId, useState, useSyncExternalStore } from 'react';
import { CLOUD_TEXTS } from '../i18n/cloudTexts';
import { SYNC_TEXTS } from '../i18n/syncTexts';
import { DATE_LOCALES, useI18n } from '../i18n';
import type { RepertoireSync, SyncResult } from '../sync/repertoireSync';
import type { DataCloud } from '../sync/useDataCloud';
import { HelpHint } from '../ui/HelpHint';
import { CloudStorageSection } from './CloudStorageSection';

export interface DataPaneProps {
  title: string;
  desktop: boolean;
  folder: string;
  onChooseFolder: () => Promise<unknown>;
  onClearFolder: () => void;
  cloud: DataCloud;
  backup: ReactNode;
}

const messageOf = (error: unknown) => (error instanceof Error ? error.message : String(error));

function resultBody(r: SyncResult): string {
  if (r.pending > 0) return SYNC_TEXTS.bodyPending;
  if (r.uploaded > 0) return SYNC_TEXTS.bodyUploaded;
  if (r.downloaded > 0) return SYNC_TEXTS.bodyDownloaded;
  if (r.direction === 'pull') return SYNC_TEXTS.bodyPulled;
  if (r.direction === 'none') return SYNC_TEXTS.bodyNone;
  return SYNC_TEXTS.bodyUploaded;
}

function Progress({ sync }: { sync: RepertoireSync }) {
  const { progress } = useSyncExternalStore(sync.subscribe, sync.getSnapshot);
  if (!progress) return null;
  return (
    <div className="sync-progress" role="status">
      <span>{progress.message}</span>
      {progress.total !== undefined ? (
        <span>
          {SYNC_TEXTS.filesDone} {progress.current ?? 0} / {progress.total}
        </span>
      ) : null}
      {progress.percent !== undefined ? (
        <>
          <span>{progress.percent}%</span>
          <progress max={100} value={progress.percent} aria-label={SYNC_TEXTS.progressLabel} />
        </>
      ) : null}
    </div>
  );
}

function SignInForm({ cloud }: { cloud: DataCloud }) {
  const signIn = cloud.panel.signIn;
  const s = useSyncExternalStore(signIn.subscribe, signIn.getSnapshot);
  const submit = () => void (s.step === 'email' ? signIn.requestCode() : signIn.signIn());
  return (
    <form
      className="cloud-sign-in"
      onSubmit={(e) => {
        e.preventDefault();
        submit();
      }}
    >
      {s.step === 'email' ? (
        <label>
          {CLOUD_TEXTS.emailLabel}
          <input type="email" value={s.email} placeholder={CLOUD_TEXTS.emailPlaceholder} disabled={s.busy !== null} onChange={(e) => signIn.setEmail(e.target.value)} />
        </label>
      ) : (
        <label>
          {CLOUD_TEXTS.codeLabel}
          <input inputMode="numeric" value={s.code} placeholder={CLOUD_TEXTS.codePlaceholder} disabled={s.busy !== null} onChange={(e) => signIn.setCode(e.target.value)} />
        </label>
      )}
      <button type="submit" className="btn primary" disabled={s.busy !== null}>
        {signIn.buttonLabel}
      </button>
      {s.step === 'code' ? (
        <button type="button" className="btn" disabled={s.busy !== null} onClick={() => signIn.otherAddress()}>
          {CLOUD_TEXTS.otherAddress}
        </button>
      ) : null}
      {s.notice ? <p className="cloud-notice">{s.notice}</p> : null}
      {s.error ? <p className="cloud-error" role="alert">{s.error}</p> : null}
    </form>
  );
}

function SyncDialogs({ sync, running }: { sync: RepertoireSync; running: boolean }) {
  const s = useSyncExternalStore(sync.subscribe, sync.getSnapshot);
  const conflictId = useId();
  const resultId = useId();
  if (s.conflict) {
    return (
      <div className="sync-dialog" role="dialog" aria-labelledby={conflictId} onKeyDown={(e) => e.key === 'Escape' && sync.cancelConflict()}>
        <h4 id={conflictId}>{SYNC_TEXTS.conflictTitle}</h4>
        <p>{s.conflict.first ? SYNC_TEXTS.conflictFirst : SYNC_TEXTS.conflictBoth}</p>
        <Progress sync={sync} />
        {s.error ? <p className="cloud-error" role="alert">{s.error}</p> : null}
        <button type="button" className="btn primary" disabled={running} onClick={() => void sync.choosePush()}>
          {SYNC_TEXTS.choosePush}
        </button>
        <button type="button" className="btn" disabled={running} onClick={() => void sync.choosePull()}>
          {SYNC_TEXTS.choosePull}
        </button>
        <button type="button" className="btn" disabled={s.busy} onClick={() => sync.cancelConflict()}>
          {SYNC_TEXTS.cancel}
        </button>
      </div>
    );
  }
  const r = s.result;
  if (!r) return null;
  const counts: [string, number][] = [
    [SYNC_TEXTS.countUploaded, r.uploaded],
    [SYNC_TEXTS.countSkipped, r.skipped],
    [SYNC_TEXTS.countDownloaded, r.downloaded],
    [SYNC_TEXTS.countPending, r.pending],
    [SYNC_TEXTS.countUnavailable, r.unavailable],
  ];
  return (
    <div className="sync-dialog" role="dialog" aria-labelledby={resultId} onKeyDown={(e) => e.key === 'Escape' && sync.closeResult()}>
      <h4 id={resultId}>{r.pending > 0 || r.unavailable > 0 ? SYNC_TEXTS.resultLoaded : SYNC_TEXTS.resultDone}</h4>
      <p>{resultBody(r)}</p>
      {r.unavailable > 0 ? <p>{SYNC_TEXTS.bodyUnavailable}</p> : null}
      <ul className="sync-counts">
        {counts
          .filter(([, n]) => n > 0)
          .map(([label, n]) => (
            <li key={label}>
              {label} {n}
            </li>
          ))}
      </ul>
      {s.pending ? (
        <>
          <button type="button" className="btn primary" disabled={running} onClick={() => void sync.pickFolderAndDownload()}>
            {SYNC_TEXTS.pendingPick}
          </button>
          <button type="button" className="btn" disabled={s.busy} onClick={() => sync.closeResult()}>
            {SYNC_TEXTS.pendingLater}
          </button>
        </>
      ) : (
        <button type="button" className="btn" onClick={() => sync.closeResult()}>
          OK
        </button>
      )}
    </div>
  );
}

function RestoreCard({ cloud, locked }: { cloud: DataCloud; locked: boolean }) {
  const r = useSyncExternalStore(cloud.restore.subscribe, cloud.restore.getSnapshot);
  if (r.missing.length === 0) return r.notice ? <p className="cloud-notice">{r.notice}</p> : null;
  return (
    <div className="restore-card">
      <strong>{SYNC_TEXTS.restoreTitle}</strong>
      <p>{r.missing.map((e) => e.fileName).join(', ')}</p>
      <button type="button" className="btn" disabled={r.busy || locked} onClick={() => void cloud.restore.restore()}>
        {r.busy ? `${r.done}/${r.total}` : SYNC_TEXTS.restoreButton}
      </button>
      {r.error ? <p className="cloud-error" role="alert">{r.error}</p> : null}
    </div>
  );
}

function CloudSection({ cloud, folder }: { cloud: DataCloud; folder: string }) {
  const { t, lang } = useI18n();
  const signIn = useSyncExternalStore(cloud.panel.signIn.subscribe, cloud.panel.signIn.getSnapshot);
  // Read so that the pane follows the storage section's operations.
  useSyncExternalStore(cloud.panel.storage.subscribe, cloud.panel.storage.getSnapshot);
  const sync = useSyncExternalStore(cloud.sync.subscribe, cloud.sync.getSnapshot);
  const restore = useSyncExternalStore(cloud.restore.subscribe, cloud.restore.getSnapshot);
  // One operation of the panel at a time: a sync started while the storage
  // is emptied or the card downloads would work on what they change.
  const running = sync.busy || restore.busy || cloud.panel.storage.running;
  const account = signIn.account;
  const format = (d: Date) => d.toLocaleString(DATE_LOCALES[lang], { day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit' });
  return (
    <section className="cloud-panel" aria-label={SYNC_TEXTS.cloudTitle}>
      <header>
        <h4>{SYNC_TEXTS.cloudTitle}</h4>
        <span className="cloud-account">{account ? `${account.email} · ${SYNC_TEXTS.signedIn}` : SYNC_TEXTS.notSignedIn}</span>
        {account ? <p className="sync-status">{cloud.sync.statusLine(format)}</p> : null}
      </header>
      {!account ? (
        <SignInForm cloud={cloud} />
      ) : (
        <>
          <CloudStorageSection storage={cloud.panel.storage} />
          <button type="button" className="btn primary" disabled={running} onClick={() => void cloud.sync.sync()}>
            {SYNC_TEXTS.syncButton}
          </button>
          {!sync.conflict ? <Progress sync={cloud.sync} /> : null}
          {!sync.conflict && sync.error ? <p className="cloud-error" role="alert">{sync.error}</p> : null}
          <SyncDialogs sync={cloud.sync} running={running} />
          {folder !== '' ? <RestoreCard cloud={cloud} locked={sync.busy || cloud.panel.storage.running} /> : null}
          <button type="button" className="btn" onClick={() => void cloud.panel.signIn.signOut()}>
            {t('cloudSignOut')}
          </button>
        </>
      )}
    </section>
  );
}

export function DataPane(p: DataPaneProps) {
  const headingId = useId();
  const [folderError, setFolderError] = useState('');
  const choose = () => {
    setFolderError('');
    p.onChooseFolder().catch((error: unknown) => setFolderError(messageOf(error)));
  };
  return (
    <section className="settings-pane data-pane" aria-labelledby={headingId}>
      <header className="settings-pane-header">
        <h3 id={headingId}>{p.title}</h3>
        <p className="settings-pane-subtitle">{SYNC_TEXTS.paneSubtitle}</p>
      </header>
      <h4>{SYNC_TEXTS.paneSection}</h4>
      <div className="library-row">
        <span className="library-icon" aria-hidden="true">
          ♫
        </span>
        <span className="library-label">{SYNC_TEXTS.libraryLabel}</span>
        <HelpHint title={SYNC_TEXTS.libraryLabel}>{SYNC_TEXTS.libraryHint}</HelpHint>
        <span className="library-path">{p.folder === '' ? SYNC_TEXTS.libraryUnset : p.folder}</span>
        <button type="button" className="btn" disabled={!p.desktop} onClick={choose}>
          {SYNC_TEXTS.libraryChoose}
        </button>
        {p.folder !== '' ? (
          <button type="button" className="btn icon" title={SYNC_TEXTS.libraryClear} aria-label={SYNC_TEXTS.libraryClear} onClick={p.onClearFolder}>
            ×
          </button>
        ) : null}
        {folderError ? <p className="cloud-error" role="alert">{folderError}</p> : null}
      </div>
      <CloudSection cloud={p.cloud} folder={p.folder} />
      {p.backup}
    </section>
  );
}
