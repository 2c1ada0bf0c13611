// The settings console: every setting of the program in six panes. Loaded
// on demand by the application shell.
import { type ReactNode, useId, useState } from 'react';
import { type TextKey, useI18n } from '../i18n';
import type { PresetDestination, RepertoireDocument } from '../model/types';
import type { MidiService } from '../midi/service';
import type { DirectTransport } from '../midi/transport';
import type { KestrinTarget } from '../services/records/kestrin';
import type { ParsedBackup, SectionSelection } from '../persistence/backup';
import type { CompanionAudioState } from '../services/companion';
import type { OutputDeviceInfo } from '../services/records/audio';
import type { MidiPortStatus } from '../services/records/midi';
import type { Shortcuts } from '../shortcuts/shortcuts';
import { Modal } from '../ui/Modal';
import { ApplicationPane } from './ApplicationPane';
import type { AudioSettings } from './audioSettings';
import { BackupFileBlock } from './BackupFileBlock';
import { DataPane } from './DataPane';
import { type DataCloudHome, type DataCloudOptions, useDataCloud } from '../sync/useDataCloud';
import { useConfirmation } from '../confirm';
import { DevicesPane } from './DevicesPane';
import type { QuorrelSectionProps } from './companion/QuorrelSection';
import { KeyboardPane } from './KeyboardPane';
import { PedalsPane, type PedalsPaneProps } from './PedalsPane';
import { SoundPane } from './sound/SoundPane';
import type { UiScale } from './uiScale';

export const SETTINGS_PANES = ['midi', 'pedals', 'keyboard', 'audio', 'system', 'data'] as const;
export type SettingsPaneId = (typeof SETTINGS_PANES)[number];

const PANE_LABELS: Record<SettingsPaneId, TextKey> = {
  midi: 'paneDevices',
  pedals: 'panePedals',
  keyboard: 'keyboardShortcuts',
  audio: 'paneSound',
  system: 'paneApplication',
  data: 'dataSec',
};

export interface SettingsProps {
  project: RepertoireDocument;
  /** The MIDI output ports with their state; any connected one counts for the status readout. */
  midiStatuses: readonly MidiPortStatus[];
  audioSettings: AudioSettings;
  onAudioSettingsChange: (settings: AudioSettings) => void;
  engineError: string;
  engineBusy: boolean;
  onReconnectAudio: () => void;
  companion: CompanionAudioState | null;
  onOpenCompanion: () => void;
  listOutputs: (skipAsio: boolean) => Promise<OutputDeviceInfo[]>;
  uiScale: UiScale;
  onUiScaleChange: (size: UiScale) => void;
  shortcuts: Shortcuts;
  onShortcutsChange: (shortcuts: Shortcuts) => boolean;
  onExportBackup: (selection: SectionSelection) => Promise<string | null>;
  onPickImport: () => Promise<ParsedBackup | null>;
  onApplyImport: (parsed: ParsedBackup, selection: SectionSelection) => void | Promise<void>;
  onClose: () => void;
  /** The Devices pane: the MIDI service, the sender of its test, and where device edits go. */
  desktop?: boolean;
  midi?: MidiService;
  presetTransport?: Pick<DirectTransport, 'sendProgram'>;
  onDestinationsChange?: (next: PresetDestination[]) => void;
  /** The companion host's targets while it is in use; null while it is not. */
  companionTargets?: readonly KestrinTarget[] | null;
  /** The Quorrel section of the Devices pane. */
  quorrel?: QuorrelSectionProps;
  /** The Data pane's library folder and what the cloud panel changes. */
  data?: DataBinding;
  /** The MIDI controllers the Pedals pane edits. */
  controllers?: PedalsPaneProps['controllers'];
}

export interface DataBinding {
  folder: string;
  chooseFolder: () => Promise<string | null>;
  clearFolder: () => void;
  applyRepertoire: (document: RepertoireDocument) => RepertoireDocument;
  libraryChanged: () => void;
  /** Tests point the cloud panel at the fake service. */
  cloudBase?: string;
  files?: DataCloudOptions['files'];
  /** The program's cloud pieces, which outlive the console; without it, each opening makes its own. */
  cloudHome?: DataCloudHome;
}

function BoundDataPane({ data, project, desktop, backup }: { data: DataBinding; project: RepertoireDocument; desktop: boolean; backup: ReactNode }) {
  const { t, lang } = useI18n();
  const confirm = useConfirmation();
  const cloud = useDataCloud({
    project,
    folder: data.folder,
    confirm,
    applyRepertoire: data.applyRepertoire,
    chooseFolder: data.chooseFolder,
    libraryChanged: data.libraryChanged,
    english: lang === 'en',
    base: data.cloudBase,
    files: data.files,
  }, data.cloudHome);
  return (
    <DataPane
      title={t('dataSec')}
      desktop={desktop}
      folder={data.folder}
      onChooseFolder={data.chooseFolder}
      onClearFolder={data.clearFolder}
      cloud={cloud}
      backup={backup}
    />
  );
}

