import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { ConfirmationProvider } from '../confirm';
import { I18nProvider } from '../i18n';
import { createAudioService } from '../services/audio';
import type { CommandName } from '../services/commands';
import { failWrites } from '../test/storage';
import { Workspace } from './Workspace';

const DEVICES = [
  { id: 'stage_a', name: 'stage_a', backend: 'PulseAudio', channels: 2, isDefault: true },
  { id: 'stage_b', name: 'stage_b', backend: 'PulseAudio', channels: 4, isDefault: false },
];

/** The engine behind the audio service: answers from a script and records the calls. */
function fakeEngine() {
  const calls: [CommandName, Record<string, unknown>][] = [];
  const engine = { initError: null as string | null, statusError: null as string | null };
  const call = vi.fn(async (name: CommandName, args: Record<string, unknown>) => {
    calls.push([name, args]);
    if (name === 'audio_list_output_info') return DEVICES;
    if (name === 'audio_init' && engine.initError) throw engine.initError;
    if (name === 'audio_status') return { error: engine.statusError };
    return null;
  });
  const audio = createAudioService({ desktop: true, call: call as never, log: () => {} });
  const sent = (name: CommandName) => calls.filter(([n]) => n === name).map(([, a]) => a);
  return { audio, engine, calls, sent };
}

function mount(engine = fakeEngine(), withdrawGroupReadiness = vi.fn()) {
  render(
    <I18nProvider>
      <ConfirmationProvider>
        <Workspace audio={engine.audio} withdrawGroupReadiness={withdrawGroupReadiness} />
      </ConfirmationProvider>
    </I18nProvider>,
  );
  return { ...engine, withdrawGroupReadiness };
}

const key = (init: KeyboardEventInit) => act(async () => void fireEvent.keyDown(window, init));
const console_ = () => screen.queryByRole('dialog', { name: 'Настройки' });

// The console and the dialog load on demand; loaded once here, so the cases wait only for rendering.
beforeAll(async () => {
  await Promise.all([import('../settings/Settings'), import('../settings/EditorSettings')]);
});
beforeEach(() => localStorage.clear());
afterEach(cleanup);

