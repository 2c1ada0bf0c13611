// The one rule for overtaken steps on the stage screen. Every step that
// waits (a track load, a seek, a status read, an arming, a group start, a
// speed change) takes a step of the operations it belongs to when it begins
// and asks it after each wait whether it is still current; a newer
// operation of the same kind overtakes it, and closing the screen overtakes
// them all. What a new operation ends besides (a count-in ends with a move)
// is said once, here, not at every place that begins one.

/**
 * - move: a seek, a track change, an adoption of the engine's song, an
 *   engine reset: where the song stands is no longer what the step saw;
 * - load: a track change: a newer load abandons an older one;
 * - arm: the native setlist armed again or stopped;
 * - group: a new group action, leaving the group, a reset, the musician's
 *   own track change;
 * - rate: a newer rehearsal speed.
 */
export type OperationKind = 'move' | 'load' | 'arm' | 'group' | 'rate';

const KINDS: readonly OperationKind[] = ['move', 'load', 'arm', 'group', 'rate'];

export interface Step {
  /** False once a newer operation of one of the step's kinds began, or the screen closed. */
  current(): boolean;
  /** The same step, current only while `still` holds too. */
  and(still: () => boolean): Step;
}

/** A step that also ends when its owner says so: a seek until it is answered, a track end until it is handled. */
export interface Hold extends Step {
  release(): void;
}

/** A step current while `current` says so: for a generation kept elsewhere (the group start scheduler's). */
export function step(current: () => boolean): Step {
  return { current, and: (still) => step(() => current() && still()) };
}

export class Operations {
  private readonly counts = new Map<OperationKind, number>(KINDS.map((kind) => [kind, 0]));
  private readonly enders = new Map<OperationKind, () => void>();

  /** What a new operation of `kind` ends before it begins (one ender per kind). */
  endsWith(kind: OperationKind, end: () => void): void {
    this.enders.set(kind, end);
  }

  /** Begins an operation of `kind`: every step of that kind taken before is overtaken. */
  begin(kind: OperationKind): Step {
    this.enders.get(kind)?.();
    this.counts.set(kind, this.count(kind) + 1);
    return this.join(kind);
  }

  /** A step within the operation of `kind` running now. */
  join(kind: OperationKind): Step {
    const seen = this.count(kind);
    return step(() => this.count(kind) === seen);
  }

  /** A step within the current operation of `kind` that its owner may also end. */
  hold(kind: OperationKind): Hold {
    let held = true;
    const within = this.join(kind).and(() => held);
    return {
      ...within,
      release: () => {
        held = false;
      },
    };
  }

  /** The screen closes: every step of every kind is overtaken, and nothing else runs. */
  closeAll(): void {
    for (const kind of KINDS) this.counts.set(kind, this.count(kind) + 1);
  }

  /** The current operation of `kind`, as a number that moves whenever it is overtaken. */
  count(kind: OperationKind): number {
    return this.counts.get(kind) ?? 0;
  }
}
