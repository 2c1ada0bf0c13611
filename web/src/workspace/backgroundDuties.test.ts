import { act, renderHook } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import type { PresetDestination } from '../model/types';
import { createMidiService } from '../services/midi';
import { linkBridgeTargets, midiOutputPorts, useMidiOutputSync, useQuorrelRecoveryToken } from './backgroundDuties';

const midi = (id: string, portName: string, extra: Partial<PresetDestination> = {}): PresetDestination => ({ id, kind: 'midi', name: id, enabled: true, portName, channel: 1, ...extra });

describe('linkBridgeTargets', () => {
  const targets = [
    { id: 'qa', midiPort: 'A' },
    { id: 'q1', midiPort: 'Twice' },
    { id: 'q2', midiPort: 'Twice' },
  ];
  it.each([
    ['an enabled destination on a reported port', midi('d', 'A'), 'qa'],
    ['a disabled one too', midi('d', 'A', { enabled: false }), 'qa'],
    ['not one that has a bridge', midi('d', 'A', { qlinkBridgeTargetId: 'mine' }), 'mine'],
    ['not one set to direct MIDI', midi('d', 'A', { qlinkBridgeTargetId: '' }), ''],
    ['not one whose port two targets report', midi('d', 'Twice'), undefined],
    ['not one without a port', midi('d', ''), undefined],
    ['not a companion destination', { id: 'd', kind: 'quorrel', name: 'Q', enabled: true, qlinkTargetId: 'A' } as PresetDestination, undefined],
  ])('%s', (_name, destination, bridge) => {
    const linked = linkBridgeTargets([destination], targets);
    expect((linked ?? [destination])[0].qlinkBridgeTargetId).toBe(bridge);
    if (bridge === destination.qlinkBridgeTargetId) expect(linked).toBeNull();
  });
});

describe('the MIDI output synchronisation', () => {
  it('syncs the enabled ports once each when they change, not when other fields do, and a plain page reads all disconnected', async () => {
    const syncPorts = vi.fn(async (ports: string[]) => ports.map((portName) => ({ portName, connected: true, error: null })));
    const service = createMidiService({ desktop: true, syncPorts });
    const onProblem = vi.fn();
    const { result, rerender } = renderHook((props: { list: PresetDestination[] }) => useMidiOutputSync(props.list, service, onProblem), {
      initialProps: { list: [midi('a', 'A'), midi('b', 'A'), midi('c', 'C', { enabled: false })] },
    });
    await act(async () => {});
    expect(syncPorts.mock.calls).toEqual([[['A'], false]]);
    expect(result.current).toEqual([{ portName: 'A', connected: true, error: null }]);
    rerender({ list: [midi('a', 'A', { name: 'Renamed' }), midi('b', 'A')] });
    await act(async () => {});
    expect(syncPorts).toHaveBeenCalledTimes(1);
    rerender({ list: [midi('a', 'A'), midi('c', 'C')] });
    await act(async () => {});
    expect(syncPorts.mock.calls.at(-1)).toEqual([['A', 'C'], false]);
    expect(onProblem).not.toHaveBeenCalled();
    expect(midiOutputPorts([midi('a', 'A')])).toEqual(['A']);
    const page = createMidiService({ desktop: false, syncPorts });
    expect(await page.syncMidiOutputs(['A'])).toEqual([{ portName: 'A', connected: false, error: 'browser: n/a' }]);
  });
});

describe('the companion recovery token', () => {
  it('rises when the host is ready again or reports another instance, plus the output revision', () => {
    const { result, rerender } = renderHook((props: { ready: boolean; instanceId: string; revision: number }) =>
      useQuorrelRecoveryToken({ ready: props.ready, instanceId: props.instanceId }, props.revision),
    { initialProps: { ready: true, instanceId: 'a', revision: 0 } });
    expect(result.current).toBe(0);
    rerender({ ready: false, instanceId: 'a', revision: 0 });
    expect(result.current).toBe(0);
    rerender({ ready: true, instanceId: 'a', revision: 0 });
    expect(result.current).toBe(1);
    rerender({ ready: true, instanceId: 'b', revision: 2 });
    expect(result.current).toBe(4);
  });

  it('the render that first shows the host back already carries the risen token, so a screen reloads once', () => {
    const shown: string[] = [];
    const { rerender } = renderHook((props: { ready: boolean; instanceId: string }) => {
      const token = useQuorrelRecoveryToken(props, 0);
      const line = `${props.ready} ${props.instanceId} ${token}`;
      if (shown.at(-1) !== line) shown.push(line);
    }, { initialProps: { ready: false, instanceId: 'a' } });
    rerender({ ready: true, instanceId: 'a' });
    rerender({ ready: true, instanceId: 'b' });
    expect(shown).toEqual(['false a 0', 'true a 1', 'true b 2']);
  });

  it('tells each return once; a run started anew does not count its first ready status', () => {
    const onBack = vi.fn();
    const { result, rerender } = renderHook((props: { status: { ready: boolean; instanceId: string } | null; watching: boolean }) =>
      useQuorrelRecoveryToken(props.status, 0, onBack, props.watching),
    { initialProps: { status: { ready: true, instanceId: 'a' } as { ready: boolean; instanceId: string } | null, watching: true } });
    rerender({ status: { ready: true, instanceId: 'b' }, watching: true });
    rerender({ status: { ready: true, instanceId: 'b' }, watching: true });
    expect(onBack).toHaveBeenCalledTimes(1);
    rerender({ status: null, watching: false });
    rerender({ status: { ready: true, instanceId: 'c' }, watching: true });
    expect(onBack).toHaveBeenCalledTimes(1);
    expect(result.current).toBe(1);
  });
});
