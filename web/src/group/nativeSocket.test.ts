// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { GROUP_MESSAGES } from './groupMessages';
import { InternetChannel } from './internetChannel';
import { NativeLiveSocket, SOCKET_CLOSED, SOCKET_CONNECTING, SOCKET_OPEN } from './nativeSocket';
import { FakeNative } from './testing/fakeNative';
import { type GroupServer, startFake, until } from './testing/groupFixtures';
import { VirtualTimers } from './testing/virtualTimers';

const settle = () => new Promise((done) => setImmediate(done));

describe('the native live socket wrapper', () => {
  it('follows only its own events: open, reconnecting, message as JSON text, close ends listening', async () => {
    const native = new FakeNative();
    const socket = new NativeLiveSocket('wss://example.invalid/live-sessions/ws?code=123456', native, 'sock-1');
    const seen: string[] = [];
    for (const type of ['open', 'reconnecting', 'message', 'close', 'custom']) {
      socket.addEventListener(type, (e) => seen.push(type === 'message' ? `message ${(e as MessageEvent).data}` : type));
    }
    await settle();
    expect(native.calls[0]).toEqual({ name: 'native_live_socket_open', args: { id: 'sock-1', url: 'wss://example.invalid/live-sessions/ws?code=123456' } });
    expect(socket.readyState).toBe(SOCKET_CONNECTING);
    native.emit('sock-2', 'open');
    expect(socket.readyState).toBe(SOCKET_CONNECTING);
    native.emit('sock-1', 'open');
    expect(socket.readyState).toBe(SOCKET_OPEN);
    native.emit('sock-1', 'message', { type: 'participants', participants: [] });
    native.emit('sock-1', 'custom');
    native.emit('sock-1', 'reconnecting');
    expect(socket.readyState).toBe(SOCKET_CONNECTING);
    expect(() => socket.send('{}')).toThrow(GROUP_MESSAGES.socketClosed);
    native.emit('sock-1', 'close');
    expect(socket.readyState).toBe(SOCKET_CLOSED);
    expect(native.handlers.size).toBe(0);
    expect(seen).toEqual(['open', 'message {"type":"participants","participants":[]}', 'custom', 'reconnecting', 'close']);
  });

  it('a failed open reports an error and closes; a failed send comes back as an operation error', async () => {
    const native = new FakeNative();
    native.failOpen = 'invalid group socket endpoint';
    const failing = new NativeLiveSocket('ws://host/live-sessions/ws?code=123456', native, 'a');
    const events: string[] = [];
    failing.addEventListener('error', () => events.push('error'));
    failing.addEventListener('close', () => events.push('close'));
    await settle();
    expect(events).toEqual(['error', 'close']);
    expect(native.calls.map((c) => c.name)).toEqual(['native_live_socket_open', 'native_live_socket_close']);

    const sending = new FakeNative();
    sending.failSend = 'group socket closed';
    const socket = new NativeLiveSocket('ws://127.0.0.1/live-sessions/ws?code=123456', sending, 'b');
    await settle();
    sending.emit('b', 'open');
    const messages: string[] = [];
    socket.addEventListener('message', (e) => messages.push((e as MessageEvent).data as string));
    socket.send('{"type":"ready"}');
    await settle();
    expect(JSON.parse(messages[0])).toEqual({ type: 'operation_error', message: GROUP_MESSAGES.commandNotSent });
  });

  it('closed while opening, it closes the native socket once the open returns; closed before, it never opens', async () => {
    const native = new FakeNative();
    native.hold = true;
    const socket = new NativeLiveSocket('ws://127.0.0.1/live-sessions/ws?code=123456', native, 'c');
    await settle();
    socket.close();
    native.holdOpen!();
    await settle();
    expect(native.calls.map((c) => c.name)).toEqual(['native_live_socket_open', 'native_live_socket_close', 'native_live_socket_close']);
    const early = new FakeNative();
    new NativeLiveSocket('ws://127.0.0.1/live-sessions/ws?code=123456', early, 'd').close();
    await settle();
    expect(early.calls.map((c) => c.name)).toEqual(['native_live_socket_close']);
  });
});

describe('the internet channel over the native socket', () => {
  let timers: VirtualTimers;
  let server: GroupServer;
  beforeEach(async () => {
    timers = new VirtualTimers();
    server = await startFake(timers);
  });
  afterEach(() => server.close());

  it('speaks start protocol 4, offers its socket id for native starts, sends no resume and passes native_applied on', async () => {
    const native = new FakeNative();
    native.connect = true;
    const sockets: NativeLiveSocket[] = [];
    const master = new InternetChannel({
      baseUrl: server.origin,
      native: true,
      timers,
      openSocket: (url) => {
        const s = new NativeLiveSocket(url, native);
        sockets.push(s);
        return s;
      },
    });
    const received: unknown[] = [];
    master.onCommand = (action) => received.push(action);
    await master.create('Клавиши');
    const query = server.frames.find((f) => f.message?.query)!.message.query;
    expect(query).toMatchObject({ start_protocol: '4', queue_failure_protocol: '1' });
    expect(master.startChannel!.native).toBe(sockets[0].id);
    await until(master, (c) => c.clock.ready);
    master.send({ type: 'transport', trackId: 't', position: 0, playing: false, rate: 1, executeAt: 5 }, 'm:1');
    await until(master, () => received.length === 1);
    expect(received[0]).toMatchObject({ nativeApplied: 7, executeAt: 5 });

    // The program reconnects by itself: the channel waits and withdraws readiness.
    native.emit(sockets[0].id, 'reconnecting');
    expect(master.state).toMatchObject({ status: 'connecting', ready: false, problem: GROUP_MESSAGES.reconnecting });
    master.leave();
    await settle();
    expect(native.calls.filter((c) => c.name === 'native_live_socket_close')).toHaveLength(1);
    expect(server.received('resume')).toEqual([]);
  });
});
