import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { MonitorInfo } from '../services/records/shell';
import type { WindowControls } from '../services/window';
import { applyUiScale, loadUiScale } from './uiScale';

/** A window on a monitor whose work area is `width` × `height` logical pixels at `scale`. */
function fakeWindow(monitor: { width: number; height: number; scale: number } | null, extra: Partial<WindowControls> = {}) {
  const info: MonitorInfo | null = monitor && {
    name: 'screen',
    size: { width: monitor.width * monitor.scale, height: monitor.height * monitor.scale },
    position: { x: 0, y: 0 },
    workArea: { position: { x: 0, y: 0 }, size: { width: monitor.width * monitor.scale, height: monitor.height * monitor.scale } },
    scaleFactor: monitor.scale,
  };
  return {
    isMaximized: vi.fn(async () => false),
    currentMonitor: vi.fn(async () => info),
    setSize: vi.fn(async () => {}),
    setZoom: vi.fn(async () => {}),
    ...extra,
  } satisfies WindowControls;
}

// The document element, as far as the fallback touches it (jsdom has no CSS zoom).
let root: HTMLElement;
function fakeRoot(): HTMLElement {
  const style = new Map<string, string>();
  const attributes = new Map<string, string>();
  return {
    style: {
      setProperty: (name: string, value: string) => void style.set(name, value),
      removeProperty: (name: string) => void style.delete(name),
      getPropertyValue: (name: string) => style.get(name) ?? '',
    },
    setAttribute: (name: string, value: string) => void attributes.set(name, value),
    removeAttribute: (name: string) => void attributes.delete(name),
    getAttribute: (name: string) => attributes.get(name) ?? null,
  } as unknown as HTMLElement;
}
const fallback = () => ({
  zoom: root.style.getPropertyValue('zoom'),
  extent: root.style.getPropertyValue('--ui-scale-extent'),
  flag: root.getAttribute('data-ui-scale-fallback'),
});

beforeEach(() => {
  root = fakeRoot();
});

afterEach(() => {
  localStorage.clear();
  vi.restoreAllMocks();
});

describe('applyUiScale in the desktop shell', () => {
  it.each([
    ['Large on a large screen', 'large', { width: 1920, height: 1080, scale: 2 }, 1.15, [1656, 1035]],
    ['Large on a screen of 1440 × 900', 'large', { width: 1440, height: 900, scale: 1 }, 1.15, [1416, 876]],
    ['Compact on a small screen', 'compact', { width: 1280, height: 720, scale: 1 }, 0.85, [1224, 696]],
    ['Standard on a tiny screen keeps the least size', 'standard', { width: 640, height: 480, scale: 1 }, 1, [720, 540]],
    ['Large without a monitor', 'large', null, 1.15, [1656, 1035]],
  ] as const)('%s', async (_, size, monitor, zoom, [width, height]) => {
    const window = fakeWindow(monitor);
    await applyUiScale(size, window, root);
    expect(window.setZoom).toHaveBeenCalledWith(zoom);
    expect(window.setSize).toHaveBeenCalledWith(width, height);
    expect(localStorage.getItem('tessaro.uiScale')).toBe(size);
    expect(fallback()).toEqual({ zoom: '', extent: '', flag: null });
  });

  it('zooms a maximised window without resizing it', async () => {
    const window = fakeWindow({ width: 1920, height: 1080, scale: 1 }, { isMaximized: vi.fn(async () => true) });
    await applyUiScale('compact', window, root);
    expect(window.setZoom).toHaveBeenCalledWith(0.85);
    expect(window.setSize).not.toHaveBeenCalled();
  });

  it('zooms the page itself when the window refuses, and drops that once the window obeys', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    await applyUiScale('large', fakeWindow(null, { setSize: vi.fn(async () => Promise.reject('window not found')) }), root);
    expect(fallback()).toEqual({ zoom: '1.15', extent: `${100 / 1.15}%`, flag: 'true' });
    await applyUiScale('large', fakeWindow(null), root);
    expect(fallback()).toEqual({ zoom: '', extent: '', flag: null });
  });
});

describe('applyUiScale in a plain web page', () => {
  it('sets the CSS zoom and the extent that keeps the frame filling the view', async () => {
    await applyUiScale('compact', null, root);
    const { zoom, extent, flag } = fallback();
    expect([zoom, flag]).toEqual(['0.85', 'true']);
    expect(parseFloat(extent)).toBeCloseTo(117.647, 3);
  });

  it('still applies a size that storage refuses, and reads standard on the next start', async () => {
    const setItem = vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new DOMException('full', 'QuotaExceededError');
    });
    await applyUiScale('large', null, root);
    expect(fallback().zoom).toBe('1.15');
    setItem.mockRestore();
    expect(loadUiScale()).toBe('standard');
  });

  it.each([
    ['large', 'large'],
    ['compact', 'compact'],
    ['huge', 'standard'],
    ['', 'standard'],
  ])('a stored %j reads as %s', (stored, size) => {
    localStorage.setItem('tessaro.uiScale', stored);
    expect(loadUiScale()).toBe(size);
  });
});
