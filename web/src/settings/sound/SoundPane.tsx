import { useEffect, useId, useState } from 'react';
import { useI18n } from '../../i18n';
import type { CompanionAudioState } from '../../services/companion';
import type { OutputDeviceInfo } from '../../services/records/audio';
import { ConnectionNotice } from '../../ui/ConnectionNotice';
import { type AudioSettings, MAX_OUTPUTS } from '../audioSettings';
import { OutputCard } from './OutputCard';
import { addOutput, outputTargets, removeOutput, replaceOutput } from './soundChoices';

export interface SoundPaneProps {
  settings: AudioSettings;
  onChange: (settings: AudioSettings) => void;
  engineError: string;
  busy: boolean;
  onReconnect: () => void;
  companion: CompanionAudioState | null;
  onOpenCompanion: () => void;
  /** The output devices; `skipAsio` while the sound goes through the companion host. */
  listOutputs: (skipAsio: boolean) => Promise<OutputDeviceInfo[]>;
}

function CompanionAudio({ companion, onOpen }: { companion: CompanionAudioState | null; onOpen: () => void }) {
  const { t } = useI18n();
  if (companion?.audioBridgeActive) return <p className="sound-companion-state">{t('quorrelAudioActive')}</p>;
  if (companion?.audioReady) return <p className="sound-companion-state">{t('quorrelAudioReady')}</p>;
  return (
    <p className="sound-companion-state">
      {t('quorrelAudioSetup')}
      <button type="button" className="btn" onClick={onOpen}>
        {t('kestrinOpen')}
      </button>
    </p>
  );
}

/** The musician's outputs: which device and channels each one plays on. */
export function SoundPane({ settings, onChange, engineError, busy, onReconnect, companion, onOpenCompanion, listOutputs }: SoundPaneProps) {
  const { t } = useI18n();
  const headingId = useId();
  const stemOutputId = useId();
  const [devices, setDevices] = useState<OutputDeviceInfo[]>([]);
  const direct = settings.outputMode === 'direct';

  useEffect(() => {
    let current = true;
    listOutputs(settings.outputMode === 'quorrel').then(
      (list) => current && setDevices(Array.isArray(list) ? list : []),
      () => current && setDevices([]),
    );
    return () => {
      current = false;
    };
  }, [settings.outputMode, listOutputs]);

  return (
    <section className="settings-pane sound-pane" aria-labelledby={headingId}>
      <header className="settings-pane-header">
        <h3 id={headingId}>{t('soundHeading')}</h3>
        <span className="settings-pane-hint">
          {t('outputsCount')}
          {settings.outputs.length}
        </span>
        {direct ? (
          <button
            type="button"
            className="btn"
            disabled={settings.outputs.length >= MAX_OUTPUTS}
            onClick={() => onChange(addOutput(settings, devices, Date.now(), t('audioOutput')))}
          >
            {t('addOutput')}
          </button>
        ) : null}
      </header>
      {direct ? (
        <>
          <h4>{t('configuredOutputs')}</h4>
          <ul className="audio-outputs">
            {settings.outputs.map((output) => (
              <OutputCard
                key={output.id}
                output={output}
                devices={devices}
                removable={settings.outputs.length > 1}
                onChange={(next) => onChange(replaceOutput(settings, next))}
                onRemove={() => onChange(removeOutput(settings, output.id))}
              />
            ))}
          </ul>
          <div className="audio-output-field sound-default-output">
            <label htmlFor={stemOutputId}>{t('defaultTrackOutput')}</label>
            <select
              id={stemOutputId}
              value={settings.defaultStemOutputId}
              onChange={(e) => onChange({ ...settings, defaultStemOutputId: e.target.value })}
            >
              {outputTargets(settings, t('allOutputs')).map((o) => (
                <option key={o.id} value={o.id}>
                  {o.label}
                </option>
              ))}
            </select>
          </div>
        </>
      ) : (
        <CompanionAudio companion={companion} onOpen={onOpenCompanion} />
      )}
      <footer className="sound-connection">
        {engineError ? (
          <ConnectionNotice className="sound-connection-error" message={engineError} reconnecting={busy} onReconnect={onReconnect} />
        ) : (
          <button type="button" className="btn" disabled={busy} onClick={onReconnect}>
            {busy ? t('reconnecting') : t('reconnectAudio')}
          </button>
        )}
      </footer>
    </section>
  );
}
