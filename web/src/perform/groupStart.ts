// The stage screen's scheduled group start: one at a time. A newer schedule,
// a cancel or an adopted native start makes every callback of the older one
// see that it is no longer current, so a slow preparation can never start a
// song the group has moved away from.
import type { TransportState } from '../group/queuePlan';

export type StillCurrent = () => boolean;

export interface StartTimers {
  /** The interface clock in milliseconds, the clock of `executeAt`. */
  now(): number;
  setTimeout(run: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export const screenTimers: Omit<StartTimers, 'now'> = {
  setTimeout: (run, ms) => globalThis.setTimeout(run, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof globalThis.setTimeout>),
};

export class GroupStartScheduler {
  private generation = 0;
  private timer: unknown = null;
  private nativeCancel: (() => void) | null = null;

  constructor(private readonly timers: StartTimers) {}

  /**
   * Runs `prepare`; unless it answers false (or the schedule was replaced
   * meanwhile), `fire` runs when the clock reaches the transport's
   * `executeAt`, at once when that has passed.
   */
  schedule(
    transport: TransportState,
    fire: (current: StillCurrent) => void,
    prepare: (current: StillCurrent) => Promise<boolean>,
    nativeCancel: () => void,
  ): void {
    this.cancel();
    const generation = ++this.generation;
    const current = () => generation === this.generation;
    this.nativeCancel = nativeCancel;
    void prepare(current).then((go) => {
      if (!go || !current()) return;
      const wait = Math.max(0, transport.executeAt - this.timers.now());
      this.timer = this.timers.setTimeout(() => {
        this.timer = null;
        if (current()) fire(current);
      }, wait);
    });
  }

  /** Invalidates the schedule and withdraws a start it left in the engine. */
  cancel(): void {
    const cancel = this.nativeCancel;
    this.invalidate();
    cancel?.();
  }

  /** The native group layer runs the start itself: only the timers go. */
  adoptNative(): void {
    this.invalidate();
  }

  private invalidate() {
    this.generation += 1;
    this.nativeCancel = null;
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = null;
  }
}
