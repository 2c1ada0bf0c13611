import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import App from './App';

const runtime = { desktop: false, params: { perform: false, groupCode: '', joinGroup: false, shareToken: null } };

beforeEach(() => {
  localStorage.clear();
  vi.useFakeTimers();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('the application frame', () => {
  it('starts in Russian with an empty project and stores a new setlist half a second later', async () => {
    render(<App runtime={runtime} />);
    expect(screen.getByRole('heading', { name: 'Добавьте репертуар' })).toBeDefined();
    fireEvent.click(screen.getByRole('button', { name: '+ Новый сет' }));
    await act(async () => vi.advanceTimersByTime(500));
    const stored = JSON.parse(localStorage.getItem('orvenda-data-v1')!);
    expect(stored.setlists).toMatchObject([{ name: 'Новый сет', modes: [{ name: 'Базовые настройки' }] }]);
    expect(stored.schemaVersion).toBe(3);
  });

  it('loads an older stored document, and its first save keeps the older text as the previous copy', async () => {
    const older = JSON.stringify({
      setlists: [{ id: 's', name: 'Club', trackIds: ['t'] }],
      presets: [],
      tracks: { t: { id: 't', title: 'Old', audioName: 'old.mp3', blocks: [{ id: 'b', name: 'block 1', bars: 4, bpm: 100, sig: [4, 4], presetId: null, overrides: {} }] } },
    });
    localStorage.setItem('orvenda-data-v1', older);
    render(<App runtime={runtime} />);
    expect(within(screen.getByRole('navigation', { name: 'Сет-листы' })).getByText('Club')).toBeDefined();
    await act(async () => vi.advanceTimersByTime(500));
    expect(localStorage.getItem('orvenda-data-v1-backup')).toBe(older);
    const saved = JSON.parse(localStorage.getItem('orvenda-data-v1')!);
    expect(saved.tracks.t.audioStems[0].id).toBe('t-main');
  });

  it('shows the save notice above everything while storage is full, and retry clears it', async () => {
    const setItem = Storage.prototype.setItem;
    Storage.prototype.setItem = () => {
      throw new DOMException('full', 'QuotaExceededError');
    };
    try {
      render(<App runtime={runtime} />);
      await act(async () => vi.advanceTimersByTime(500));
      expect(screen.getByRole('alert').className).toContain('project-save-notice');
    } finally {
      Storage.prototype.setItem = setItem;
    }
    fireEvent.click(screen.getByRole('button', { name: 'Повторить сохранение' }));
    expect(screen.queryByRole('alert')).toBeNull();
    expect(localStorage.getItem('orvenda-data-v1')).not.toBeNull();
  });
});
