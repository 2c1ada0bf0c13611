// The stage screen's guards that decide whether a step of following the
// engine, ending a song or counting in still applies, told by what the
// screen shows and what it tells the engine and the group session.
import { act, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { buildGroupQueuePlan } from '../group/planBuilder';
import type { Track } from '../model/types';
import { advance, deliver, fakeSession, groupStageTests, masterPlay, mount, playLabel, props, song, text } from '../test/groupStage';
import { recordingEngine } from '../test/performEngine';

groupStageTests();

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

describe('what the stage screen makes of a song\'s stored fields', () => {
  it.each([
    { case: 'a rate of 0', playbackRate: 0 },
    { case: 'a negative rate', playbackRate: -1 },
    { case: 'an endless rate', playbackRate: Number.POSITIVE_INFINITY },
  ])('$case plays at the song\'s own speed', async ({ playbackRate }) => {
    mount(props([song('a', { playbackRate })]), false);
    await advance(100);
    expect(text('.pf-tempo-line')).toBe('120 BPM · 4/4');
    act(() => document.querySelector<HTMLButtonElement>('.play-btn')!.click());
    await advance(2000);
    expect(Number(document.querySelector('.pf-progress')!.getAttribute('aria-valuenow'))).toBeCloseTo(2, 0);
  });

  it('a song with backing but no list of stems is a click-only song', async () => {
    mount(props([song('a', { audioStems: undefined })]), false);
    await advance(100);
    expect(text('.pf-tempo-line')).toBe('120 BPM · 4/4 · Click only');
  });

  it.each([
    { case: 'alone, the engine loops it', group: false, loopStart: 0 },
    { case: 'in a group, the engine plays it once: the view starts it over', group: true, loopStart: undefined },
  ])('a looping song\'s plan $case', async ({ group, loopStart }) => {
    const engine = recordingEngine();
    mount(props([song('a', { loop: true })], group ? { groupSession: fakeSession(true) } : {}), true, engine);
    await advance(200);
    const plans = engine.named('performancePlan').map(([plan]) => (plan as { loopStartSeconds?: number }).loopStartSeconds);
    expect(plans.length).toBeGreaterThan(0);
    expect(plans.every((start) => start === loopStart)).toBe(true);
  });

  it('a set emptied while the engine holds its song leaves an empty screen', async () => {
    const view = mount(props([song('a')]), true, recordingEngine({ status: () => ({ position: 3, playing: true }) }));
    await advance(200);
    view.rerender({ tracks: [] });
    await advance(200);
    expect(text('.pf-title')).toBe('');
  });

  it('a song put in the place of the one the engine holds is not taken for it: the engine\'s place in the old song is not read as the new one\'s', async () => {
    const engine = recordingEngine({ status: () => ({ position: 3, playing: true }) });
    let loaded: (seconds: number) => void = () => {};
    const loadTrackAudio = async (t: Track) => (t.id === 'c' ? new Promise<number>((resolve) => (loaded = resolve)) : 20);
    const view = mount(props([song('a'), song('b')], { loadTrackAudio }), true, engine);
    await advance(200);
    act(() => document.querySelector<HTMLButtonElement>('.play-btn')!.click());
    await advance(200);
    engine.clear();
    view.rerender({ tracks: [song('c'), song('b')] });
    await advance(300);
    expect(text('.pf-title')).toBe('Song c');
    expect(engine.named('status')).toEqual([]);
    // Once the engine holds c, what it says is about c.
    await act(async () => loaded(20));
    await advance(300);
    expect(engine.named('status').length).toBeGreaterThan(0);
  });

  it('a stem soloed in the live mixer of a song the engine could not load is stored, and no plan goes to the engine', async () => {
    const stored: unknown[][] = [];
    const engine = recordingEngine();
    mount(props([song('a')], { loadTrackAudio: async () => null, onPatchStemState: (...args) => void stored.push(args) }), true, engine);
    await advance(200);
    act(() => document.querySelector<HTMLButtonElement>('.pf-live-mixer')!.click());
    engine.clear();
    act(() => screen.getByRole('button', { name: 'Solo track: Drums' }).click());
    await advance(100);
    expect(stored).toEqual([['a', 'st1', { solo: true }]]);
    expect(engine.named('performancePlan')).toEqual([]);
  });
});

