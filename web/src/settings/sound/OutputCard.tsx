import { useId } from 'react';
import { useI18n } from '../../i18n';
import type { OutputDeviceInfo } from '../../services/records/audio';
import { Icon } from '../../ui/Icon';
import type { AudioOutput, ChannelMode } from '../audioSettings';
import { channelChoices, chooseDevice, chooseMode, deviceChannels, deviceLabel } from './soundChoices';

export interface OutputCardProps {
  output: AudioOutput;
  devices: readonly OutputDeviceInfo[];
  removable: boolean;
  onChange: (output: AudioOutput) => void;
  onRemove: () => void;
}

const sameChannels = (a: readonly number[], b: readonly number[]) => a[0] === b[0] && a[1] === b[1];

/** One configured output: its name, device, mode and channels. */
export function OutputCard({ output, devices, removable, onChange, onRemove }: OutputCardProps) {
  const { t } = useI18n();
  const id = useId();
  const channelCount = deviceChannels(devices, output.device);
  const choices = channelChoices(output.mode, channelCount);
  const chosen = choices.findIndex((c) => sameChannels(c.channels, output.channels));
  const listed = output.device === '' || devices.some((d) => d.id === output.device);
  // What is stored stays visible even when the device or its channels are gone now.
  const storedLabel =
    output.mode === 'mono' ? String(output.channels[0] + 1) : `${output.channels[0] + 1}–${output.channels[1] + 1}`;

  return (
    <li className="audio-output-card">
      <div className="audio-output-field audio-output-name">
        <label htmlFor={`${id}-name`}>{t('outputName')}</label>
        <input id={`${id}-name`} type="text" value={output.name} onChange={(e) => onChange({ ...output, name: e.target.value })} />
      </div>
      <div className="audio-output-field">
        <label htmlFor={`${id}-device`}>{t('audioDevice')}</label>
        <select id={`${id}-device`} value={output.device} onChange={(e) => onChange(chooseDevice(output, e.target.value, devices))}>
          <option value="">— {t('systemDefault')} —</option>
          {devices.map((d) => (
            <option key={d.id} value={d.id}>
              {deviceLabel(d, devices)}
            </option>
          ))}
          {listed ? null : <option value={output.device}>{output.device}</option>}
        </select>
      </div>
      <div className="audio-output-field">
        <label htmlFor={`${id}-mode`}>{t('outputMode')}</label>
        <select
          id={`${id}-mode`}
          value={output.mode}
          onChange={(e) => onChange(chooseMode(output, e.target.value as ChannelMode, devices))}
        >
          <option value="stereo" disabled={channelCount < 2}>
            {t('stereoOutput')}
          </option>
          <option value="mono">{t('monoOutput')}</option>
        </select>
      </div>
      <div className="audio-output-field">
        <label htmlFor={`${id}-channels`}>{output.mode === 'mono' ? t('audioChannel') : t('channelPair')}</label>
        <select
          id={`${id}-channels`}
          value={chosen >= 0 ? String(chosen) : 'stored'}
          onChange={(e) => {
            const choice = choices[Number(e.target.value)];
            if (choice) onChange({ ...output, channels: choice.channels });
          }}
        >
          {choices.map((c, i) => (
            <option key={c.label} value={String(i)}>
              {c.label}
            </option>
          ))}
          {chosen >= 0 ? null : <option value="stored">{storedLabel}</option>}
        </select>
      </div>
      <button
        type="button"
        className="btn audio-output-remove"
        title={t('removeOutput')}
        aria-label={`${t('removeOutput')} — ${output.name}`}
        disabled={!removable}
        onClick={onRemove}
      >
        <Icon name="delete" />
      </button>
    </li>
  );
}