// Each case renders the whole shell and the console, which a busy machine takes seconds for.
describe('the settings console in the application', { timeout: 20_000 }, () => {
  it('opens on Control+Comma and Meta+Comma at the Devices pane, not on a repeated press', async () => {
    mount();
    await key({ key: ',', code: 'Comma', ctrlKey: true, repeat: true });
    expect(console_()).toBeNull();
    await key({ key: ',', code: 'Comma', ctrlKey: true });
    const dialog = await screen.findByRole('dialog', { name: 'Настройки' });
    expect(within(dialog).getByRole('button', { name: 'Устройства', current: 'page' })).toBeDefined();
    fireEvent.click(within(dialog).getByRole('button', { name: 'Готово' }));
    expect(console_()).toBeNull();
    await key({ key: ',', code: 'Comma', metaKey: true });
    expect(await screen.findByRole('dialog', { name: 'Настройки' })).toBeDefined();
  });

  it('opens from the top bar; Escape leaves it open, a press outside closes it', async () => {
    mount();
    fireEvent.click(screen.getByRole('button', { name: 'Настройки' }));
    const dialog = await screen.findByRole('dialog', { name: 'Настройки' });
    await key({ key: 'Escape', code: 'Escape' });
    fireEvent.keyDown(dialog, { key: 'Escape', code: 'Escape' });
    expect(console_()).not.toBeNull();
    fireEvent.mouseDown(dialog);
    expect(console_()).not.toBeNull();
    fireEvent.mouseDown(dialog.parentElement!);
    expect(console_()).toBeNull();
  });

  it('a chosen output reconfigures the engine; a failure shows in the notice and the pane, Reconnect retries', async () => {
    const engine = mount();
    fireEvent.click(screen.getByRole('button', { name: 'Настройки' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Звук' }));
    const device = await screen.findByRole('combobox', { name: 'Аудиоустройство' });
    await screen.findByRole('option', { name: 'stage_b' });
    engine.engine.initError = 'output not found: stage_b';
    await act(async () => void fireEvent.change(device, { target: { value: 'stage_b' } }));
    fireEvent.change(screen.getByRole('combobox', { name: 'Пара каналов' }), { target: { value: '1' } });
    await act(async () => {});
    expect(engine.sent('audio_init').at(-1)).toMatchObject({
      outputs: [{ id: 'output-1', device: 'stage_b', mode: 'stereo', channels: [2, 3] }],
      force: true,
    });
    const alerts = await screen.findAllByText('output not found: stage_b');
    expect(alerts).toHaveLength(2);
    engine.engine.initError = null;
    const inits = engine.sent('audio_init').length;
    fireEvent.click(within(screen.getByRole('dialog')).getByRole('button', { name: 'Переподключить звук' }));
    await act(async () => {});
    expect(engine.withdrawGroupReadiness).toHaveBeenCalledTimes(1);
    expect(engine.sent('audio_init')).toHaveLength(inits + 1);
    expect(screen.queryByText('output not found: stage_b')).toBeNull();
  });

  it('every opening of the Data pane shows the same cloud panel: an address typed before the console closed is there when it opens again', async () => {
    mount();
    const openData = async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Настройки' }));
      fireEvent.click(await screen.findByRole('button', { name: 'Данные' }));
      return screen.getByRole<HTMLInputElement>('textbox', { name: 'Почта для входа' });
    };
    fireEvent.change(await openData(), { target: { value: 'singer@example.com' } });
    fireEvent.click(within(screen.getByRole('dialog', { name: 'Настройки' })).getByRole('button', { name: 'Готово' }));
    expect(console_()).toBeNull();
    expect((await openData()).value).toBe('singer@example.com');
  });

  it('keeps shortcuts and the interface size in effect when storage refuses them', async () => {
    mount();
    fireEvent.click(screen.getByRole('button', { name: 'Настройки' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Горячие клавиши' }));
    failWrites();
    fireEvent.click(screen.getByRole('button', { name: 'Снять назначение — Воспроизведение и пауза' }));
    expect(screen.getByText('Не удалось сохранить горячие клавиши. Они доступны до закрытия приложения.').className).toBe('shortcut-status');
    expect(screen.getByRole('button', { name: 'Воспроизведение и пауза — Не назначено' })).toBeDefined();
    fireEvent.click(screen.getByRole('button', { name: 'Приложение' }));
    const size = screen.getByRole('combobox', { name: 'Размер интерфейса' }) as HTMLSelectElement;
    fireEvent.change(size, { target: { value: 'large' } });
    expect(size.value).toBe('large');
    fireEvent.click(screen.getByRole('button', { name: 'Горячие клавиши' }));
    expect(screen.getByRole('button', { name: 'Воспроизведение и пауза — Не назначено' })).toBeDefined();
    expect(localStorage.getItem('tessaro.keyboardShortcuts')).toBeNull();
  });
});

describe('the Metronome and playback dialog', { timeout: 20_000 }, () => {
  it('applies each setting at once', async () => {
    const engine = mount();
    fireEvent.click(screen.getByRole('button', { name: 'Метроном и воспроизведение' }));
    const dialog = await screen.findByRole('dialog', { name: 'Метроном и воспроизведение' });
    await act(async () => {});
    const before = engine.calls.length;

    fireEvent.change(within(dialog).getByRole('combobox', { name: 'Звук клика' }), { target: { value: '3' } });
    await act(async () => {});
    expect(engine.sent('metro_sound').at(-1)).toEqual({ sound: 3 });
    expect(localStorage.getItem('orvenda-performance-metro-sound-v1')).toBe('3');

    fireEvent.change(within(dialog).getByRole('slider', { name: 'Громкость клика' }), { target: { value: '1.2' } });
    await act(async () => {});
    expect(engine.sent('audio_volumes').at(-1)).toEqual({ backing: 1, metro: 1.2 });
    expect(within(dialog).getByText('120%')).toBeDefined();

    fireEvent.change(within(dialog).getByRole('combobox', { name: 'Выход клика' }), { target: { value: '*' } });
    await act(async () => {});
    expect(engine.sent('audio_init').at(-1)).toMatchObject({ metroOutputId: '*' });

    fireEvent.click(within(dialog).getByRole('button', { name: 'такты' }));
    fireEvent.click(within(dialog).getByRole('checkbox', { name: 'Привязывать границы к долям' }));
    fireEvent.click(within(dialog).getByRole('button', { name: 'Готово' }));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(engine.calls.length).toBeGreaterThan(before);
    await act(async () => new Promise((r) => setTimeout(r, 600)));
    expect(JSON.parse(localStorage.getItem('orvenda-playback-settings-v1')!)).toEqual({
      metroSoundId: 3,
      snapToBeats: false,
      returnToStart: true,
      blockEditMode: 'bars',
    });
    expect(JSON.parse(localStorage.getItem('orvenda-audio-settings-v1')!)).toMatchObject({ metroOutputId: '*', metroVolume: 1.2 });
  });
});
