// The group start scheduler: one start at a time. A start overtaken while it
// prepares or while it waits for the group's moment never fires, and only a
// cancel takes a start back from the engine.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { TransportState } from '../group/queuePlan';
import { GroupStartScheduler, screenTimers } from './groupStart';

const T0 = 1_800_000_000_000;

beforeEach(() => void vi.useFakeTimers({ now: T0 }));
afterEach(() => void vi.useRealTimers());

const at = (executeAt: number): TransportState => ({ type: 'transport', trackId: 'a', position: 0, playing: true, rate: 1, executeAt });

describe('a group start overtaken', () => {
  const overtakers = {
    'a newer start': (scheduler: GroupStartScheduler) => scheduler.schedule(at(T0 + 5000), () => {}, async () => false, () => {}),
    'a cancel': (scheduler: GroupStartScheduler) => scheduler.cancel(),
    'the native group layer starting it itself': (scheduler: GroupStartScheduler) => scheduler.adoptNative(),
  };
  it.each(
    (['while it prepares', 'while it waits for the moment'] as const).flatMap((when) =>
      (Object.keys(overtakers) as (keyof typeof overtakers)[]).map((by) => ({ when, by, takenBack: by !== 'the native group layer starting it itself' })),
    ),
  )('by $by $when: it never fires; taken back from the engine $takenBack', async ({ when, by, takenBack }) => {
    const scheduler = new GroupStartScheduler({ now: () => Date.now(), ...screenTimers });
    const fired: boolean[] = [];
    let prepared: (go: boolean) => void = () => {};
    let takenBackTimes = 0;
    scheduler.schedule(
      at(T0 + 1000),
      (current) => void fired.push(current()),
      () => new Promise<boolean>((resolve) => (prepared = resolve)),
      () => void (takenBackTimes += 1),
    );
    await vi.advanceTimersByTimeAsync(100);
    if (when === 'while it waits for the moment') prepared(true);
    await vi.advanceTimersByTimeAsync(100);
    overtakers[by](scheduler);
    prepared(true);
    await vi.advanceTimersByTimeAsync(2000);
    expect(fired).toEqual([]);
    expect(takenBackTimes).toBe(takenBack ? 1 : 0);
  });

  it('a start not overtaken fires once at its moment, still current', async () => {
    const scheduler = new GroupStartScheduler({ now: () => Date.now(), ...screenTimers });
    const fired: number[] = [];
    scheduler.schedule(at(T0 + 1000), (current) => void (current() && fired.push(Date.now() - T0)), async () => true, () => {});
    await vi.advanceTimersByTimeAsync(2000);
    expect(fired).toEqual([1000]);
  });
});
