import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { I18nProvider } from '../../i18n';
import type { PresetDestination } from '../../model/types';
import { QuorrelSection, type QuorrelSectionProps } from './QuorrelSection';
import { AUTOMATIC_CHOICE, DIRECT_CHOICE, rackLabel, switchingChoices, switchingField, switchingValue } from './switchingChoices';

afterEach(cleanup);

const texts = { rack: 'Rack', notConnected: 'not connected', directMidi: 'Direct', automaticByPort: 'Auto' };
const quorrel = (id: string, qlinkTargetId: string, name = ''): PresetDestination => ({ id, kind: 'quorrel', name, enabled: true, channel: 1, qlinkTargetId }) as PresetDestination;
const target = (id: string, name: string, pluginsReady = true) => ({ id, name, pluginsReady });

describe('the choices of how a device switches presets', () => {
  it.each([
    ['fixed choices first, then the destinations\' racks, then the host\'s', undefined, [quorrel('q', 'rack-3', 'Amp'), quorrel('d', 'default', 'Main')], [target('rack-1', 'Neural')], [
      [DIRECT_CHOICE, 'Direct'], [AUTOMATIC_CHOICE, 'Auto'], ['rack-3', 'Rack 3 — Amp'], ['rack-1', 'Rack 1 — Neural'],
    ]],
    ['an id listed twice keeps its place and its last label', undefined, [quorrel('q', 'rack-1', 'Amp')], [target('rack-1', 'Neural')], [
      [DIRECT_CHOICE, 'Direct'], [AUTOMATIC_CHOICE, 'Auto'], ['rack-1', 'Rack 1 — Neural'],
    ]],
    ['racks without a plug-in are numbered when there are several, and marked', undefined, [], [target('rack-1', 'X', false), target('studio', '')], [
      [DIRECT_CHOICE, 'Direct'], [AUTOMATIC_CHOICE, 'Auto'], ['rack-1', 'Rack 1 — Quorrel 1 (not connected)'], ['studio', 'studio — Quorrel 2 (not connected)'],
    ]],
    ['a single rack without a plug-in, and a current id nobody knows', 'rack-9', [quorrel('q', '')], [target('rack-2', '', true)], [
      [DIRECT_CHOICE, 'Direct'], [AUTOMATIC_CHOICE, 'Auto'], ['rack-9', 'Rack 9 (not connected)'], ['rack-2', 'Rack 2 — Quorrel (not connected)'],
    ]],
  ] as const)('%s', (_, current, destinations, targets, expected) => {
    expect(switchingChoices(current, destinations, targets, texts).map((c) => [c.value, c.label])).toEqual(expected);
  });

  it('reads and writes the bridge field: absent is automatic, empty is direct', () => {
    expect([undefined, '', 'rack-2'].map(switchingValue)).toEqual([AUTOMATIC_CHOICE, DIRECT_CHOICE, 'rack-2']);
    expect([AUTOMATIC_CHOICE, DIRECT_CHOICE, 'rack-2'].map(switchingField)).toEqual([undefined, '', 'rack-2']);
    expect([rackLabel('rack-12', 'Стойка'), rackLabel('rack-x', 'Rack'), rackLabel('rack-', 'Rack')]).toEqual(['Стойка 12', 'rack-x', 'rack-']);
  });
});

function show(extra: Partial<QuorrelSectionProps> = {}) {
  const props: QuorrelSectionProps = {
    desktop: true,
    quorrelEnabled: true,
    preloadPedalboardBanks: true,
    outputMode: 'direct',
    status: null,
    launching: false,
    onChange: vi.fn(),
    open: vi.fn(async () => ({})),
    ...extra,
  };
  const view = render(
    <I18nProvider>
      <QuorrelSection {...props} />
    </I18nProvider>,
  );
  const rerender = (next: Partial<QuorrelSectionProps>) =>
    view.rerender(
      <I18nProvider>
        <QuorrelSection {...props} {...next} />
      </I18nProvider>,
    );
  return { props, rerender };
}

describe('the Quorrel section', () => {
  it.each([
    ['not in use', { quorrelEnabled: false, status: { pluginsReady: true } }, 'не используется'],
    ['starting', { launching: true, status: { pluginsReady: true } }, 'Запуск…'],
    ['ready', { status: { pluginsReady: true } }, 'готов к работе'],
    ['no plug-in', { status: { pluginsReady: false } }, 'плагин не выбран'],
    ['no status', { status: null }, 'не подключён'],
  ] as const)('sums up the host: %s', (_, extra, text) => {
    show(extra);
    expect(screen.getByRole('status').textContent).toBe(text);
  });

  it('a failed open shows its translated text under the launch heading; a new status clears it', async () => {
    let fail: (e: unknown) => void = () => {};
    const { rerender } = show({ open: () => new Promise((_, reject) => (fail = reject)) });
    fireEvent.click(screen.getByRole('button', { name: 'Открыть Quorrel' }));
    expect((screen.getByRole('button', { name: 'Запуск…' }) as HTMLButtonElement).disabled).toBe(true);
    await act(async () => fail('send failed: Resource temporarily unavailable (os error 11)'));
    expect(screen.getByRole('alert').textContent).toContain('Не удалось запустить Quorrel');
    expect(screen.getByRole('alert').textContent).toContain('Quorrel не ответил вовремя');
    expect(screen.getByRole('button', { name: 'Открыть Quorrel' })).toBeTruthy();
    rerender({ status: { pluginsReady: true, error: '' } });
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('shows what the host reports: its error, unsaved settings, rejected parameters, changed data; nothing of it when not in use', () => {
    const status = { pluginsReady: true, error: 'Quorrel host is shutting down', settingsSaveError: 'disk full', parameterRecoveryRejected: true, fullStatePending: true };
    const { rerender } = show({ status });
    const alerts = screen.getAllByRole('alert').map((a) => a.textContent);
    expect(alerts).toEqual([
      'Не удалось запустить Quorrel Quorrel закрывается. Подождите несколько секунд и повторите действие.',
      'Настройки Qlink не сохранены disk full',
      'Не удалось восстановить параметры Qlink: плагин или список его параметров изменился. Проверьте звук перед выступлением.',
    ]);
    expect(screen.getByText('Внутренние данные плагина изменились')).toBeTruthy();
    rerender({ quorrelEnabled: false });
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.queryByText('Внутренние данные плагина изменились')).toBeNull();
  });

  it('turning the host off resets sound through it to direct; the preload choice shows only while it is on', () => {
    const { props, rerender } = show({ outputMode: 'quorrel' });
    fireEvent.click(screen.getByLabelText('Заранее загружать пресеты текущего банка'));
    expect(props.onChange).toHaveBeenLastCalledWith({ preloadPedalboardBanks: false });
    fireEvent.click(screen.getByLabelText('Переключать пресеты через Quorrel'));
    expect(props.onChange).toHaveBeenLastCalledWith({ quorrelEnabled: false, outputMode: 'direct' });
    rerender({ outputMode: 'direct', quorrelEnabled: false });
    expect(screen.queryByLabelText('Заранее загружать пресеты текущего банка')).toBeNull();
    fireEvent.click(screen.getByLabelText('Переключать пресеты через Quorrel'));
    expect(props.onChange).toHaveBeenLastCalledWith({ quorrelEnabled: true });
  });

  it('is not shown in a plain web page, and offers no executable picker anywhere', () => {
    show({ desktop: false });
    expect(screen.queryByText('Quorrel')).toBeNull();
    cleanup();
    show();
    expect(screen.queryByText('Указать Quorrel.exe')).toBeNull();
  });
});
