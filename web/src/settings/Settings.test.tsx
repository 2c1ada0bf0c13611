import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { I18nProvider } from '../i18n';
import { emptyRepertoire } from '../model/types';
import type { MidiPortStatus } from '../services/records/midi';
import { DEFAULT_SHORTCUTS } from '../shortcuts/shortcuts';
import { documentFixture } from '../test/fixtures';
import { defaultAudioSettings } from './audioSettings';
import Settings, { type SettingsProps } from './Settings';

afterEach(cleanup);

function mount(extra: Partial<SettingsProps> = {}) {
  const props: SettingsProps = {
    project: documentFixture(),
    midiStatuses: [],
    audioSettings: defaultAudioSettings(emptyRepertoire()),
    onAudioSettingsChange: vi.fn(),
    engineError: '',
    engineBusy: false,
    onReconnectAudio: vi.fn(),
    companion: null,
    onOpenCompanion: vi.fn(),
    listOutputs: vi.fn(async () => []),
    uiScale: 'standard',
    onUiScaleChange: vi.fn(),
    shortcuts: { ...DEFAULT_SHORTCUTS },
    onShortcutsChange: vi.fn(() => true),
    onExportBackup: vi.fn(async () => null),
    onPickImport: vi.fn(async () => null),
    onApplyImport: vi.fn(),
    onClose: vi.fn(),
    ...extra,
  };
  render(
    <I18nProvider>
      <Settings {...props} />
    </I18nProvider>,
  );
  return props;
}

// By its label, which is cheap: role queries walk the whole console, a large tree.
const nav = () => within(screen.getByLabelText('Разделы настроек'));

// A busy machine takes seconds to render the whole console.
describe('the settings console', { timeout: 20_000 }, () => {
  it.each([
    ['no ports', [], 'Нет MIDI-подключений'],
    ['ports that failed', [{ portName: 'A', connected: false, error: 'gone' }], 'Нет MIDI-подключений'],
    ['one connected port', [{ portName: 'A', connected: false, error: 'gone' }, { portName: 'B', connected: true, error: null }], 'MIDI подключён'],
  ])('reads the MIDI state with %s', (_, midiStatuses, text) => {
    mount({ midiStatuses: midiStatuses as MidiPortStatus[] });
    expect(screen.getByText('Состояние').parentElement!.textContent).toBe(`Состояние${text}`);
  });

  it('keeps the panes it hides, but not the keyboard pane', async () => {
    mount();
    fireEvent.click(nav().getByRole('button', { name: 'Данные' }));
    const songs = screen.getByLabelText(/Сеты и песни/) as HTMLInputElement;
    fireEvent.click(songs);
    expect(songs.checked).toBe(false);
    fireEvent.click(nav().getByRole('button', { name: 'Горячие клавиши' }));
    expect(nav().getByRole('button', { name: 'Горячие клавиши' }).getAttribute('aria-current')).toBe('page');
    fireEvent.click(screen.getByLabelText('Стоп и в начало — Не назначено'));
    expect(screen.getByText('Нажмите клавиши…')).toBeDefined();
    fireEvent.click(nav().getByRole('button', { name: 'Данные' }));
    expect((screen.getByLabelText(/Сеты и песни/) as HTMLInputElement).checked).toBe(false);
    expect(screen.queryByText('Горячие клавиши', { selector: 'h3' })).toBeNull();
    fireEvent.click(nav().getByRole('button', { name: 'Горячие клавиши' }));
    expect(screen.queryByText('Нажмите клавиши…')).toBeNull();
  });

  it('a failed device listing leaves the default device to choose', async () => {
    const listOutputs = vi.fn(async () => Promise.reject(new Error('no server')));
    mount({ listOutputs });
    fireEvent.click(nav().getByRole('button', { name: 'Звук' }));
    await act(async () => {});
    expect(listOutputs).toHaveBeenCalledWith(false);
    const device = screen.getByRole('combobox', { name: 'Аудиоустройство' });
    expect(within(device).getAllByRole('option').map((o) => o.textContent)).toEqual(['— Системное по умолчанию —']);
    expect(screen.getByText('Выходов: 1')).toBeDefined();
  });

  it.each([
    ['its audio channel is active', { audioBridgeActive: true, audioReady: true }, 'Звук идёт через Quorrel', false],
    ['its audio is ready', { audioBridgeActive: false, audioReady: true }, 'Quorrel настроен', false],
    ['it is not ready', { audioBridgeActive: false, audioReady: false }, 'Настройте Quorrel', true],
    ['it does not answer', null, 'Настройте Quorrel', true],
  ])('through the companion host, when %s, shows its state instead of outputs', async (_, state, text, offersOpen) => {
    const listOutputs = vi.fn(async () => []);
    const props = mount({
      listOutputs,
      audioSettings: { ...defaultAudioSettings(emptyRepertoire()), outputMode: 'quorrel' },
      companion: state && { instanceId: 'q', sampleRate: 48000, blockSize: 256, ...state },
    });
    fireEvent.click(nav().getByRole('button', { name: 'Звук' }));
    await act(async () => {});
    expect(listOutputs).toHaveBeenCalledWith(true);
    expect(screen.getByText(text)).toBeDefined();
    expect(screen.queryByRole('button', { name: 'Добавить выход' })).toBeNull();
    expect(screen.queryByText('Настроенные выходы')).toBeNull();
    const open = screen.queryByRole('button', { name: 'Открыть Quorrel' });
    expect(open !== null).toBe(offersOpen);
    if (open) {
      fireEvent.click(open);
      expect(props.onOpenCompanion).toHaveBeenCalled();
    }
  });

  it('in English names an added output "Output" and its number, and keeps the stored name of the first', async () => {
    localStorage.setItem('lang', 'en');
    try {
      const props = mount();
      fireEvent.click(within(screen.getByLabelText('Settings sections')).getByRole('button', { name: 'Sound' }));
      await act(async () => {});
      fireEvent.click(screen.getByRole('button', { name: 'Add output' }));
      const changed = vi.mocked(props.onAudioSettingsChange).mock.calls.at(-1)![0];
      // The first output's name is the document's; only the new one is named in the chosen language.
      expect(changed.outputs.map((o) => o.name)).toEqual(['Выход 1', 'Output 2']);
    } finally {
      localStorage.removeItem('lang');
    }
  });

  it('shows the engine error with its reconnect action, and the plain reconnect button otherwise', () => {
    const props = mount({ engineError: 'output not found: stage_b', engineBusy: true });
    fireEvent.click(nav().getByRole('button', { name: 'Звук' }));
    const alert = screen.getByRole('alert');
    expect(alert.textContent).toContain('output not found: stage_b');
    expect((within(alert).getByRole('button', { name: 'Подключение…' }) as HTMLButtonElement).disabled).toBe(true);
    cleanup();
    mount({ onReconnectAudio: props.onReconnectAudio });
    fireEvent.click(nav().getByRole('button', { name: 'Звук' }));
    fireEvent.click(screen.getByRole('button', { name: 'Переподключить звук' }));
    expect(props.onReconnectAudio).toHaveBeenCalled();
  });
});
