// The group panel: the one place to open a group, join one, see who is in
// it and get ready. All it does goes through the group session; its own
// state is the device name, the code field, the join link and the latency.
import { createElement, useEffect, useId, useRef, useState, useSyncExternalStore } from 'react';
import { GROUP_STATUS_FRAGMENT, GROUP_STATUS_PREFIXES } from '../i18n/groupTexts';
import type { Lang } from '../i18n/lang';
import { isShareToken } from '../cloud/client';
import { STORAGE_KEYS, writeText } from '../services/storage';
import { Modal } from '../ui/Modal';
import type { GroupParticipant } from './channel';
import {
  cleanDeviceName,
  clampLatency,
  deviceKind,
  formatRoomCode,
  joinLink,
  storeDeviceName,
  storedDeviceName,
} from './groupSettings';
import './groupPanel.css';
import { PANEL_TEXTS, type PanelText } from './panelTexts';
import { QrCode } from './QrCode';
import { readyTargetOf } from './queuePlan';
import type { ChannelChoice, GroupSession } from './sessionClient';
import { type ShareDialogProps, registeredShareDialog } from './shareDialogSlot';

export interface LatencySettings {
  read: () => number;
  save: (value: unknown) => number;
}

export interface GroupPanelProps {
  session: GroupSession;
  triggerLabel?: string;
  lang: Lang;
  className?: string;
  onReady?: () => void;
  canReady?: boolean;
  onContinue?: () => void;
  /** Digits of a group code to join (six) or to prefill (fewer). */
  invitationCode?: string;
  joinLinkBase: string;
  /** The desktop program's latency correction; absent on a web page. */
  latency?: LatencySettings;
  /** A shared repertoire's token from the page address; null when the address has none. */
  shareParam?: string | null;
  /** Called when the dialog that received the address's share closes. */
  onShareParamDone?: () => void;
}

/** Codes this session already joined by invitation, shared by every panel on the page. */
const autoJoined = new WeakMap<GroupSession, Set<string>>();
/** Sessions whose page address share was already opened. */
const shareHandled = new WeakSet<GroupSession>();

function isStatusText(text: string): boolean {
  return GROUP_STATUS_PREFIXES.some((p) => text.startsWith(p)) || text.includes(GROUP_STATUS_FRAGMENT);
}

/** Leaves any other room, then joins the invited one over the internet. */
function joinInvited(session: GroupSession, digits: string, device: string): Promise<boolean> {
  if (session.status !== 'disconnected') session.leave();
  return session.join(digits, device, null, 'internet');
}

function defaultName(t: (key: PanelText) => string): string {
  const kind = deviceKind(typeof navigator === 'undefined' ? undefined : navigator);
  return t(kind);
}

