// The common shape of the two group channels (internet and LAN) that the
// session client joins into one session.
import type { QueueReadyFor, TransportState } from './queuePlan';

export type ChannelStatus = 'disconnected' | 'connecting' | 'connected';
export type ParticipantConnection = 'server' | 'local' | 'both';
export type GroupAction = 'play' | 'stop' | TransportState;

export interface GroupParticipant {
  id: string;
  name: string;
  master: boolean;
  ready: boolean;
  readyFor?: QueueReadyFor | null;
  connection: ParticipantConnection;
  /** False when the room reports this device's link as lost. */
  connected?: boolean;
}

/** Present while this device is master and the channel can agree starts. */
export interface StartChannel {
  /** The native socket id or LAN operation the native start runs over; null on a browser socket. */
  native: string | number | null;
  prepare(action: GroupAction, id: string): Promise<void>;
  commit(id: string, executeAt: number): Promise<void>;
  cancel(id: string): Promise<void> | void;
}

export interface ChannelState {
  status: ChannelStatus;
  code: string;
  master: boolean;
  ready: boolean;
  participants: GroupParticipant[];
  problem: string | null;
}

/** A command that reached the channel, on the interface clock. */
export type CommandSink = (action: GroupAction, commandId: string) => void;

export function isObjectAction(action: unknown): action is TransportState {
  return typeof action === 'object' && action !== null && !Array.isArray(action);
}

/** The action with its executeAt moved by `delta` ms; other actions unchanged. */
export function shiftExecuteAt<T>(action: T, delta: number): T {
  if (!isObjectAction(action) || typeof action.executeAt !== 'number') return action;
  return { ...action, executeAt: action.executeAt + delta };
}

/** A list that forgets its oldest entry past `limit`. */
export class BoundedSet<T> {
  private readonly items = new Set<T>();
  constructor(private readonly limit: number) {}
  has(item: T): boolean {
    return this.items.has(item);
  }
  add(item: T): void {
    this.items.delete(item);
    this.items.add(item);
    if (this.items.size > this.limit) this.items.delete(this.items.values().next().value as T);
  }
  clear(): void {
    this.items.clear();
  }
}
