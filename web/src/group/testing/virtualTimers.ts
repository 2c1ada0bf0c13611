// Virtual time for the group client's tests: timers fire only when the test
// moves the clock, in deadline order, as many as fall inside the step.
import type { GroupTimers, TimerHandle } from '../groupTimers';

interface Timer {
  at: number;
  seq: number;
  run: () => void;
}

export class VirtualTimers implements GroupTimers {
  private time: number;
  private seq = 0;
  private readonly timers = new Map<object, Timer>();

  constructor(start = 1_000_000) {
    this.time = start;
  }

  now = (): number => this.time;

  setTimeout = (run: () => void, ms: number): TimerHandle => {
    const handle = {};
    this.timers.set(handle, { at: this.time + Math.max(0, ms), seq: this.seq++, run });
    return handle;
  };

  clearTimeout = (handle: TimerHandle | null | undefined): void => {
    if (handle && typeof handle === 'object') this.timers.delete(handle);
  };

  /** Moves the clock by `ms`, firing every timer that falls due on the way. */
  advance(ms: number): void {
    const end = this.time + ms;
    for (;;) {
      let next: [object, Timer] | null = null;
      for (const entry of this.timers) {
        if (entry[1].at <= end && (!next || entry[1].at < next[1].at || (entry[1].at === next[1].at && entry[1].seq < next[1].seq))) next = entry;
      }
      if (!next) break;
      this.timers.delete(next[0]);
      this.time = Math.max(this.time, next[1].at);
      next[1].run();
    }
    this.time = end;
  }

  /** Deadlines still waiting, relative to now. */
  pending(): number[] {
    return [...this.timers.values()].map((t) => t.at - this.time).sort((a, b) => a - b);
  }
}
