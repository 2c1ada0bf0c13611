// The Quorrel section of the Devices pane: whether presets switch through the
// companion host, how it is doing, a button that opens it, and what it asks
// the musician to know (a failed start, settings it could not save, a plug-in
// whose parameters changed). The host's executable is never chosen here: the
// program finds it by itself on this system.
import { useState } from 'react';
import { type TextKey, useI18n } from '../../i18n';
import { companionErrorText } from '../../services/companion';
import type { KestrinResponse } from '../../services/records/kestrin';

export interface QuorrelSectionProps {
  desktop: boolean;
  quorrelEnabled: boolean;
  preloadPedalboardBanks: boolean;
  outputMode: string;
  /** The host's current status, or null when there is none. */
  status: Partial<KestrinResponse> | null;
  /** The main view is starting the host. */
  launching: boolean;
  onChange: (patch: { quorrelEnabled?: boolean; preloadPedalboardBanks?: boolean; outputMode?: 'direct' }) => void;
  open: () => Promise<unknown>;
}

export function QuorrelSection(props: QuorrelSectionProps) {
  const { t } = useI18n();
  const [error, setError] = useState('');
  const [opening, setOpening] = useState(false);
  // Any new status ends the section's own start and clears its error.
  const [seen, setSeen] = useState(props.status);
  if (seen !== props.status) {
    setSeen(props.status);
    if (props.status) {
      setOpening(false);
      setError('');
    }
  }
  const launching = props.launching || opening;
  const status = props.status;
  const summary: TextKey = !props.quorrelEnabled
    ? 'qlinkNotUsed'
    : launching
      ? 'kestrinStartingShort'
      : status?.pluginsReady
        ? 'qlinkConnectedStatus'
        : status
          ? 'qlinkPluginMissing'
          : 'qlinkUnavailable';
  const statusError = props.quorrelEnabled && status?.error ? companionErrorText(status.error, t) : '';
  const launchError = error || statusError;

  const open = async () => {
    setError('');
    setOpening(true);
    try {
      await props.open();
    } catch (failure) {
      setError(companionErrorText(failure, t));
      setOpening(false);
    }
  };

  if (!props.desktop) return null;
  return (
    <section className="devices-quorrel" aria-label="Quorrel">
      <header className="devices-quorrel-head">
        <h4>Quorrel</h4>
        <span className="devices-quorrel-summary" role="status">
          {t(summary)}
        </span>
        <button type="button" className="btn" disabled={launching} onClick={() => void open()}>
          {launching ? t('kestrinStartingShort') : t('kestrinOpen')}
        </button>
      </header>
      {launchError ? (
        <div className="device-card-warning" role="alert">
          <strong>{t('kestrinLaunchError')}</strong> {launchError}
        </div>
      ) : null}
      {props.quorrelEnabled && status?.settingsSaveError ? (
        <div className="device-card-warning" role="alert">
          <strong>{t('quorrelSettingsNotSaved')}</strong> {status.settingsSaveError}
        </div>
      ) : null}
      {props.quorrelEnabled && status?.parameterRecoveryRejected ? (
        <div className="device-card-warning" role="alert">
          {t('quorrelParametersNotRestored')}
        </div>
      ) : null}
      {props.quorrelEnabled && status?.fullStatePending ? <p className="devices-quorrel-note">{t('quorrelInternalDataChanged')}</p> : null}
      <label className="devices-quorrel-option">
        <input
          type="checkbox"
          checked={props.quorrelEnabled}
          disabled={!props.desktop}
          onChange={(e) =>
            props.onChange(!e.target.checked && props.outputMode === 'quorrel' ? { quorrelEnabled: false, outputMode: 'direct' } : { quorrelEnabled: e.target.checked })
          }
        />
        {t('useQuorrel')}
      </label>
      {props.quorrelEnabled ? (
        <label className="devices-quorrel-option">
          <input type="checkbox" checked={props.preloadPedalboardBanks} onChange={(e) => props.onChange({ preloadPedalboardBanks: e.target.checked })} />
          {t('preloadPedalboardBanks')}
        </label>
      ) : null}
    </section>
  );
}
