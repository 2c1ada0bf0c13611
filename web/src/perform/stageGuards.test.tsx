// The stage screen's guards that decide whether a step of following the
// engine, ending a song or counting in still applies, told by what the
// screen shows and what it tells the engine and the group session.
import { cleanup } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { buildGroupQueuePlan } from '../group/planBuilder';
import { T0, advance, deliver, fakeSession, masterPlay, mount, playLabel, props, resetPlanIds, song, text } from '../test/groupStage';
import { recordingEngine } from '../test/performEngine';

vi.setConfig({ testTimeout: 20_000 });

beforeEach(() => {
  resetPlanIds();
  vi.useFakeTimers({ now: T0 });
  localStorage.clear();
  localStorage.setItem('lang', 'en');
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('a follower in the program whose group start failed', () => {
  // The engine's own player runs an advancing plan's songs in the program: the view does not follow the plan's clock itself.
  it.each([
    { case: 'the engine refused the set', script: { setlist: () => Promise.reject(new Error('set refused')) }, shown: 'set refused' },
    { case: 'the engine took the set without a generation', script: { generation: null }, shown: 'Сет-лист ещё не подготовлен к запуску. Повторите подготовку.' },
  ])('$case: it stays on its song as the plan goes on, handing the engine no other set', async ({ script, shown }) => {
    const tracks = [song('a', { breakAfterSec: 1 }), song('b')];
    const session = fakeSession(false);
    const engine = recordingEngine(script);
    mount(props(tracks, { groupSession: session }), true, engine);
    await advance(100);
    // The master started the 20 s song 18 s ago: it ends, and its break too, while the follower waits.
    await deliver(session, { ...masterPlay(buildGroupQueuePlan(tracks, 'plan-m', true), 0, 0), executeAt: Date.now() - 18_000 });
    await advance(5000);
    expect([text('.pf-title'), playLabel(), text('.pf-timer .rem-k')]).toEqual(['Song a', 'Play', shown]);
    expect(engine.named('setlist')).toHaveLength(1);
    expect(session.ready.some(([ready]) => ready)).toBe(false);
  });
});
