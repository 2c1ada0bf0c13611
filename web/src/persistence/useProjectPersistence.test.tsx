import { act, cleanup, fireEvent, render, renderHook, screen } from '@testing-library/react';
import type { ReactNode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { I18nProvider } from '../i18n';
import { documentFixture } from '../test/fixtures';
import { failWrites, restoreStorage } from '../test/storage';
import { resetPendingPrevious } from './projectStorage';

// The window service stands in for the desktop shell's close request.
const closeRequest = vi.hoisted(() => ({ handler: null as null | (() => boolean | Promise<boolean>), released: 0 }));
vi.mock('../services/window', () => ({
  onCloseRequested: async (handler: () => boolean) => {
    closeRequest.handler = handler;
    return () => {
      closeRequest.released += 1;
      closeRequest.handler = null;
    };
  },
}));

const { useProjectPersistence } = await import('./useProjectPersistence');
const { ProjectSaveNotice } = await import('../app/ProjectSaveNotice');

const PROJECT = 'orvenda-data-v1';
const doc = documentFixture();

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  resetPendingPrevious();
  closeRequest.handler = null;
  closeRequest.released = 0;
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

function usePersisted(document: typeof doc) {
  return useProjectPersistence(document, { outputs: [] }, '/music', { snapToBeats: true });
}

describe('useProjectPersistence', () => {
  it('saves once, 500 ms after the last of a burst of changes', async () => {
    const writes = vi.spyOn(Storage.prototype, 'setItem');
    const { rerender } = renderHook(({ d }) => usePersisted(d), { initialProps: { d: doc } });
    for (let i = 0; i < 5; i++) {
      await act(async () => vi.advanceTimersByTime(400));
      rerender({ d: { ...doc, presets: doc.presets.slice(0, i % 2) } });
    }
    expect(writes.mock.calls.filter(([key]) => key === PROJECT)).toHaveLength(0);
    await act(async () => vi.advanceTimersByTime(499));
    expect(writes.mock.calls.filter(([key]) => key === PROJECT)).toHaveLength(0);
    await act(async () => vi.advanceTimersByTime(1));
    expect(writes.mock.calls.filter(([key]) => key === PROJECT)).toHaveLength(1);
    expect(localStorage.getItem('audio-folder')).toBe('/music');
    expect(JSON.parse(localStorage.getItem('orvenda-playback-settings-v1')!)).toEqual({ snapToBeats: true });
    writes.mockRestore();
  });

  it('names what failed, keeps the same list object while nothing changes, and clears on a good retry', async () => {
    failWrites((key) => key === PROJECT || key === 'orvenda-audio-settings-v1');
    const { result, rerender } = renderHook(({ d }) => usePersisted(d), { initialProps: { d: doc } });
    await act(async () => vi.advanceTimersByTime(500));
    const first = result.current.failed;
    expect(first).toEqual(['project', 'audio']);
    rerender({ d: { ...doc } });
    await act(async () => vi.advanceTimersByTime(500));
    expect(result.current.failed).toBe(first);
    restoreStorage();
    let ok = false;
    act(() => {
      ok = result.current.retry();
    });
    expect(ok).toBe(true);
    expect(result.current.failed).toEqual([]);
  });

  it('saves when the page is hidden or left, and asks before leaving when that fails', () => {
    renderHook(() => usePersisted(doc));
    act(() => void window.dispatchEvent(new Event('pagehide')));
    expect(localStorage.getItem(PROJECT)).toBe(JSON.stringify(doc));

    localStorage.clear();
    failWrites();
    const leave = new Event('beforeunload', { cancelable: true });
    act(() => void window.dispatchEvent(leave));
    expect(leave.defaultPrevented).toBe(true);
  });

  it('lets the window close after a good save and refuses while saving fails', async () => {
    const { unmount } = renderHook(() => usePersisted(doc));
    await act(async () => {});
    expect(await closeRequest.handler!()).toBe(true);
    failWrites();
    let allowed = true;
    await act(async () => {
      allowed = await closeRequest.handler!();
    });
    expect(allowed).toBe(false);
    unmount();
    expect(closeRequest.released).toBe(1);
  });
});

describe('the save notice', () => {
  const wrapper = ({ children }: { children: ReactNode }) => <I18nProvider>{children}</I18nProvider>;
  it.each([
    [['project'], false, 'Не удалось сохранить изменения. Не закрывайте приложение: повторите сохранение или создайте копию в настройках данных.'],
    [[], true, 'Изменения сохранены, но резервную копию обновить не удалось. Повторите сохранение.'],
  ] as const)('failed %j, backup failed %s', (failed, backupFailed, text) => {
    const retry = vi.fn(() => true);
    render(<ProjectSaveNotice failed={[...failed]} backupFailed={backupFailed} retry={retry} />, { wrapper });
    expect(screen.getByRole('alert').textContent).toContain(text);
    fireEvent.click(screen.getByRole('button', { name: 'Повторить сохранение' }));
    expect(retry).toHaveBeenCalledOnce();
  });

  it('is not shown while everything is saved', () => {
    const { container } = render(<ProjectSaveNotice failed={[]} backupFailed={false} retry={() => true} />, { wrapper });
    expect(container.innerHTML).toBe('');
  });
});
