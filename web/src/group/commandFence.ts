// Interface twin of the native command fence: each group command id is
// applied at most once, ids of one issuer only in increasing order, and an id
// that a cancel named never afterwards.

export interface CommandId {
  prefix: string;
  counter: bigint;
}

const MAX_PREFIXES = 32;
const MAX_CANCELLED = 128;
const MAX_PART_LENGTH = 64;
const MAX_COUNTER = 18446744073709551615n;

/** prefix ':' counter, split at the last colon; no colon or an empty prefix gives null. */
export function parseCommandId(id: string): CommandId | null {
  const colon = id.lastIndexOf(':');
  if (colon <= 0) return null;
  const prefix = id.slice(0, colon);
  const digits = id.slice(colon + 1);
  if (prefix.length > MAX_PART_LENGTH || digits.length === 0 || digits.length > MAX_PART_LENGTH) return null;
  if (!/^[0-9]+$/.test(digits)) return null;
  const counter = BigInt(digits);
  return counter > MAX_COUNTER ? null : { prefix, counter };
}

/** A plain value; whoever owns it decides when it is consulted. */
export class CommandFence {
  // Insertion order of the map is the order in which prefixes were first seen.
  private readonly highest = new Map<string, bigint>();
  private readonly cancelled = new Set<string>();
  private current: string | null = null;

  observe(id: string): void {
    const parsed = parseCommandId(id);
    if (!parsed) return;
    const known = this.highest.get(parsed.prefix);
    if (known === undefined) {
      this.highest.set(parsed.prefix, parsed.counter);
      if (this.highest.size > MAX_PREFIXES) {
        const oldest = this.highest.keys().next().value as string;
        this.highest.delete(oldest);
      }
      return;
    }
    if (parsed.counter > known) this.highest.set(parsed.prefix, parsed.counter);
  }

  admissible(id: string): boolean {
    if (this.cancelled.has(id)) return false;
    const parsed = parseCommandId(id);
    if (!parsed) return true;
    const known = this.highest.get(parsed.prefix);
    return known === undefined || parsed.counter >= known;
  }

  admit(id: string, action: unknown): boolean {
    const cancelledStart = cancelOf(action);
    if (cancelledStart !== null) {
      if (!this.cancelled.has(cancelledStart)) {
        this.cancelled.add(cancelledStart);
        if (this.cancelled.size > MAX_CANCELLED) {
          const oldest = this.cancelled.values().next().value as string;
          this.cancelled.delete(oldest);
        }
      }
      this.observe(cancelledStart);
      const named = parseCommandId(cancelledStart);
      if (this.current !== null && this.current !== cancelledStart && this.current !== id) {
        // A cancel passes only for the start admitted last, or a newer start
        // of the same issuer that never reached this fence.
        const last = parseCommandId(this.current);
        if (!named || !last || named.prefix !== last.prefix || named.counter <= last.counter) return false;
      }
      if (named) {
        const known = this.highest.get(named.prefix);
        if (known !== undefined && known > named.counter) return false;
      }
    }
    if (!this.admissible(id)) return false;
    const parsed = parseCommandId(id);
    if (parsed && this.highest.get(parsed.prefix) === parsed.counter && this.current !== id) return false;
    this.observe(id);
    this.current = id;
    return true;
  }
}

/** The start a stopped state cancels, when it names one. */
function cancelOf(action: unknown): string | null {
  if (typeof action !== 'object' || action === null || Array.isArray(action)) return null;
  const state = action as { playing?: unknown; cancelledStart?: unknown };
  if (state.playing !== false) return null;
  const id = state.cancelledStart;
  return typeof id === 'string' && id.length > 0 && id.length <= MAX_PART_LENGTH ? id : null;
}