/** A pane whose content another part of the program provides. */
function PaneHeading({ label }: { label: TextKey }) {
  const { t } = useI18n();
  const id = useId();
  return (
    <section className="settings-pane" aria-labelledby={id}>
      <header className="settings-pane-header">
        <h3 id={id}>{t(label)}</h3>
      </header>
    </section>
  );
}

function RackScrews() {
  return (
    <>
      {['top-left', 'top-right', 'bottom-left', 'bottom-right'].map((corner) => (
        <span key={corner} className={`rack-screw ${corner}`} aria-hidden="true" />
      ))}
    </>
  );
}

export default function Settings(props: SettingsProps) {
  const { t } = useI18n();
  const titleId = useId();
  const [pane, setPane] = useState<SettingsPaneId>('midi');
  const midiConnected = props.midiStatuses.some((s) => s.connected);

  const content: Record<Exclude<SettingsPaneId, 'keyboard' | 'pedals'>, ReactNode> = {
    midi:
      props.midi && props.presetTransport && props.onDestinationsChange ? (
        <DevicesPane
          desktop={props.desktop ?? false}
          destinations={props.project.presetDestinations}
          onDestinationsChange={props.onDestinationsChange}
          statuses={props.midiStatuses}
          midi={props.midi}
          transport={props.presetTransport}
          companionInUse={props.companionTargets != null}
          targets={(props.companionTargets ?? []).filter((target) => target.ready)}
          hostTargets={props.companionTargets ?? []}
          quorrel={props.quorrel}
          muteInactive={props.audioSettings.muteInactivePresetDestinations}
          onMuteInactiveChange={(on) => props.onAudioSettingsChange({ ...props.audioSettings, muteInactivePresetDestinations: on })}
        />
      ) : (
        <PaneHeading label="paneDevices" />
      ),
    audio: (
      <SoundPane
        settings={props.audioSettings}
        onChange={props.onAudioSettingsChange}
        engineError={props.engineError}
        busy={props.engineBusy}
        onReconnect={props.onReconnectAudio}
        companion={props.companion}
        onOpenCompanion={props.onOpenCompanion}
        listOutputs={props.listOutputs}
      />
    ),
    system: <ApplicationPane uiScale={props.uiScale} onUiScaleChange={props.onUiScaleChange} />,
    data: props.data ? (
      <BoundDataPane
        data={props.data}
        project={props.project}
        desktop={props.desktop ?? false}
        backup={
          <BackupFileBlock project={props.project} onExport={props.onExportBackup} onPickImport={props.onPickImport} onApplyImport={props.onApplyImport} />
        }
      />
    ) : (
      <section className="settings-pane data-pane" aria-label={t('dataSec')}>
        <header className="settings-pane-header">
          <h3>{t('dataSec')}</h3>
        </header>
        <BackupFileBlock
          project={props.project}
          onExport={props.onExportBackup}
          onPickImport={props.onPickImport}
          onApplyImport={props.onApplyImport}
        />
      </section>
    ),
  };

  return (
    <Modal className="settings-console" labelledBy={titleId} onOutsidePress={props.onClose}>
      <RackScrews />
      <header className="settings-header">
        <h2 id={titleId}>{t('settings')}</h2>
        <button type="button" className="btn primary" onClick={props.onClose}>
          {t('done')}
        </button>
      </header>
      <div className="settings-body">
        <nav className="settings-nav" aria-label={t('settingsSections')}>
          <ul>
            {SETTINGS_PANES.map((id) => (
              <li key={id}>
                <button
                  type="button"
                  className={id === pane ? 'settings-nav-item active' : 'settings-nav-item'}
                  aria-current={id === pane ? 'page' : undefined}
                  onClick={() => setPane(id)}
                >
                  {t(PANE_LABELS[id])}
                </button>
              </li>
            ))}
          </ul>
          <div className="settings-status">
            <span className="settings-status-title">{t('settingsStatus')}</span>
            <span className={midiConnected ? 'settings-status-value on' : 'settings-status-value'}>
              {midiConnected ? t('midiConnected') : t('midiNoConnections')}
            </span>
          </div>
        </nav>
        <div className="settings-panes">
          {SETTINGS_PANES.map((id) =>
            id === 'keyboard' ? (
              // Mounted only while shown, so leaving the pane ends a recording.
              pane === 'keyboard' ? (
                <div key={id} className="settings-pane-slot">
                  <KeyboardPane shortcuts={props.shortcuts} onChange={props.onShortcutsChange} />
                </div>
              ) : null
            ) : id === 'pedals' ? (
              // Mounted only while shown: the port list loads on opening and leaving ends learning.
              pane === 'pedals' ? (
                <div key={id} className="settings-pane-slot">
                  {props.controllers ? <PedalsPane controllers={props.controllers} project={props.project} /> : <PaneHeading label="panePedals" />}
                </div>
              ) : null
            ) : (
              <div key={id} className="settings-pane-slot" hidden={pane !== id}>
                {content[id]}
              </div>
            ),
          )}
        </div>
      </div>
    </Modal>
  );
}
