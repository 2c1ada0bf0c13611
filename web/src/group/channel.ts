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

/** The most participants a room's list is taken with; the rest are left out. */
export const MAX_PARTICIPANTS = 64;
/** Names longer than a device name can be are cut to this many characters. */
export const MAX_PARTICIPANT_NAME = 32;
/** An id longer than this is no participant of ours. */
const MAX_PARTICIPANT_ID = 128;

/** The first `count` code points of a text, reading no further: a name sent may be megabytes long. */
function firstCodePoints(text: string, count: number): string {
  let end = 0;
  let taken = 0;
  for (const point of text) {
    if (taken === count) break;
    end += point.length;
    taken++;
  }
  return text.slice(0, end);
}

/**
 * A participant list as a room sends it: entries without a string id are
 * dropped, and the list, its names and its ids are bounded, since a peer
 * or server may send anything.
 */
export function readParticipants(value: unknown, connection: ParticipantConnection): GroupParticipant[] {
  if (!Array.isArray(value)) return [];
  const list: GroupParticipant[] = [];
  for (const item of value) {
    if (list.length === MAX_PARTICIPANTS) break;
    if (!isObjectAction(item)) continue;
    const p = item as unknown as Record<string, unknown>;
    if (typeof p.id !== 'string' || p.id.length > MAX_PARTICIPANT_ID) continue;
    const entry: GroupParticipant = {
      id: p.id,
      name: typeof p.name === 'string' ? firstCodePoints(p.name, MAX_PARTICIPANT_NAME) : '',
      master: p.master === true,
      ready: p.ready === true,
      readyFor: isObjectAction(p.readyFor) ? (p.readyFor as unknown as QueueReadyFor) : null,
      connection,
    };
    if (p.connected === false) entry.connected = false;
    list.push(entry);
  }
  return list;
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
