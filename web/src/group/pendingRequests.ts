// Start requests waiting for the group server's answer, keyed by the answer
// type and the command id, each failing on its own timer.
import type { GroupTimers, TimerHandle } from './groupTimers';
import { GROUP_MESSAGES } from './groupMessages';

const MAX_PENDING = 4;
const PREPARE_TIMEOUT_MS = 1000;
const OTHER_TIMEOUT_MS = 250;

interface Waiting {
  resolve: () => void;
  reject: (error: Error) => void;
  timer: TimerHandle;
}

export class PendingRequests {
  private readonly waiting = new Map<string, Waiting>();

  constructor(private readonly timers: GroupTimers) {}

  get size(): number {
    return this.waiting.size;
  }

  request(type: string, id: string, send: () => void): Promise<void> {
    const key = `${type}:${id}`;
    if (this.waiting.size >= MAX_PENDING || this.waiting.has(key)) {
      return Promise.reject(new Error(GROUP_MESSAGES.startBusy));
    }
    return new Promise<void>((resolve, reject) => {
      const timer = this.timers.setTimeout(
        () => this.fail(key, new Error(GROUP_MESSAGES.startTimeout)),
        type === 'start_prepared' ? PREPARE_TIMEOUT_MS : OTHER_TIMEOUT_MS,
      );
      this.waiting.set(key, { resolve, reject, timer });
      try {
        send();
      } catch (error) {
        this.fail(key, error instanceof Error ? error : new Error(String(error)));
      }
    });
  }

  /** Settles the request of that type and id, if one waits. */
  settle(type: string, id: unknown, accepted: unknown, message: unknown): void {
    if (typeof id !== 'string') return;
    const key = `${type}:${id}`;
    const entry = this.waiting.get(key);
    if (!entry) return;
    this.waiting.delete(key);
    this.timers.clearTimeout(entry.timer);
    if (accepted === true) entry.resolve();
    else entry.reject(new Error(typeof message === 'string' && message !== '' ? message : GROUP_MESSAGES.startRefused));
  }

  /** Fails everything that waits: the connection they were asked on is gone. */
  close(): void {
    for (const key of [...this.waiting.keys()]) this.fail(key, new Error(GROUP_MESSAGES.connectionChanged));
  }

  private fail(key: string, error: Error): void {
    const entry = this.waiting.get(key);
    if (!entry) return;
    this.waiting.delete(key);
    this.timers.clearTimeout(entry.timer);
    entry.reject(error);
  }
}
