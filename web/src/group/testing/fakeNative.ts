// A stand-in for the program's live socket commands in the group tests.
import { WebSocket } from 'ws';
import type { NativeBridge } from '../nativeSocket';

type Handler = (event: { payload: unknown }) => void;

/**
 * Stands in for the program's live socket commands: keeps the calls, and
 * either only records them or carries them over a real socket the way the
 * program does (its own query pairs, every server message as an event).
 */
export class FakeNative implements NativeBridge {
  calls: { name: string; args: Record<string, unknown> }[] = [];
  handlers = new Set<Handler>();
  sockets = new Map<string, WebSocket>();
  failOpen: string | null = null;
  failSend: string | null = null;
  connect = false;
  holdOpen: (() => void) | null = null;
  hold = false;

  emit(id: string, event: string, data: unknown = null): void {
    for (const h of [...this.handlers]) h({ payload: { id, event, data } });
  }

  listen(_event: string, handler: Handler): Promise<() => void> {
    this.handlers.add(handler);
    return Promise.resolve(() => this.handlers.delete(handler));
  }

  invoke(name: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ name, args });
    const id = args.id as string;
    if (name === 'native_live_socket_open') {
      if (this.failOpen) return Promise.reject(this.failOpen);
      if (this.hold) return new Promise((done) => (this.holdOpen = () => done(null)));
      if (this.connect) {
        const url = new URL(args.url as string);
        url.searchParams.delete('start_protocol');
        url.searchParams.set('queue_failure_protocol', '1');
        url.searchParams.set('start_protocol', '4');
        const ws = new WebSocket(url);
        this.sockets.set(id, ws);
        ws.on('open', () => this.emit(id, 'open'));
        ws.on('message', (data) => this.emit(id, 'message', { ...JSON.parse(String(data)), native_applied: 7 }));
        ws.on('close', () => this.emit(id, 'close'));
      }
    }
    if (name === 'native_live_socket_send') {
      if (this.failSend) return Promise.reject(this.failSend);
      this.sockets.get(id)?.send(args.data as string);
    }
    if (name === 'native_live_socket_close') this.sockets.get(id)?.close();
    return Promise.resolve(null);
  }
}

