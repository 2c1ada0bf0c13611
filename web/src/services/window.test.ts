import { beforeEach, describe, expect, it, vi } from 'vitest';

const shell = vi.hoisted(() => ({ handler: null as null | (() => void), invoked: [] as string[], released: 0 }));
vi.mock('./bridge', () => ({
  isDesktopShell: true,
  listen: async (event: string, handler: () => void) => {
    expect(event).toBe('tessaro://close-requested');
    shell.handler = handler;
    return () => (shell.released += 1);
  },
  invoke: async (name: string) => void shell.invoked.push(name),
}));

const { onCloseRequested } = await import('./window');

beforeEach(() => {
  shell.invoked = [];
});

describe('onCloseRequested', () => {
  it.each([
    [true, ['plugin:window|destroy']],
    [false, []],
  ])('a handler answering %s closes the window: %j', async (answer, invoked) => {
    const release = await onCloseRequested(async () => answer);
    shell.handler!();
    await vi.waitFor(() => expect(shell.invoked).toEqual(invoked));
    await new Promise((r) => setTimeout(r, 10));
    expect(shell.invoked).toEqual(invoked);
    release();
  });

  it('keeps the window open when the handler throws', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    await onCloseRequested(() => {
      throw new Error('broken');
    });
    shell.handler!();
    await new Promise((r) => setTimeout(r, 10));
    expect(shell.invoked).toEqual([]);
    expect(errors).toHaveBeenCalled();
  });
});
