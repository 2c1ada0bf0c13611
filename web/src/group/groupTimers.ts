// The clock and timers of the group client. Everything that waits in the
// group layer waits on these, so a test runs it in virtual time.
import { interfaceNow } from '../services/interfaceClock';

export type TimerHandle = number | object;

export interface GroupTimers {
  /** The interface clock in milliseconds. */
  now(): number;
  setTimeout(run: () => void, ms: number): TimerHandle;
  clearTimeout(handle: TimerHandle | null | undefined): void;
}

export const pageTimers: GroupTimers = {
  now: interfaceNow,
  setTimeout: (run, ms) => globalThis.setTimeout(run, ms) as unknown as TimerHandle,
  clearTimeout: (handle) => {
    if (handle != null) globalThis.clearTimeout(handle as ReturnType<typeof globalThis.setTimeout>);
  },
};
