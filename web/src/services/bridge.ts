// The one place that talks to the native side. Everything else in the
// interface goes through service modules built on these four exports, so the
// same page runs unchanged as a plain web page, where no native side exists.
import type { CommandArgs, CommandName, CommandResult } from './commands';

/** What the shell's injected script defines before any of our scripts run. */
export interface TessaroInternals {
  invoke(name: string, args: unknown): Promise<unknown>;
  listen(event: string, handler: (e: { event: string; payload: unknown }) => void): () => void;
  registerChannel(cb: (index: number, value: unknown) => void): number;
}

export interface BridgeEvent<T> {
  event: string;
  payload: T;
}

declare global {
  interface Window {
    __TESSARO_INTERNALS__?: TessaroInternals;
    /**
     * Set in the desktop shell so WebDriver scripts can reach the real
     * window's bridge, test hooks and unknown names included.
     */
    __tessaro?: { invoke: (name: string, args?: Record<string, unknown>) => Promise<unknown>; listen: typeof listen };
  }
}

// Read once: the shell injects its script before the page's own scripts, so
// anything that appears later is not the shell and must not be trusted as one.
const internals: TessaroInternals | undefined =
  typeof window !== 'undefined' && window.__TESSARO_INTERNALS__ != null
    ? window.__TESSARO_INTERNALS__
    : undefined;

export const isDesktopShell: boolean = internals !== undefined;

async function call(name: string, args?: Record<string, unknown>): Promise<unknown> {
  if (!internals) return null;
  return internals.invoke(name, args ?? {});
}

/** Commands without required arguments may be called without any. */
type ArgsOf<N extends CommandName> = Record<never, never> extends CommandArgs<N> ? [args?: CommandArgs<N>] : [args: CommandArgs<N>];

/**
 * Calls a native command. Resolves with its reply, or rejects with the
 * native error text (a string), passed on unchanged. In a plain web page
 * nothing is called and the answer is null.
 */
export async function invoke<N extends CommandName>(name: N, ...[args]: ArgsOf<N>): Promise<CommandResult<N> | null> {
  return (await call(name, args as Record<string, unknown> | undefined)) as CommandResult<N> | null;
}

/** Subscribes to a native event; resolves to the function that unsubscribes. */
export async function listen<T>(
  event: string,
  handler: (event: BridgeEvent<T>) => void,
): Promise<() => void> {
  if (!internals) return () => {};
  const unlisten = internals.listen(event, handler as (e: { event: string; payload: unknown }) => void);
  let active = true;
  return () => {
    if (!active) return;
    active = false;
    unlisten();
  };
}

const CHANNEL_PREFIX = '__CHANNEL__:';
let nextLocalChannelId = 0;

/**
 * A stream of values from the native side (progress and the like), passed to
 * a command as an argument. Values are numbered from 0 by the sender and may
 * arrive out of order; they reach `onmessage` strictly in that numbering.
 */
export class Channel<T> {
  onmessage: (value: T) => void;
  readonly id: number;
  #nextIndex = 0;
  #early = new Map<number, T>();

  constructor(onmessage?: (value: T) => void) {
    this.onmessage = onmessage ?? (() => {});
    // Outside the shell nobody ever sends; a local id still keeps each
    // channel's serialised form distinct.
    this.id = internals
      ? internals.registerChannel((index, value) => this.#receive(index, value as T))
      : nextLocalChannelId++;
  }

  #receive(index: number, value: T): void {
    // Anything already delivered or already waiting is a repeat; a broken
    // index would wait forever, so it is dropped as well.
    if (!Number.isSafeInteger(index) || index < this.#nextIndex || this.#early.has(index)) return;
    if (index !== this.#nextIndex) {
      this.#early.set(index, value);
      return;
    }
    let pending: T | undefined = value;
    let failure: { error: unknown } | undefined;
    for (;;) {
      this.#nextIndex++;
      // A throwing handler must not hold back the values queued behind it.
      try {
        this.onmessage(pending as T);
      } catch (error) {
        failure ??= { error };
      }
      if (!this.#early.has(this.#nextIndex)) break;
      pending = this.#early.get(this.#nextIndex);
      this.#early.delete(this.#nextIndex);
    }
    if (failure) throw failure.error;
  }

  toJSON(): string {
    return CHANNEL_PREFIX + this.id;
  }
}

if (internals) {
  window.__tessaro = { invoke: call, listen };
}
