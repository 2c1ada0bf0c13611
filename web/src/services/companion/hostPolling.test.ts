import { act, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { KestrinLaunchResult, KestrinResponse } from '../records/kestrin';
import { FRESH_MEMORY, type HostMemory, observeHost, useCompanionHost } from './hostPolling';

const status = (ready: boolean, instanceId: string) => ({ ready, instanceId, protocolVersion: 3 }) as KestrinResponse;

describe('the host comes back', () => {
  // Each row: the statuses in order (null: a failed read), and after which of them the host counts as back.
  it.each([
    ['the first ready status of a run is not a return', [status(true, 'a')], []],
    ['ready again after not ready', [status(true, 'a'), status(false, 'a'), status(true, 'a')], [2]],
    ['ready again after a failed read', [status(true, 'a'), null, status(true, 'a')], [2]],
    ['first found not ready, then ready', [status(false, ''), status(true, 'a')], [1]],
    ['a failed read first does not count as received', [null, status(true, 'a')], []],
    ['a new instance while ready, ready never went false', [status(true, 'a'), status(true, 'b')], [1]],
    ['an instance id that goes empty and comes back the same is not new', [status(true, 'a'), status(true, ''), status(true, 'a')], []],
    ['a new instance not yet ready is not back; its ready edge is', [status(true, 'a'), status(false, 'b'), status(true, 'b')], [2]],
    ['steady ready', [status(true, 'a'), status(true, 'a'), status(true, 'a')], []],
  ] as const)('%s', (_, sequence, expected) => {
    let memory: HostMemory = FRESH_MEMORY;
    const backs: number[] = [];
    sequence.forEach((s, i) => {
      const seen = observeHost(memory, s);
      memory = seen.memory;
      if (seen.back) backs.push(i);
    });
    expect(backs).toEqual(expected);
  });
});

describe('the main view polls the host', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function scriptedHost(statuses: (KestrinResponse | null)[], launch: () => Promise<KestrinLaunchResult> = async () => ({ launched: true, alreadyRunning: false, path: '' })) {
    const reads: number[] = [];
    let i = 0;
    const service = {
      launch: vi.fn(launch),
      cachedStatus: vi.fn(async () => {
        reads.push(Date.now());
        return statuses[Math.min(i++, statuses.length - 1)];
      }),
    };
    return { service, reads };
  }

  it('launches first and reads every second after the last read ended', async () => {
    const { service, reads } = scriptedHost([status(true, 'a'), status(true, 'a'), status(true, 'b'), status(true, 'b')]);
    const { result } = renderHook(() => useCompanionHost({ active: true, service }));
    await act(async () => {});
    expect(service.launch).toHaveBeenCalledTimes(1);
    expect(result.current.status).toMatchObject({ instanceId: 'a' });
    expect(result.current.launching).toBe(false);
    await act(async () => vi.advanceTimersByTimeAsync(999));
    expect(reads).toHaveLength(1);
    await act(async () => vi.advanceTimersByTimeAsync(1));
    expect(reads).toHaveLength(2);
    await act(async () => vi.advanceTimersByTimeAsync(1000));
    expect(result.current.status).toMatchObject({ instanceId: 'b' });
  });

  it('never starts a read before the previous one ended, however long it takes', async () => {
    let finish: (s: KestrinResponse) => void = () => {};
    const service = {
      launch: vi.fn(async () => ({ launched: true, alreadyRunning: false, path: '' })),
      cachedStatus: vi.fn(() => new Promise<KestrinResponse | null>((resolve) => (finish = resolve))),
    };
    renderHook(() => useCompanionHost({ active: true, service }));
    await act(async () => vi.advanceTimersByTimeAsync(10_000));
    expect(service.cachedStatus).toHaveBeenCalledTimes(1);
    await act(async () => finish(status(true, 'a')));
    await act(async () => vi.advanceTimersByTimeAsync(999));
    expect(service.cachedStatus).toHaveBeenCalledTimes(1);
    await act(async () => vi.advanceTimersByTimeAsync(1));
    expect(service.cachedStatus).toHaveBeenCalledTimes(2);
  });

  it('a failed launch is only logged; polling goes on', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    const { service } = scriptedHost([null, status(true, 'a')], async () => {
      throw 'Quorrel not found';
    });
    const { result } = renderHook(() => useCompanionHost({ active: true, service }));
    await act(async () => {});
    expect(log).toHaveBeenCalledWith('[Quorrel]', 'Quorrel not found');
    expect(result.current.status).toBeNull();
    await act(async () => vi.advanceTimersByTimeAsync(1000));
    expect(result.current.status).toMatchObject({ ready: true });
    log.mockRestore();
  });

  it('stops when turned off, and a read ending after the stop changes nothing', async () => {
    let finish: (s: KestrinResponse) => void = () => {};
    const service = {
      launch: vi.fn(async () => ({ launched: true, alreadyRunning: false, path: '' })),
      cachedStatus: vi.fn(() => new Promise<KestrinResponse | null>((resolve) => (finish = resolve))),
    };
    const { result, rerender } = renderHook((props: { active: boolean }) => useCompanionHost({ active: props.active, service }), { initialProps: { active: true } });
    await act(async () => {});
    rerender({ active: false });
    await act(async () => finish(status(true, 'a')));
    expect(result.current.status).toBeNull();
    await act(async () => vi.advanceTimersByTimeAsync(5000));
    expect(service.cachedStatus).toHaveBeenCalledTimes(1);
    rerender({ active: true });
    await act(async () => finish(status(true, 'b')));
    expect(result.current.status).toMatchObject({ instanceId: 'b' });
  });

  it('reconnect launches unless a launch runs, and reports its failure', async () => {
    let fail: (e: unknown) => void = () => {};
    const { service } = scriptedHost([status(false, '')], () => new Promise((_, reject) => (fail = reject)));
    const onReconnectError = vi.fn();
    const { result } = renderHook(() => useCompanionHost({ active: false, service, onReconnectError }));
    let running: Promise<void> = Promise.resolve();
    act(() => {
      running = result.current.reconnect();
    });
    expect(result.current.launching).toBe(true);
    await act(async () => result.current.reconnect());
    expect(service.launch).toHaveBeenCalledTimes(1);
    await act(async () => {
      fail('Quorrel response timed out');
      await running;
    });
    expect(onReconnectError).toHaveBeenCalledWith('Quorrel response timed out');
    expect(result.current.launching).toBe(false);
  });
});
