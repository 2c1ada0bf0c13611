// The sharing dialog: the sender picks setlists and gets a link with its QR
// code; the receiver sees what a link holds and downloads it. It cannot be
// closed while it works.
import { useEffect, useId, useRef, useState } from 'react';
import type { SharedRepertoire } from '../cloud/client';
import { QrCode } from '../group/QrCode';
import { SYNC_TEXTS } from '../i18n/syncTexts';
import type { RepertoireDocument } from '../model/types';
import { HelpHint } from '../ui/HelpHint';
import { Modal } from '../ui/Modal';
import { countText, shareLink, sizeText } from './share';

export interface Sharing {
  project: RepertoireDocument;
  load: (token: string) => Promise<SharedRepertoire>;
  publish: (setlistIds: string[], progress: (message: string) => void) => Promise<string>;
  receive: (token: string, shared: SharedRepertoire, progress: (message: string) => void) => Promise<void>;
}

export interface ShareDialogProps {
  sharing: Sharing;
  /** The token to receive; none: this device shares. */
  token: string | null;
  groupCode?: string | null;
  onClose: () => void;
  onReceived?: (token: string) => void;
  /** The public address links start with; the build's by default. */
  publicAddress?: string;
  clipboard?: (text: string) => Promise<void>;
}

const messageOf = (error: unknown, fallback: string) => (error instanceof Error && error.message !== '' ? error.message : fallback);

export function ShareDialog(p: ShareDialogProps) {
  const titleId = useId();
  const first = useRef<HTMLButtonElement>(null);
  const receiving = p.token !== null;
  const [chosen, setChosen] = useState(() => new Set(p.sharing.project.setlists.map((s) => s.id)));
  // A receiver's dialog opens loading what the link holds.
  const [busy, setBusy] = useState(p.token !== null);
  const [status, setStatus] = useState('');
  const [error, setError] = useState('');
  const [link, setLink] = useState<string | null>(null);
  const [copied, setCopied] = useState<string>('');
  const [shared, setShared] = useState<SharedRepertoire | null>(null);
  const [done, setDone] = useState(false);

  const token = p.token;
  const { load } = p.sharing;
  useEffect(() => {
    if (token === null) return;
    let live = true;
    load(token)
      .then((s) => live && setShared(s))
      .catch((e: unknown) => live && setError(messageOf(e, SYNC_TEXTS.openFailed)))
      .finally(() => live && setBusy(false));
    return () => {
      live = false;
    };
  }, [token, load]);

  const run = async (work: () => Promise<void>) => {
    setBusy(true);
    setError('');
    setStatus('');
    try {
      await work();
    } catch (e) {
      setError(messageOf(e, SYNC_TEXTS.transferFailed));
    } finally {
      setBusy(false);
    }
  };
  const publish = () =>
    run(async () => {
      const t = await p.sharing.publish([...chosen], setStatus);
      setLink(shareLink(t, p.groupCode ?? null, p.publicAddress));
    });
  const receive = (t: string, s: SharedRepertoire) =>
    run(async () => {
      await p.sharing.receive(t, s, setStatus);
      setDone(true);
      p.onReceived?.(t);
    });
  const copy = async () => {
    try {
      await (p.clipboard ?? ((text: string) => navigator.clipboard.writeText(text)))(link ?? '');
      setCopied(SYNC_TEXTS.linkCopied);
    } catch {
      setCopied(SYNC_TEXTS.copyFailed);
    }
  };
  const close = () => {
    if (!busy) p.onClose();
  };
  const setlists = receiving ? (shared?.project.setlists ?? []) : p.sharing.project.setlists;
  const songs = (trackIds: readonly string[]) => countText(trackIds.length, 'song');

  return (
    <Modal className="share-dialog" labelledBy={titleId} onEscape={close} initialFocus={first}>
      <header>
        <h2 id={titleId}>{receiving ? SYNC_TEXTS.receiveTitle : SYNC_TEXTS.shareTitle}</h2>
        <HelpHint title={SYNC_TEXTS.shareHelpTitle}>{SYNC_TEXTS.shareHelp}</HelpHint>
        <button ref={first} type="button" className="btn" aria-label={SYNC_TEXTS.close} disabled={busy} onClick={close}>
          ×
        </button>
      </header>
      {!receiving && link === null ? (
        <>
          <ul className="share-setlists">
            {setlists.map((s) => (
              <li key={s.id}>
                <label>
                  <input
                    type="checkbox"
                    checked={chosen.has(s.id)}
                    disabled={busy}
                    onChange={(e) =>
                      setChosen((c) => {
                        const next = new Set(c);
                        if (e.target.checked) next.add(s.id);
                        else next.delete(s.id);
                        return next;
                      })
                    }
                  />
                  {s.name} · {songs(s.trackIds)}
                </label>
              </li>
            ))}
          </ul>
          <button type="button" className="btn primary" disabled={busy || chosen.size === 0} onClick={() => void publish()}>
            {busy ? SYNC_TEXTS.shareBusy : SYNC_TEXTS.shareButton}
          </button>
        </>
      ) : null}
      {!receiving && link !== null ? (
        <>
          <p>{SYNC_TEXTS.linkReady}</p>
          <QrCode text={link} size={164} margin={1} foreground="#121416" background="#eee9df" title={SYNC_TEXTS.receiveTitle} />
          <button type="button" className="btn" onClick={() => void copy()}>
            {SYNC_TEXTS.copyLink}
          </button>
          {copied ? <p role="status">{copied}</p> : null}
          <button type="button" className="btn primary" onClick={close}>
            {SYNC_TEXTS.done}
          </button>
        </>
      ) : null}
      {token !== null && shared && !done ? (
        <>
          <ul className="share-setlists">
            {setlists.map((s) => (
              <li key={s.id}>
                {s.name} · {songs(s.trackIds)}
              </li>
            ))}
          </ul>
          <p>
            {SYNC_TEXTS.audioLine}
            {countText(shared.audio.length, 'file')} · {sizeText(shared.audio.reduce((n, a) => n + a.sizeBytes, 0))}
          </p>
          <button type="button" className="btn primary" disabled={busy} onClick={() => void receive(token, shared)}>
            {busy ? SYNC_TEXTS.receiveBusy : SYNC_TEXTS.receiveButton}
          </button>
        </>
      ) : null}
      {done ? (
        <>
          <p>{SYNC_TEXTS.received}</p>
          <button type="button" className="btn primary" onClick={close}>
            {SYNC_TEXTS.toSongs}
          </button>
        </>
      ) : null}
      {busy ? <p role="status">{status || SYNC_TEXTS.loading}</p> : null}
      {error ? <p role="alert">{error}</p> : null}
    </Modal>
  );
}
