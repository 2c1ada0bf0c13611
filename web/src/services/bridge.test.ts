import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { TessaroInternals } from './bridge';

type Bridge = typeof import('./bridge');
type EventHandler = (e: { event: string; payload: unknown }) => void;
type ChannelCallback = (index: number, value: unknown) => void;

// Each case loads its own copy of the module, because the bridge decides at
// load time whether it runs in the shell.
async function loadBridge(): Promise<Bridge> {
  vi.resetModules();
  return import('./bridge');
}

/** Stands in for the script the shell injects, recording what the page asks of it. */
function fakeInternals() {
  const handlers = new Map<string, Set<EventHandler>>();
  const channels: ChannelCallback[] = [];
  const unlistenCalls = vi.fn();
  const internals = {
    invoke: vi.fn<TessaroInternals['invoke']>(async () => null),
    listen: vi.fn((event: string, handler: EventHandler) => {
      const set = handlers.get(event) ?? new Set<EventHandler>();
      set.add(handler);
      handlers.set(event, set);
      return () => {
        unlistenCalls(event);
        set.delete(handler);
      };
    }),
    registerChannel: vi.fn((cb: ChannelCallback) => {
      channels.push(cb);
      return 40 + channels.length;
    }),
  } satisfies TessaroInternals;
  const emit = (event: string, payload: unknown) => {
    for (const handler of handlers.get(event) ?? []) handler({ event, payload });
  };
  return { internals, emit, channels, unlistenCalls };
}

afterEach(() => {
  delete window.__TESSARO_INTERNALS__;
  delete window.__tessaro;
});

describe('in a plain web page', () => {
  let bridge: Bridge;
  beforeEach(async () => {
    bridge = await loadBridge();
  });

  it('is not the desktop shell and exposes nothing for WebDriver', () => {
    expect(bridge.isDesktopShell).toBe(false);
    expect(window.__tessaro).toBeUndefined();
  });

  it('answers every command with null without calling anything, even if internals appear later', async () => {
    const late = fakeInternals();
    window.__TESSARO_INTERNALS__ = late.internals;
    await expect(bridge.invoke('audio_status')).resolves.toBeNull();
    await expect(bridge.invoke('audio_backing_volume', { volume: 0.5 })).resolves.toBeNull();
    expect(late.internals.invoke).not.toHaveBeenCalled();
  });

  it('gives a callable unlisten from listen', async () => {
    const handler = vi.fn();
    const unlisten = await bridge.listen('status', handler);
    expect(() => {
      unlisten();
      unlisten();
    }).not.toThrow();
    expect(handler).not.toHaveBeenCalled();
  });

  it('serialises channels as distinct channel references that never receive', () => {
    const onmessage = vi.fn();
    const a = new bridge.Channel<number>(onmessage);
    const b = new bridge.Channel<number>();
    const json = JSON.stringify({ a, b });
    const parsed = JSON.parse(json) as { a: string; b: string };
    expect(parsed.a).toMatch(/^__CHANNEL__:\d+$/);
    expect(parsed.b).toMatch(/^__CHANNEL__:\d+$/);
    expect(parsed.a).not.toBe(parsed.b);
    expect(onmessage).not.toHaveBeenCalled();
  });
});

