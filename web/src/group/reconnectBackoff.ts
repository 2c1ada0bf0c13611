// How long a dropped browser connection waits before each new try.

const MAX_ATTEMPTS = 12;
const MAX_SPAN_MS = 120_000;
const FIRST_DELAY_MS = 500;
const MAX_DELAY_MS = 10_000;

export class ReconnectBackoff {
  private attempts = 0;

  constructor(private readonly createdAt: number) {}

  /** The next delay in ms, or null when the tries are used up. */
  next(now: number): number | null {
    if (this.attempts >= MAX_ATTEMPTS || now - this.createdAt >= MAX_SPAN_MS) return null;
    const delay = Math.min(FIRST_DELAY_MS * 2 ** this.attempts, MAX_DELAY_MS);
    this.attempts += 1;
    return delay;
  }
}
