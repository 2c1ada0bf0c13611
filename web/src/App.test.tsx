import { cleanup, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

afterEach(() => {
  cleanup();
  vi.doUnmock('./services/bridge');
});

describe('placeholder screen', () => {
  it.each([
    { isDesktopShell: true, line: 'Running in the desktop shell' },
    { isDesktopShell: false, line: 'Running as a plain web page' },
  ])('says where it runs (desktop shell: $isDesktopShell)', async ({ isDesktopShell, line }) => {
    vi.resetModules();
    vi.doMock('./services/bridge', () => ({ isDesktopShell }));
    const { default: App } = await import('./App');
    render(<App />);
    expect(screen.getByRole('heading', { level: 1, name: 'Tessaro' })).toBeDefined();
    expect(screen.getByText(line)).toBeDefined();
  });
});
