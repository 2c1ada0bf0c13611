// Shared pieces of the group tests: the fake group server on loopback in
// virtual time, browser sockets from the `ws` package, and waits that are
// woken by the channel's own change events (nothing polls).
import { WebSocket, WebSocketServer } from 'ws';
import { type GroupServer, startGroupServer } from '../../../../tests/fakes/group_server/group_server.mjs';
import type { GroupSocket } from '../nativeSocket';
import { VirtualTimers } from './virtualTimers';

export type { GroupServer };

export async function startFake(timers: VirtualTimers, skew = 0): Promise<GroupServer> {
  return startGroupServer({ WebSocketServer, now: timers.now, skew });
}

export function browserSocket(url: string): GroupSocket {
  return new WebSocket(url) as unknown as GroupSocket;
}

interface Observable {
  subscribe(listener: () => void): () => void;
}

/** Resolves once `check` holds, re-checked on every change the source reports. */
export function until<S extends Observable>(source: S, check: (source: S) => boolean): Promise<void> {
  if (check(source)) return Promise.resolve();
  return new Promise((resolve) => {
    const stop = source.subscribe(() => {
      if (!check(source)) return;
      stop();
      resolve();
    });
  });
}
