import type { ReactNode } from 'react';
import { useI18n } from '../i18n';
import type { PresetControlMode, RepertoireDocument, Track } from '../model/types';
import { HelpHint } from '../ui/HelpHint';

export interface SoundControlPanelProps {
  project: RepertoireDocument;
  track: Track;
  locked: boolean;
  onPatch: (fields: Partial<Track>) => void;
  /** The MIDI cue editor, shown in MIDI-script mode. */
  cueEditor: ReactNode;
}

const MODE_CLASS: Record<PresetControlMode, string> = { automatic: 'automatic', 'midi-script': 'script', pedalboard: 'manual' };

export function SoundControlPanel({ project, track, locked, onPatch, cueEditor }: SoundControlPanelProps) {
  const { t } = useI18n();
  const mode = track.presetControlMode ?? 'automatic';
  const banks = project.pedalboardBanks ?? [];
  const choose = (next: PresetControlMode) => {
    const fields: Partial<Track> = { presetControlMode: next };
    // A pedalboard song starts on a bank; the first one unless one was chosen before.
    if (next === 'pedalboard' && track.pedalboardStartBankId === undefined && banks[0]) fields.pedalboardStartBankId = banks[0].id;
    onPatch(fields);
  };
  const hint = mode === 'midi-script' ? t('presetControlMidiScript') : mode === 'automatic' ? t('presetControlAutomatic') : null;
  const button = (value: PresetControlMode, label: string) => (
    <button type="button" className={mode === value ? 'on' : ''} aria-pressed={mode === value} onClick={() => choose(value)}>
      {label}
    </button>
  );
  return (
    <fieldset className={`track-preset-mode ${MODE_CLASS[mode]}`} disabled={locked}>
      <div className="preset-mode-head">
        <span className="label">{t('presetControl')}</span>
        {hint ? <HelpHint title={t('presetControl')}>{hint}</HelpHint> : null}
        <div className="preset-mode-buttons" role="group" aria-label={t('presetControl')}>
          {button('automatic', t('modeAutoShort'))}
          {button('midi-script', t('modeMidiScriptShort'))}
          {button('pedalboard', t('modeManualShort'))}
        </div>
      </div>
      {mode === 'pedalboard' && project.pedalboardMode !== 'classic' && banks.length > 0 ? (
        <label className="start-bank">
          {t('startBank')}
          <select value={track.pedalboardStartBankId ?? banks[0].id} onChange={(event) => onPatch({ pedalboardStartBankId: event.target.value })}>
            {banks.map((bank, i) => (
              <option key={bank.id} value={bank.id}>
                {i + 1}. {bank.name}
              </option>
            ))}
          </select>
        </label>
      ) : null}
      {mode === 'midi-script' ? <div className="cue-editor-slot" inert={locked}>{cueEditor}</div> : null}
    </fieldset>
  );
}
