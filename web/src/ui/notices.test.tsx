import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import type { ReactNode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { I18nProvider } from '../i18n';
import { ConnectionNotice } from './ConnectionNotice';
import { ContextNotice } from './ContextNotice';
import { Icon } from './Icon';
import { showToast } from './toast';
import { ToastHost } from './ToastHost';
import { beginWork, endWork, isBusy } from './work';
import { WorkIndicator } from './WorkIndicator';

beforeEach(() => localStorage.clear());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const wrapper = ({ children }: { children: ReactNode }) => <I18nProvider>{children}</I18nProvider>;

describe('showToast', () => {
  it('replaces the current toast, and each is gone 1000 ms after it was shown', () => {
    vi.useFakeTimers();
    render(<ToastHost />);
    act(() => showToast('Saved'));
    expect(screen.getByRole('status').textContent).toBe('Saved');
    act(() => vi.advanceTimersByTime(300));
    act(() => showToast('Loaded'));
    expect(screen.getByRole('status').textContent).toBe('Loaded');
    act(() => vi.advanceTimersByTime(999));
    expect(screen.getByRole('status').textContent).toBe('Loaded');
    act(() => vi.advanceTimersByTime(1));
    expect(screen.getByRole('status').textContent).toBe('');
  });
});

describe('beginWork / endWork', () => {
  it('shows only the latest label, after 120 ms, and ending an older work does nothing', () => {
    vi.useFakeTimers();
    render(<WorkIndicator />);
    let first = 0;
    let second = 0;
    act(() => {
      first = beginWork('Loading');
    });
    act(() => vi.advanceTimersByTime(50));
    act(() => {
      second = beginWork('Decoding');
    });
    act(() => vi.advanceTimersByTime(119));
    expect(document.querySelector('.work-indicator.visible')).toBeNull();
    act(() => vi.advanceTimersByTime(1));
    expect(document.querySelector('.work-indicator.visible')?.textContent).toBe('Decoding');
    act(() => endWork(first));
    expect(isBusy()).toBe(true);
    act(() => endWork(second));
    expect(isBusy()).toBe(false);
    act(() => vi.advanceTimersByTime(150));
    expect(document.querySelector('.work-indicator')).toBeNull();
  });

  it('never shows work that ends within 120 ms', () => {
    vi.useFakeTimers();
    render(<WorkIndicator />);
    let id = 0;
    act(() => {
      id = beginWork('Quick');
    });
    act(() => vi.advanceTimersByTime(100));
    act(() => endWork(id));
    act(() => vi.advanceTimersByTime(500));
    expect(document.querySelector('.work-indicator')).toBeNull();
  });
});

describe('ConnectionNotice', () => {
  it.each([
    [{}, null],
    [{ onReconnect: () => {} }, 'Переподключить звук'],
    [{ onReconnect: () => {}, actionLabel: 'Повторить' }, 'Повторить'],
    [{ onReconnect: () => {}, reconnecting: true }, 'Подключение…'],
  ])('%j has the button %s', (props, label) => {
    render(<ConnectionNotice message="Звук отключён" {...props} />, { wrapper });
    expect(screen.getByRole('alert').textContent).toContain('Звук отключён');
    const button = screen.queryByRole('button');
    expect(button?.textContent ?? null).toBe(label);
    if ((props as { reconnecting?: boolean }).reconnecting) expect((button as HTMLButtonElement).disabled).toBe(true);
  });
});

describe('ContextNotice', () => {
  it('is an assertive alert with the full message as tooltip and a labelled dismiss button', () => {
    const onDismiss = vi.fn();
    render(<ContextNotice label="TESSARO" message="Не удалось не дать компьютеру уснуть" dismissLabel="Закрыть" onDismiss={onDismiss} />);
    const alert = screen.getByRole('alert');
    expect(alert.getAttribute('aria-live')).toBe('assertive');
    expect(screen.getByTitle('Не удалось не дать компьютеру уснуть')).toBeDefined();
    fireEvent.click(screen.getByRole('button', { name: 'Закрыть' }));
    expect(onDismiss).toHaveBeenCalledOnce();
  });
});

describe('Icon', () => {
  it('is an image only when it has a title, and an unknown name draws nothing', () => {
    const { container } = render(
      <>
        <Icon name="play" title="Play" />
        <Icon name="pause" />
        <Icon name="no-such-icon" />
      </>,
    );
    expect(screen.getByRole('img', { name: 'Play' })).toBeDefined();
    const [, hidden, unknown] = container.querySelectorAll('svg');
    expect(hidden.getAttribute('aria-hidden')).toBe('true');
    expect(unknown.querySelectorAll('path')).toHaveLength(0);
    expect(hidden.getAttribute('stroke-width')).toBe('1.8');
  });
});
