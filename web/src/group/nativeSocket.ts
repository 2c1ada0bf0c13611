// The native live socket dressed as a browser WebSocket: the program holds
// the real connection and reconnects it by itself; this side opens, writes
// and closes it by command and hears about it through one event.
import { GROUP_MESSAGES } from './groupMessages';

export interface NativeBridge {
  invoke(name: 'native_live_socket_open', args: { id: string; url: string }): Promise<unknown>;
  invoke(name: 'native_live_socket_send', args: { id: string; data: string }): Promise<unknown>;
  invoke(name: 'native_live_socket_close', args: { id: string }): Promise<unknown>;
  listen(event: string, handler: (event: { payload: unknown }) => void): Promise<() => void>;
}

export const SOCKET_CONNECTING = 0;
export const SOCKET_OPEN = 1;
export const SOCKET_CLOSED = 3;

/** What the channel needs of a socket; a browser WebSocket has it too. */
export interface GroupSocket {
  readonly readyState: number;
  send(data: string): void;
  close(): void;
  addEventListener(type: string, listener: (event: Event & { data?: unknown }) => void): void;
}

interface NativeSocketEvent {
  id?: unknown;
  event?: unknown;
  data?: unknown;
}

export class NativeLiveSocket extends EventTarget implements GroupSocket {
  readonly id: string;
  readyState = SOCKET_CONNECTING;
  private unlisten: (() => void) | null = null;
  private listening = true;

  constructor(
    url: string,
    private readonly bridge: NativeBridge,
    id: string = crypto.randomUUID(),
  ) {
    super();
    this.id = id;
    void this.open(url);
  }

  private async open(url: string): Promise<void> {
    try {
      const unlisten = await this.bridge.listen('native-live-socket', (event) => this.receive(event.payload));
      if (!this.listening) {
        unlisten();
        return;
      }
      this.unlisten = unlisten;
      await this.bridge.invoke('native_live_socket_open', { id: this.id, url });
      if (this.readyState === SOCKET_CLOSED) await this.bridge.invoke('native_live_socket_close', { id: this.id }).catch(() => {});
    } catch {
      if (this.readyState === SOCKET_CLOSED) return;
      this.dispatchEvent(new Event('error'));
      this.close();
    }
  }

  private receive(payload: unknown): void {
    if (typeof payload !== 'object' || payload === null) return;
    const { id, event, data } = payload as NativeSocketEvent;
    if (id !== this.id || typeof event !== 'string' || this.readyState === SOCKET_CLOSED) return;
    switch (event) {
      case 'open':
        this.readyState = SOCKET_OPEN;
        this.dispatchEvent(new Event('open'));
        return;
      case 'reconnecting':
        this.readyState = SOCKET_CONNECTING;
        this.dispatchEvent(new Event('reconnecting'));
        return;
      case 'close':
        this.readyState = SOCKET_CLOSED;
        this.stopListening();
        this.dispatchEvent(new Event('close'));
        return;
      case 'message':
        this.dispatchEvent(new MessageEvent('message', { data: JSON.stringify(data) }));
        return;
      default:
        this.dispatchEvent(new Event(event));
    }
  }

  send(data: string): void {
    if (this.readyState !== SOCKET_OPEN) throw new Error(GROUP_MESSAGES.socketClosed);
    this.bridge.invoke('native_live_socket_send', { id: this.id, data }).catch(() => {
      const notice = { type: 'operation_error', message: GROUP_MESSAGES.commandNotSent };
      this.dispatchEvent(new MessageEvent('message', { data: JSON.stringify(notice) }));
    });
  }

  close(): void {
    if (this.readyState === SOCKET_CLOSED) return;
    this.readyState = SOCKET_CLOSED;
    this.stopListening();
    this.bridge.invoke('native_live_socket_close', { id: this.id }).catch(() => {});
    this.dispatchEvent(new Event('close'));
  }

  private stopListening(): void {
    this.listening = false;
    this.unlisten?.();
    this.unlisten = null;
  }
}
