import { act, cleanup, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { emptyRepertoire } from '../model/types';
import type { EngineStatus } from '../services/records/audio';
import { type AudioSettings, defaultAudioSettings } from '../settings/audioSettings';
import { type EngineService, useAudioEngine } from './useAudioEngine';

/** An engine whose answers the test hands out one at a time. */
function fakeEngine() {
  const inits: { args: Parameters<EngineService['configureOutputs']>[0]; settle: (error?: string) => void }[] = [];
  const statuses: ((status: Partial<EngineStatus> | null) => void)[] = [];
  const service = {
    configureOutputs: vi.fn(
      (args: Parameters<EngineService['configureOutputs']>[0]) =>
        new Promise<number | null>((resolve, reject) => {
          inits.push({ args, settle: (error) => (error === undefined ? resolve(48_000) : reject(error)) });
        }),
    ),
    status: vi.fn(() => new Promise<EngineStatus | null>((resolve) => statuses.push((s) => resolve(s as EngineStatus)))),
    setVolumes: vi.fn(async () => null),
  } satisfies EngineService;
  return { service, inits, statuses };
}

const base = defaultAudioSettings(emptyRepertoire());
const withDevice = (device: string): AudioSettings => ({ ...base, outputs: [{ ...base.outputs[0], device }] });
const flush = () => act(async () => {});
const tick = (ms: number) => act(async () => void vi.advanceTimersByTime(ms));

function mount(engine: ReturnType<typeof fakeEngine>, settings = base, onReconnected = vi.fn()) {
  const view = renderHook((props: { settings: AudioSettings; reconnectKey: string }) =>
    useAudioEngine(props.settings, props.reconnectKey, onReconnected, engine.service),
    { initialProps: { settings, reconnectKey: '' } },
  );
  return { ...view, onReconnected };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('the output connection controller', () => {
  it('configures the outputs at once, by force, with the default device as null', async () => {
    const engine = fakeEngine();
    const { result } = mount(engine);
    await flush();
    expect(engine.inits.map((i) => i.args)).toEqual([
      { outputs: [{ id: 'output-1', device: null, mode: 'stereo', channels: [0, 1] }], metroOutputId: 'output-1', outputMode: 'direct', force: true },
    ]);
    expect(result.current.busy).toBe(true);
    await act(async () => engine.inits[0].settle());
    expect(result.current).toMatchObject({ busy: false, error: '', revision: 1 });
  });

  it('runs only the newest of the requests queued behind a run', async () => {
    const engine = fakeEngine();
    const { rerender, result } = mount(engine);
    await flush();
    for (const device of ['stage_a', 'stage_b', 'stage_c']) rerender({ settings: withDevice(device), reconnectKey: '' });
    await flush();
    expect(engine.inits).toHaveLength(1);
    await act(async () => engine.inits[0].settle());
    expect(result.current.busy).toBe(true);
    expect(engine.inits.map((i) => i.args.outputs[0].device)).toEqual([null, 'stage_c']);
    await act(async () => engine.inits[1].settle());
    expect(result.current).toMatchObject({ busy: false, revision: 2 });
    // Equal settings in a new object change nothing.
    rerender({ settings: withDevice('stage_c'), reconnectKey: '' });
    await flush();
    expect(engine.inits).toHaveLength(2);
  });

  it('polls the status every second for its error, skipping while a poll is out', async () => {
    const engine = fakeEngine();
    const { result } = mount(engine);
    await flush();
    await act(async () => engine.inits[0].settle());
    await tick(1000);
    expect(engine.service.status).toHaveBeenCalledTimes(1);
    await tick(2000);
    expect(engine.service.status).toHaveBeenCalledTimes(1);
    await act(async () => engine.statuses[0]({ error: 'audio output failed' }));
    expect(result.current.error).toBe('audio output failed');
    await tick(1000);
    await act(async () => engine.statuses[1]({ error: null }));
    expect(result.current.error).toBe('');
  });

  it('drops a status read across the start of a configuration run', async () => {
    const engine = fakeEngine();
    const { rerender, result } = mount(engine);
    await flush();
    await act(async () => engine.inits[0].settle());
    await tick(1000);
    rerender({ settings: withDevice('stage_b'), reconnectKey: '' });
    await flush();
    await act(async () => engine.inits[1].settle());
    await act(async () => engine.statuses[0]({ error: 'stale' }));
    expect(result.current.error).toBe('');
  });

  it('stops polling while the configuration fails, until a later run succeeds', async () => {
    const engine = fakeEngine();
    const { rerender, result } = mount(engine);
    await flush();
    await act(async () => engine.inits[0].settle('output not found: stage_b'));
    expect(result.current).toMatchObject({ error: 'output not found: stage_b', busy: false, revision: 0 });
    await tick(5000);
    expect(engine.service.status).not.toHaveBeenCalled();

    // A changed setting tries again; while it also fails, still no poll.
    rerender({ settings: withDevice('stage_a'), reconnectKey: '' });
    await flush();
    await act(async () => engine.inits[1].settle('Аудиовыход уже подключается. Дождитесь результата.'));
    await tick(3000);
    expect(engine.service.status).not.toHaveBeenCalled();

    act(() => result.current.reconnect());
    await flush();
    await act(async () => engine.inits[2].settle());
    expect(result.current).toMatchObject({ error: '', revision: 1 });
    await tick(1000);
    expect(engine.service.status).toHaveBeenCalledTimes(1);
  });

  it('a reconnection reconfigures and, once it succeeds, tells the root once', async () => {
    const engine = fakeEngine();
    const { result, onReconnected, rerender } = mount(engine);
    await flush();
    await act(async () => engine.inits[0].settle());
    act(() => result.current.reconnect());
    await flush();
    await act(async () => engine.inits[1].settle('busy'));
    expect(onReconnected).not.toHaveBeenCalled();
    rerender({ settings: base, reconnectKey: 'q1|true|48000|256' });
    await flush();
    await act(async () => engine.inits[2].settle());
    expect(onReconnected).toHaveBeenCalledTimes(1);
    rerender({ settings: base, reconnectKey: 'q1|false|48000|256' });
    await flush();
    await act(async () => engine.inits[3].settle());
    expect(onReconnected).toHaveBeenCalledTimes(1);
    expect(engine.inits).toHaveLength(4);
  });

  it('sends the click volume with the backing at unity whenever it changes', async () => {
    const engine = fakeEngine();
    const { rerender } = mount(engine);
    await flush();
    rerender({ settings: { ...base, metroVolume: 1.2 }, reconnectKey: '' });
    await flush();
    expect(engine.service.setVolumes.mock.calls).toEqual([[{ backing: 1, metro: 0.65 }], [{ backing: 1, metro: 1.2 }]]);
    expect(engine.inits).toHaveLength(1);
  });
});
