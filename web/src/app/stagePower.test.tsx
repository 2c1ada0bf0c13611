import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import type { ReactNode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { I18nProvider } from '../i18n';
import { StagePowerClient, type StagePowerBridge } from '../services/stagePower';
import { STORAGE_KEYS } from '../services/storage';
import { StagePowerNotice } from './StagePowerNotice';
import { transportProblem, useStagePower } from './useStagePower';

/** A desktop bridge whose calls answer by script and whose events the test sends. */
function fakeBridge(answer: (active: boolean) => Promise<unknown> = async () => null) {
  let handler: ((payload: unknown) => void) | null = null;
  const bridge = {
    desktop: true,
    perform: vi.fn(answer),
    listen: vi.fn(async (h: (payload: unknown) => void) => {
      handler = h;
      return () => {
        handler = null;
      };
    }),
  } satisfies StagePowerBridge;
  const emit = (payload: unknown) => act(() => handler?.(payload));
  return { bridge, client: new StagePowerClient(bridge), emit, listening: () => handler !== null };
}

function Shell({ performing, client }: { performing: boolean; client: StagePowerClient }) {
  const power = useStagePower(performing, client);
  return <StagePowerNotice problem={power.problem} onDismiss={power.dismiss} />;
}

const wrapper = ({ children }: { children: ReactNode }) => <I18nProvider>{children}</I18nProvider>;

beforeEach(() => localStorage.clear());
afterEach(cleanup);

describe('useStagePower with its notice', () => {
  it('calls only when performing changes, and says it is over when the shell goes away', async () => {
    const fake = fakeBridge();
    const view = render(<Shell performing={false} client={fake.client} />, { wrapper });
    await vi.waitFor(() => expect(fake.listening()).toBe(true));
    expect(fake.bridge.perform).not.toHaveBeenCalled();
    view.rerender(<Shell performing={true} client={fake.client} />);
    view.rerender(<Shell performing={true} client={fake.client} />);
    view.rerender(<Shell performing={false} client={fake.client} />);
    view.unmount();
    await vi.waitFor(() => expect(fake.bridge.perform.mock.calls).toEqual([[true], [false], [false]]));
    expect(fake.listening()).toBe(false);
  });

  it('shows a problem in the language, keeps it after a later success, and clears it by null or dismissal', async () => {
    localStorage.setItem(STORAGE_KEYS.lang, 'en');
    const fake = fakeBridge(async (active) => {
      if (active) throw 'Could not prevent idle system sleep';
      return null;
    });
    const view = render(<Shell performing={true} client={fake.client} />, { wrapper });
    expect(await screen.findByRole('alert')).toHaveProperty(
      'textContent',
      'TESSARO' + 'Could not prevent automatic sleep: Could not prevent idle system sleep',
    );
    view.rerender(<Shell performing={false} client={fake.client} />);
    await vi.waitFor(() => expect(fake.bridge.perform).toHaveBeenCalledTimes(2));
    expect(screen.queryByRole('alert')).not.toBeNull();

    fake.emit(null);
    expect(screen.queryByRole('alert')).toBeNull();
    fake.emit('Could not prevent idle display sleep');
    fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('drops the failure of a request that was replaced before it answered', async () => {
    let fail: (text: string) => void = () => {};
    const fake = fakeBridge((active) =>
      active ? new Promise((_, reject) => (fail = reject)) : Promise.resolve(null),
    );
    const view = render(<Shell performing={true} client={fake.client} />, { wrapper });
    await vi.waitFor(() => expect(fake.bridge.perform).toHaveBeenCalledTimes(1));
    view.rerender(<Shell performing={false} client={fake.client} />);
    await act(async () => fail('Power worker did not respond'));
    await vi.waitFor(() => expect(fake.bridge.perform).toHaveBeenCalledTimes(2));
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('reads Russian by default', async () => {
    const fake = fakeBridge();
    render(<Shell performing={false} client={fake.client} />, { wrapper });
    await vi.waitFor(() => expect(fake.listening()).toBe(true));
    fake.emit('Power worker stopped');
    expect(screen.getByRole('alert').textContent).toContain('Не удалось отключить автоматический сон: Power worker stopped');
    expect(screen.getByRole('button', { name: 'Закрыть' })).toBeDefined();
  });
});

describe('transportProblem', () => {
  it.each([
    ['power', 'preset', 'power'],
    [null, 'preset', 'preset'],
    ['power', null, 'power'],
    [null, null, null],
  ])('stage power %s over preset %s gives %s', (power, preset, want) => {
    expect(transportProblem(power, preset)).toBe(want);
  });
});