export function GroupPanel(props: GroupPanelProps) {
  const { session, lang, canReady = true } = props;
  const t = (key: PanelText) => PANEL_TEXTS[lang][key];
  useSyncExternalStore(
    (listener) => session.subscribe(listener),
    () => session.version,
  );
  const titleId = useId();
  const nameInput = useRef<HTMLInputElement>(null);
  const [open, setOpen] = useState(false);
  const [name, setName] = useState(() => storedDeviceName() ?? defaultName(t));
  const [editingName, setEditingName] = useState(false);
  const [choice, setChoice] = useState<ChannelChoice>('auto');
  const [joinOpen, setJoinOpen] = useState(false);
  const [code, setCode] = useState('');
  const [address, setAddress] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const [addingInternet, setAddingInternet] = useState(false);
  // The room this panel is opening or joining, until the attempt settles.
  const [starting, setStarting] = useState<'create' | 'join' | null>(null);
  const [latency, setLatency] = useState(() => String(props.latency?.read() ?? 0));
  const [invitation, setInvitation] = useState<string | null>(null);
  const [share, setShare] = useState<{ mode: 'send' | 'receive'; token: string | null; fromAddress: boolean } | null>(() =>
    props.shareParam != null && !shareHandled.has(session)
      ? { mode: 'receive', token: session.master ? null : props.shareParam, fromAddress: true }
      : null,
  );

  const status = session.status;
  const connected = status === 'connected';
  const master = session.master;

  // A refused name opens its field with the focus in it.
  const [focusName, setFocusName] = useState(false);

  const takeName = (): string | null => {
    const clean = cleanDeviceName(name);
    if (clean === '') {
      setError(t('nameRequired'));
      if (editingName) nameInput.current?.focus();
      setEditingName(true);
      setFocusName(true);
      return null;
    }
    storeDeviceName(clean);
    setName(clean);
    return clean;
  };

  // Joining by invitation: the page's group parameter or the invitation input.
  const invited = (props.invitationCode ?? '').replace(/\D/g, '').slice(0, 6);
  const joinByInvitation = (digits: string) => {
    const device = cleanDeviceName(storedDeviceName() ?? name) || defaultName(t);
    joinInvited(session, digits, device).then((ok) => {
      if (!ok) setError(t('autoJoinFailed'));
    });
  };
  const [seenInvitation, setSeenInvitation] = useState('');
  if (invited !== seenInvitation) {
    setSeenInvitation(invited);
    if (invited !== '') setCode(invited);
    if (invited.length === 6 && !autoJoined.get(session)?.has(invited)) {
      setOpen(true);
      setInvitation(invited);
    }
  }
  useEffect(() => {
    if (invitation === null) return;
    let joined = autoJoined.get(session);
    if (!joined) autoJoined.set(session, (joined = new Set()));
    if (joined.has(invitation)) return;
    joined.add(invitation);
    if (session.status === 'connected' && session.code === invitation) return;
    joinByInvitation(invitation);
    // Each code is joined once, whatever else changes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [invitation, session]);

  // The page's share parameter opens the receiving dialog once; a master gets
  // no token. Only a token of the share form is remembered: the address is
  // anyone's to write.
  useEffect(() => {
    if (!share?.fromAddress) return;
    shareHandled.add(session);
    if (isShareToken(share.token)) writeText(STORAGE_KEYS.receivedShare, share.token);
  }, [share, session]);

  const closeShare = () => {
    if (share?.fromAddress) props.onShareParamDone?.();
    setShare(null);
  };

  const run = async (action: () => Promise<boolean>) => {
    setError(null);
    if (!(await action())) setError(t('actionFailed'));
  };
  const start = (kind: 'create' | 'join', action: () => Promise<boolean>) => {
    setStarting(kind);
    void run(action).finally(() => setStarting(null));
  };

  const create = () => {
    const device = takeName();
    if (device) start('create', () => session.create(device, session.localAvailable ? choice : 'internet'));
  };
  const join = () => {
    const device = takeName();
    if (device) start('join', () => session.join(code, device, choice === 'wifi' ? address : null, session.localAvailable ? choice : 'internet'));
  };

  const openShare = () => {
    if (master) {
      setShare({ mode: 'send', token: null, fromAddress: false });
      return;
    }
    const token = session.shareToken;
    if (isShareToken(token)) writeText(STORAGE_KEYS.receivedShare, token);
    setShare({ mode: 'receive', token, fromAddress: false });
  };

  const copyLink = async () => {
    try {
      await navigator.clipboard.writeText(joinLink(props.joinLinkBase, session.code));
      setCopied(true);
    } catch {
      setError(t('copyFailed'));
    }
  };

  const ready = () => {
    props.onReady?.();
    const transport = session.transport;
    const target = transport ? readyTargetOf(transport) : null;
    // Auto-advance queues report readiness from the Perform view once prepared.
    if (target?.queuePrepared !== true) session.setReady(true, target);
    setOpen(false);
  };

  const problem = error ?? session.problem;
  const participants = session.participants;
  const masterEntry = participants.find((p) => p.master);

  const stateText = (p: GroupParticipant) =>
    p.master ? t('stateMaster') : p.connected === false ? t('stateLost') : p.ready ? t('stateReady') : t('stateNotReady');
  const connectionText = (p: GroupParticipant) =>
    p.connection === 'both' ? t('connBoth') : p.connection === 'server' ? t('connServer') : t('connLocal');

  const codeField = (
    <label className="group-field">
      <span>{t('groupCode')}</span>
      <input
        inputMode="numeric"
        autoComplete="off"
        placeholder={t('codePlaceholder')}
        value={formatRoomCode(code)}
        onChange={(e) => setCode(e.target.value.replace(/\D/g, '').slice(0, 6))}
      />
    </label>
  );

  let body;
  if (!connected && invitation !== null) {
    body = (
      <div className="group-view">
        <p className="group-lead">{status === 'connecting' ? t('invitationConnecting') : t('invitationFailed')}</p>
        <p>
          {t('group')} <strong className="group-code">{formatRoomCode(invitation)}</strong>
        </p>
        {status !== 'connecting' && (
          <button type="button" className="btn primary" onClick={() => {
              setError(null);
              joinByInvitation(invitation);
            }}>
            {t('retry')}
          </button>
        )}
      </div>
    );
  } else if (connected) {
    const channels = session.channels;
    body = (
      <div className="group-view">
        <p className="group-lead">{master ? t('created') : t('connected')}</p>
        {!master && <p>{masterEntry ? t('masterIs') + masterEntry.name : t('waitingMaster')}</p>}
        {(master || session.shareToken) && (
          <button type="button" className="btn" onClick={openShare}>
            {master ? t('shareRepertoire') : t('receiveRepertoire')}
          </button>
        )}
        {!master &&
          (canReady && !session.ready ? (
            <button type="button" className="btn primary" onClick={ready}>
              {t('readyToStart')}
            </button>
          ) : (
            <button
              type="button"
              className="btn primary"
              onClick={() => {
                setOpen(false);
                props.onContinue?.();
              }}
            >
              {session.ready && canReady ? t('toSong') : t('chooseSong')}
            </button>
          ))}
        {master ? (
          <p>
            {t('groupCode')} <strong className="group-code">{formatRoomCode(session.code)}</strong>
          </p>
        ) : (
          <details>
            <summary>{t('groupCode')}</summary>
            <strong className="group-code">{formatRoomCode(session.code)}</strong>
          </details>
        )}
        {master && session.localAddresses.length > 0 && (
          <details>
            <summary>{t('lanAddresses')}</summary>
            <ul>
              {session.localAddresses.map((a) => (
                <li key={a}>{a}</li>
              ))}
            </ul>
          </details>
        )}
        {master && channels.server && (
          <div className="group-join-link">
            <QrCode
              text={joinLink(props.joinLinkBase, session.code)}
              size={116}
              margin={1}
              background="#eee9df"
              foreground="#121416"
              title={t('joinTitle')}
            />
            <span>{t('connectPhone')}</span>
            <button type="button" className="btn" onClick={() => void copyLink()}>
              {copied ? t('linkCopied') : t('copyLink')}
            </button>
          </div>
        )}
        {master && <p className="group-role">{t('masterRole')}</p>}
        <p className="group-channels">
          {[channels.local && t('channelLan'), channels.server && t('channelInternet')].filter(Boolean).join(' · ')}
        </p>
        <ul className="group-members" aria-label={t('members')}>
          {participants.map((p) => (
            <li key={p.id}>
              <span>{p.name}</span> <span>{stateText(p)}</span> — <span>{connectionText(p)}</span>
            </li>
          ))}
        </ul>
        {master && session.localAvailable && !channels.local && (
          <button type="button" className="btn" onClick={() => void run(() => session.create(cleanDeviceName(name) || defaultName(t), 'wifi'))}>
            {t('addLan')}
          </button>
        )}
        {master && !channels.server && (
          <button
            type="button"
            className="btn"
            disabled={addingInternet}
            onClick={() => {
              setAddingInternet(true);
              void run(() => session.create(cleanDeviceName(name) || defaultName(t), 'internet')).finally(() => setAddingInternet(false));
            }}
          >
            {addingInternet ? t('addingInternet') : t('addInternet')}
          </button>
        )}
        <button type="button" className="btn danger" onClick={() => session.leave()}>
          {t('leave')}
        </button>
      </div>
    );
  } else if (status === 'connecting') {
    body = (
      <div className="group-view">
        <p>
          {t('group')} <strong className="group-code">{formatRoomCode(session.code || code)}</strong>
        </p>
        <p>{(starting ?? (master ? 'create' : 'join')) === 'create' ? t('leader') : t('member')}</p>
        {starting && (
          <button type="button" className="btn primary" disabled>
            {starting === 'create' ? t('creating') : t('connecting')}
          </button>
        )}
        <button type="button" className="btn" onClick={() => session.leave()}>
          {t('cancelConnecting')}
        </button>
      </div>
    );
  } else {
    body = (
      <div className="group-view">
        {editingName ? (
          <label className="group-field">
            <span>{t('deviceName')}</span>
            <input ref={nameInput} autoFocus={focusName} maxLength={32} placeholder={t('deviceNamePlaceholder')} value={name} onChange={(e) => setName(e.target.value)} />
          </label>
        ) : (
          <p className="group-device">
            <span>{name}</span>{' '}
            <button type="button" className="btn" onClick={() => setEditingName(true)}>
              {t('rename')}
            </button>
          </p>
        )}
        {session.localAvailable && (
          <details>
            <summary>{t('channelChoice')}</summary>
            <div role="radiogroup" aria-label={t('channelChoice')}>
              {(
                [
                  ['auto', t('channelAuto')],
                  ['wifi', t('channelLan')],
                  ['internet', t('channelInternet')],
                ] as const
              ).map(([value, label]) => (
                <label key={value}>
                  <input type="radio" name={`${titleId}-channel`} checked={choice === value} onChange={() => setChoice(value)} />
                  {label}
                </label>
              ))}
            </div>
          </details>
        )}
        <button type="button" className="btn primary" disabled={starting !== null} onClick={create}>
          {starting === 'create' ? t('creating') : t('create')}
        </button>
        <button type="button" className="btn" aria-expanded={joinOpen} onClick={() => setJoinOpen((v) => !v)}>
          {t('join')}
        </button>
        {joinOpen && (
          <div className="group-join">
            {codeField}
            {session.localAvailable && choice === 'wifi' && (
              <details>
                <summary>{t('byAddress')}</summary>
                <label className="group-field">
                  <span>{t('masterAddress')}</span>
                  <input placeholder={t('addressPlaceholder')} value={address} onChange={(e) => setAddress(e.target.value)} />
                </label>
              </details>
            )}
            <button type="button" className="btn primary" disabled={code.length !== 6 || starting !== null} onClick={join}>
              {starting === 'join' ? t('connecting') : t('connect')}
            </button>
          </div>
        )}
      </div>
    );
  }

  return (
    <>
      <button type="button" className={['btn', 'group-trigger', props.className].filter(Boolean).join(' ')} onClick={() => setOpen(true)}>
        {props.triggerLabel ?? t('trigger')}
        {connected && <span className="group-dot" role="img" aria-label={t('connectedDot')} title={t('connectedDot')} />}
      </button>
      {open && !share && (
        <Modal className="group-panel" labelledBy={titleId} onOutsidePress={() => setOpen(false)} onEscape={() => setOpen(false)}>
          <header className="group-panel-head">
            <h2 id={titleId}>{t('group')}</h2>
            <details className="group-help">
              <summary>{t('about')}</summary>
              <p>{t('aboutCreate')}</p>
              <p>{t('aboutJoin')}</p>
            </details>
            <button type="button" className="btn" onClick={() => setOpen(false)}>
              {t('close')}
            </button>
          </header>
          {body}
          {problem && (
            <p className="group-problem" role={isStatusText(problem) ? 'status' : 'alert'}>
              {problem}
            </p>
          )}
          {props.latency && (
            <details className="group-latency">
              <summary>{t('soundSync')}</summary>
              <label className="group-field">
                <span>{t('latency')}</span>
                <input
                  type="number"
                  min={-500}
                  max={2000}
                  step={1}
                  value={latency}
                  onChange={(e) => {
                    const saved = props.latency!.save(clampLatency(e.target.value));
                    // What is kept is shown; an emptied field (or a lone "-") stays as typed.
                    setLatency(e.target.value === '' ? '' : String(saved));
                  }}
                  onBlur={() => setLatency(String(props.latency!.read()))}
                />
              </label>
            </details>
          )}
        </Modal>
      )}
      {share &&
        createElement(registeredShareDialog() ?? FallbackShareDialog, {
          mode: share.mode,
          token: share.token,
          lang,
          room: connected ? { code: session.code, publishShare: (token: string) => session.publishShare(token) } : null,
          onClose: closeShare,
        })}
    </>
  );
}

/** Stands in until the sharing dialog is registered: says what would be shared and closes. */
function FallbackShareDialog({ mode, lang, onClose }: ShareDialogProps) {
  const titleId = useId();
  const t = PANEL_TEXTS[lang];
  return (
    <Modal className="group-panel" labelledBy={titleId} onOutsidePress={onClose} onEscape={onClose}>
      <h2 id={titleId}>{mode === 'send' ? t.shareRepertoire : t.receiveRepertoire}</h2>
      <button type="button" className="btn" onClick={onClose}>
        {t.close}
      </button>
    </Modal>
  );
}
