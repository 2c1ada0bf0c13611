import { afterEach, describe, expect, it, vi } from 'vitest';
import type { TessaroInternals } from './bridge';

type EventHandler = (e: { event: string; payload: unknown }) => void;

// The client decides at load time, through the bridge, whether it runs in
// the shell: each case loads its own copy against its own stand-in.
async function loadClient(internals?: TessaroInternals) {
  if (internals) window.__TESSARO_INTERNALS__ = internals;
  vi.resetModules();
  return import('./stagePower');
}

/** Stands in for the shell's script: answers by hand and records the calls. */
function fakeShell() {
  const handlers = new Set<EventHandler>();
  const pending: { args: unknown; resolve: (v: unknown) => void; reject: (e: unknown) => void }[] = [];
  const internals = {
    invoke: vi.fn(
      (name: string, args: unknown) =>
        new Promise<unknown>((resolve, reject) => {
          expect(name).toBe('stage_power_perform');
          pending.push({ args, resolve, reject });
        }),
    ),
    listen: vi.fn((event: string, handler: EventHandler) => {
      expect(event).toBe('stage-power-problem');
      handlers.add(handler);
      return () => handlers.delete(handler);
    }),
    registerChannel: vi.fn(() => 1),
  } satisfies TessaroInternals;
  const emit = (payload: unknown) => handlers.forEach((h) => h({ event: 'stage-power-problem', payload }));
  return { internals, pending, emit, handlers };
}

afterEach(() => {
  delete window.__TESSARO_INTERNALS__;
  delete window.__tessaro;
});

describe('StagePowerClient in the desktop shell', () => {
  it('runs one call at a time, each after the previous settled, failure or not, with its own result', async () => {
    const shell = fakeShell();
    const { setStagePower } = await loadClient(shell.internals);
    const first = setStagePower(true);
    const second = setStagePower(false);
    const third = setStagePower(true);
    await vi.waitFor(() => expect(shell.pending).toHaveLength(1));
    expect(shell.pending[0].args).toEqual({ active: true });

    shell.pending[0].reject('Could not prevent idle system sleep');
    await expect(first).rejects.toBe('Could not prevent idle system sleep');
    await vi.waitFor(() => expect(shell.pending).toHaveLength(2));
    expect(shell.pending[1].args).toEqual({ active: false });
    shell.pending[1].resolve(null);
    await expect(second).resolves.toBeUndefined();
    await vi.waitFor(() => expect(shell.pending).toHaveLength(3));
    shell.pending[2].reject('Power worker did not respond');
    await expect(third).rejects.toBe('Power worker did not respond');
    expect(shell.internals.invoke).toHaveBeenCalledTimes(3);
  });

  it('passes on problem texts and null, ignores other payloads, and stops listening when asked', async () => {
    const shell = fakeShell();
    const { listenStagePowerProblems } = await loadClient(shell.internals);
    const seen: (string | null)[] = [];
    const stop = await listenStagePowerProblems((p) => seen.push(p));
    shell.emit('Could not prevent idle display sleep');
    shell.emit(42);
    shell.emit({ text: 'x' });
    shell.emit(null);
    stop();
    shell.emit('after');
    expect(seen).toEqual(['Could not prevent idle display sleep', null]);
    expect(shell.handlers.size).toBe(0);
  });
});

describe('StagePowerClient in a plain web page', () => {
  it('never calls the command and never listens', async () => {
    const { setStagePower, listenStagePowerProblems } = await loadClient();
    const late = fakeShell();
    window.__TESSARO_INTERNALS__ = late.internals;
    await expect(setStagePower(true)).resolves.toBeUndefined();
    const stop = await listenStagePowerProblems(() => {});
    stop();
    expect(late.internals.invoke).not.toHaveBeenCalled();
    expect(late.internals.listen).not.toHaveBeenCalled();
  });
});