describe('in the desktop shell', () => {
  let fake: ReturnType<typeof fakeInternals>;
  let bridge: Bridge;
  beforeEach(async () => {
    fake = fakeInternals();
    window.__TESSARO_INTERNALS__ = fake.internals;
    bridge = await loadBridge();
  });

  it('is the desktop shell', () => {
    expect(bridge.isDesktopShell).toBe(true);
  });

  it.each([
    { name: 'audio_status', call: () => bridge.invoke('audio_status'), sent: {} },
    { name: 'audio_backing_volume', call: () => bridge.invoke('audio_backing_volume', { volume: 0.5 }), sent: { volume: 0.5 } },
    {
      name: 'find_library_audio',
      call: () => bridge.invoke('find_library_audio', { folder: '/tmp/a b', fileNames: ['x.wav', 'y.wav'] }),
      sent: { folder: '/tmp/a b', fileNames: ['x.wav', 'y.wav'] },
    },
  ])('passes $name and its arguments through and returns the reply', async ({ name, call, sent }) => {
    fake.internals.invoke.mockResolvedValueOnce({ ok: name });
    await expect(call()).resolves.toEqual({ ok: name });
    expect(fake.internals.invoke).toHaveBeenCalledExactlyOnceWith(name, sent);
  });

  it('rejects with the native error text unchanged', async () => {
    fake.internals.invoke.mockRejectedValueOnce('unknown variant `loud`, expected `stereo`, `mono`');
    await expect(bridge.invoke('audio_init', { outputs: [], metroOutputId: '*' })).rejects.toBe(
      'unknown variant `loud`, expected `stereo`, `mono`',
    );
  });

  it('turns a synchronous failure of the internals into a rejection', async () => {
    fake.internals.invoke.mockImplementationOnce(() => {
      throw 'bridge gone';
    });
    const reply = bridge.invoke('audio_status');
    await expect(reply).rejects.toBe('bridge gone');
  });

  it('delivers events until unlisten, and unsubscribes only once', async () => {
    const seen: unknown[] = [];
    const unlisten = await bridge.listen<{ level: number }>('audio-status', (e) => seen.push(e));
    fake.emit('audio-status', { level: 1 });
    fake.emit('other-event', { level: 9 });
    unlisten();
    unlisten();
    fake.emit('audio-status', { level: 2 });
    expect(seen).toEqual([{ event: 'audio-status', payload: { level: 1 } }]);
    expect(fake.unlistenCalls).toHaveBeenCalledTimes(1);
  });

  it('serialises a channel by the id the internals gave it', () => {
    const channel = new bridge.Channel<number>();
    expect(fake.internals.registerChannel).toHaveBeenCalledTimes(1);
    expect(JSON.stringify({ onProgress: channel })).toBe(
      `{"onProgress":"__CHANNEL__:${channel.id}"}`,
    );
    expect(channel.id).toBe(41);
  });

  it.each([
    { arrivals: [0, 1, 2], delivered: [0, 1, 2] },
    { arrivals: [2, 0, 1], delivered: [0, 1, 2] },
    { arrivals: [3, 1, 2, 0, 4], delivered: [0, 1, 2, 3, 4] },
    { arrivals: [1, 2], delivered: [] },
    { arrivals: [0, 0, 2, 2, 1], delivered: [0, 1, 2] },
    { arrivals: [0, -1, 1.5, Number.NaN, 1], delivered: [0, 1] },
  ])('delivers channel values in index order for arrivals $arrivals', ({ arrivals, delivered }) => {
    const seen: string[] = [];
    new bridge.Channel<string>((v) => seen.push(v));
    const send = fake.channels[0]!;
    for (const index of arrivals) send(index, `v${index}`);
    expect(seen).toEqual(delivered.map((i) => `v${i}`));
  });

  it('uses a handler set after construction', () => {
    const channel = new bridge.Channel<number>();
    const seen: number[] = [];
    channel.onmessage = (v) => seen.push(v);
    fake.channels[0]!(1, 11);
    fake.channels[0]!(0, 10);
    expect(seen).toEqual([10, 11]);
  });

  it('keeps later values flowing when a handler throws', () => {
    const seen: number[] = [];
    new bridge.Channel<number>((v) => {
      seen.push(v);
      if (v === 0) throw new Error('handler broke');
    });
    const send = fake.channels[0]!;
    send(2, 2);
    send(1, 1);
    expect(() => send(0, 0)).toThrow('handler broke');
    send(3, 3);
    expect(seen).toEqual([0, 1, 2, 3]);
  });

  it('exposes invoke and listen on window.__tessaro for WebDriver scripts', async () => {
    expect(window.__tessaro).toBeDefined();
    fake.internals.invoke.mockResolvedValueOnce(7);
    await expect(window.__tessaro!.invoke('get_count')).resolves.toBe(7);
    expect(fake.internals.invoke).toHaveBeenCalledWith('get_count', {});
    const handler = vi.fn();
    const unlisten = await window.__tessaro!.listen('ping', handler);
    fake.emit('ping', 1);
    unlisten();
    expect(handler).toHaveBeenCalledExactlyOnceWith({ event: 'ping', payload: 1 });
  });
});
