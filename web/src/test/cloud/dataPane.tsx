/// <reference types="node" />
// The settings console opened on its Data pane, its cloud panel pointed at
// the fake service and its library files at the real disk through the file
// double. Tests that use it mock '../cloud/files' with the double.
import { statSync } from 'node:fs';
import { fireEvent, render, screen, within } from '@testing-library/react';
import { vi } from 'vitest';
import type { FakeCloud } from '../../../../tests/fakes/cloud_service/fake_cloud.mjs';
import { ConfirmationProvider } from '../../confirm';
import { I18nProvider } from '../../i18n';
import { emptyRepertoire, type RepertoireDocument } from '../../model/types';
import { defaultAudioSettings } from '../../settings/audioSettings';
import Settings, { type DataBinding } from '../../settings/Settings';
import { DEFAULT_SHORTCUTS } from '../../shortcuts/shortcuts';
import type { DataCloudHome } from '../../sync/useDataCloud';
import { downloadAudio } from './filesDouble';

export const isFile = async (path: string) => {
  try {
    return statSync(path).isFile();
  } catch {
    return false;
  }
};

/** `cloudHome`: the program's cloud pieces, shared by every console mounted with it. */
export function mountDataPane(fake: FakeCloud, doc: RepertoireDocument, folder = '', download: typeof downloadAudio = downloadAudio, cloudHome?: DataCloudHome) {
  const applied: RepertoireDocument[] = [];
  const data: DataBinding = {
    folder,
    chooseFolder: vi.fn(async () => null),
    clearFolder: vi.fn(),
    applyRepertoire: (d) => (applied.push(d), d),
    libraryChanged: vi.fn(),
    cloudBase: fake.base,
    files: { pathExists: isFile, download },
    cloudHome,
  };
  const onClose = vi.fn();
  const view = render(
    <I18nProvider>
      <ConfirmationProvider>
        <Settings
          project={doc}
          midiStatuses={[]}
          audioSettings={defaultAudioSettings(emptyRepertoire())}
          onAudioSettingsChange={vi.fn()}
          engineError=""
          engineBusy={false}
          onReconnectAudio={vi.fn()}
          companion={null}
          onOpenCompanion={vi.fn()}
          listOutputs={vi.fn(async () => [])}
          uiScale="standard"
          onUiScaleChange={vi.fn()}
          shortcuts={{ ...DEFAULT_SHORTCUTS }}
          onShortcutsChange={vi.fn(() => true)}
          onExportBackup={vi.fn(async () => null)}
          onPickImport={vi.fn(async () => null)}
          onApplyImport={vi.fn()}
          onClose={onClose}
          desktop
          data={data}
        />
      </ConfirmationProvider>
    </I18nProvider>,
  );
  fireEvent.click(within(screen.getByLabelText('Разделы настроек')).getByRole('button', { name: 'Данные' }));
  return { data, applied, view, pane: within(screen.getByRole('region', { name: 'Облачная синхронизация' })) };
}
