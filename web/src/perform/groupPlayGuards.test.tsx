// Group play on the stage screen: the checks that decide whether a group step
// still applies, told by what the screen shows and what it tells the engine
// and the group session.
import { act } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { buildGroupQueuePlan } from '../group/planBuilder';
import { type TransportState, readyTargetOf } from '../group/queuePlan';
import type { Track } from '../model/types';
import type { EngineStatus } from '../services/records/audio';
import { block } from '../test/fixtures';
import { advance, deliver, fakeSession, groupStageTests, masterPlay, mount, playLabel, props, song, text } from '../test/groupStage';
import { type EngineScript, recordingEngine } from '../test/performEngine';
import { NO_AUTOMATION, type PerformAutomation } from './automation';
import type { PerformViewProps } from './types';

groupStageTests();

// 4 s songs without backing audio, a second's break after each: a plain page may play an advancing plan of them.
const clickOnly = { hasBacking: false, audioStems: [], breakAfterSec: 1, blocks: [block('x', { bars: 2, presetId: null, overrides: {} })] };
const MISSING = 'The main device song is missing from this setlist.';
const FAILED = 'Could not start the song with the group. Check the audio output.';

/** A follower in the program on an advancing plan of a (20 s, then a second's break) and b; its engine holds the set ready on b. */
async function advancingFollower(extra: Partial<PerformViewProps> = {}, script: EngineScript = {}) {
  const tracks = [song('a', { breakAfterSec: 1 }), song('b')];
  const plan = buildGroupQueuePlan(tracks, 'plan-m', true);
  const session = fakeSession(false);
  const engine = recordingEngine({ ...script, status: () => ({ setlist_active: true, setlist_plan_id: plan.id, setlist_generation: 7, setlist_index: 1, track_id: 'b' }) });
  mount(props(tracks, { groupSession: session, ...extra }), true, engine);
  await advance(100);
  return { plan, session, engine };
}

/** A follower in the program on a plan of a and b, shown on b; its engine holds the set ready on b. */
async function readyFollower() {
  const tracks = [song('a'), song('b')];
  const plan = buildGroupQueuePlan(tracks, 'plan-m');
  const session = fakeSession(false);
  const engine = recordingEngine({ status: () => ({ setlist_active: true, setlist_plan_id: plan.id, setlist_generation: 7, setlist_index: 1, track_id: 'b' }) });
  const view = mount(props(tracks, { groupSession: session, startTrackId: 'b' }), true, engine);
  await advance(100);
  return { tracks, plan, session, engine, view };
}

/** The entry each set handed to the engine starts with. */
const setEntries = (engine: ReturnType<typeof recordingEngine>) => engine.named('setlist').map(([songs]) => (songs as { entryIndex: number }[])[0].entryIndex);

describe('a follower on a plain page following an advancing plan by the clock', () => {
  it('starts each song once: its play cues fire once per song, not again on the next tick', async () => {
    const played: string[] = [];
    const automation: PerformAutomation = { ...NO_AUTOMATION, playStarted: (context) => void played.push(context.track.id) };
    const tracks = [song('a', clickOnly), song('b', clickOnly)];
    const session = fakeSession(false);
    mount(props(tracks, { groupSession: session }), false, recordingEngine(), {}, automation);
    await advance(100);
    await deliver(session, { ...masterPlay(buildGroupQueuePlan(tracks, 'plan-m', true), 0, 0), executeAt: Date.now() });
    await advance(2000);
    expect([text('.pf-title'), playLabel(), played]).toEqual(['Song a', 'Pause', ['a']]);
    await advance(4000);
    expect([text('.pf-title'), playLabel(), played]).toEqual(['Song b', 'Pause', ['a', 'b']]);
  });

  it('an entry whose song it lacks is refused once: the readiness withdrawn once, not on every tick', async () => {
    const session = fakeSession(false);
    mount(props([song('a', clickOnly), song('b', clickOnly)], { groupSession: session }), false);
    await advance(100);
    const plan = buildGroupQueuePlan([song('a', clickOnly), song('zzz', clickOnly)], 'plan-m', true);
    await deliver(session, { ...masterPlay(plan, 0, 0), executeAt: Date.now() });
    await advance(2000);
    session.ready.splice(0);
    await advance(5000);
    expect(text('.pf-timer .rem-k')).toBe(MISSING);
    expect(session.ready).toEqual([[false, null]]);
  });
});

describe('a follower\'s preparation overtaken', () => {
  it.each([
    { held: 'setlist', error: 'native set-list current song changed' },
    { held: 'groupBind', error: 'native group is busy' },
  ])('its $held that then fails ($error) leaves the newer one alone: no text, still ready, its set kept', async ({ held, error }) => {
    const { plan, session, engine } = await readyFollower();
    engine.hold(held);
    await deliver(session, masterPlay(plan, 1, 0, false));
    await advance(100);
    expect(engine.named(held)).toHaveLength(1);
    const newer = masterPlay(plan, 1, 5, false);
    await deliver(session, newer);
    await advance(300);
    expect(session.ready.at(-1)).toEqual([true, readyTargetOf(newer)]);
    engine.clear();
    await act(async () => engine.release(held, new Error(error)));
    await advance(300);
    expect(text('.pf-timer .rem-k')).not.toBe(error);
    expect(session.ready.at(-1)).toEqual([true, readyTargetOf(newer)]);
    expect(engine.named('cancelSetlist')).toEqual([]);
  });

  it('leaving the group while the engine prepares the set: the group is not bound', async () => {
    const tracks = [song('a'), song('b')];
    const plan = buildGroupQueuePlan(tracks, 'plan-m');
    const session = fakeSession(false);
    let preparing = true;
    const engine = recordingEngine({ status: () => ({ setlist_active: true, setlist_plan_id: plan.id, setlist_generation: 7, setlist_index: 1, track_id: 'b', pedalboard_preparing: preparing }) });
    mount(props(tracks, { groupSession: session, startTrackId: 'b' }), true, engine);
    await advance(100);
    await deliver(session, masterPlay(plan, 1, 0, false));
    await advance(300);
    expect(engine.named('setlist')).toHaveLength(1);
    act(() => session.change({ status: 'disconnected' }));
    preparing = false;
    await advance(300);
    expect(engine.named('groupBind')).toEqual([]);
  });

  it('its set emptied while the engine takes the set: nothing is shown or taken back, and nothing starts', async () => {
    const { plan, session, engine, view } = await readyFollower();
    engine.hold('setlist');
    await deliver(session, masterPlay(plan, 1, 0));
    await advance(100);
    view.rerender({ tracks: [] });
    await advance(50);
    const told = session.ready.length;
    engine.clear();
    await act(async () => engine.release('setlist'));
    await advance(1000);
    expect([session.ready.length, engine.named('cancelSetlist'), engine.named('groupBind'), engine.named('scheduleStart')]).toEqual([told, [], [], []]);
  });

  it('on a plain page, its set emptied before the moment: nothing starts, nothing fails', async () => {
    const session = fakeSession(false);
    const view = mount(props([song('a')], { groupSession: session }), false);
    await advance(100);
    await deliver(session, { type: 'transport', trackId: 'a', position: 0, playing: true, rate: 1, executeAt: Date.now() + 650 });
    await advance(100);
    view.rerender({ tracks: [] });
    await advance(1000);
    expect(playLabel()).not.toBe('Pause');
  });
});

describe('what a follower\'s preparation reports and hands over', () => {
  it('joining an advancing plan on a later song, it reports ready for the group\'s transport, not for the song it went on to', async () => {
    const { plan, session, engine } = await advancingFollower();
    // The master started the first song 21 s ago: 20 s of it and a second's break are over.
    const action = { ...masterPlay(plan, 0, 0), executeAt: Date.now() - 21_000 };
    await deliver(session, action);
    await advance(500);
    expect(text('.pf-title')).toBe('Song b');
    expect(setEntries(engine)).toEqual([1]);
    expect(session.ready.at(-1)).toEqual([true, readyTargetOf(action)]);
  });

  it.each([
    { case: 'the engine holds the group\'s song: it starts', held: 'a', started: true },
    { case: 'the engine holds another song: the start fails, the device is not ready', held: 'b', started: false },
  ])('a transport without a plan: $case', async ({ held, started }) => {
    const session = fakeSession(false);
    const engine = recordingEngine({ status: () => ({ track_id: held, position: 2 }) });
    mount(props([song('a'), song('b')], { groupSession: session }), true, engine);
    await advance(100);
    const play: TransportState = { type: 'transport', trackId: 'a', position: 2, playing: true, rate: 1, executeAt: Date.now() + 650 };
    await deliver(session, play);
    await advance(1000);
    expect([text('.pf-timer .rem-k') === FAILED, playLabel(), session.ready.at(-1)?.[0]]).toEqual([!started, started ? 'Pause' : 'Play', started]);
  });

  it('a start that fails before any set was handed over takes nothing back from the engine or the session', async () => {
    const tracks = [song('a'), song('b')];
    const plan = buildGroupQueuePlan(tracks, 'plan-m');
    const log: unknown[][] = [];
    const session = fakeSession(false, log);
    const engine = recordingEngine({ status: () => ({ track_id: 'b' }) });
    mount(props(tracks, { groupSession: session, startTrackId: 'b', audioProblemTrackId: 'b' }), true, engine);
    await advance(100);
    engine.clear();
    log.splice(0);
    await deliver(session, masterPlay(plan, 1, 0));
    await advance(1000);
    expect(text('.pf-timer .rem-k')).toBe(FAILED);
    expect([engine.named('cancelSetlist'), log.filter(([name]) => name === 'unprepare')]).toEqual([[], []]);
  });
});

describe('a follower without a native set taking the group\'s actions', () => {
  it.each([
    { case: 'in the program, a word', desktop: true, actions: (): (TransportState | 'play' | 'stop')[] => ['play', 'stop'] },
    {
      case: 'on a plain page, a newer transport over a scheduled start',
      desktop: false,
      actions: (): (TransportState | 'play' | 'stop')[] => [
        { type: 'transport', trackId: 'a', position: 0, playing: true, rate: 1, executeAt: Date.now() + 650 },
        { type: 'transport', trackId: 'a', position: 4, playing: true, rate: 1, executeAt: Date.now() + 650 },
      ],
    },
  ])('$case: no set is taken back, and a plain page tells no engine anything', async ({ desktop, actions }) => {
    const log: unknown[][] = [];
    const session = fakeSession(false, log);
    const engine = recordingEngine({ status: () => ({ track_id: 'a' }) });
    mount(props([song('a')], { groupSession: session }), desktop, engine);
    await advance(100);
    engine.clear();
    for (const action of actions()) {
      await deliver(session, action);
      await advance(100);
    }
    expect(log.filter(([name]) => name === 'unprepare')).toEqual([]);
    expect(engine.named('cancelSetlist')).toEqual([]);
    if (!desktop) expect(engine.calls).toEqual([]);
  });
});

describe('the master\'s own track change', () => {
  it.each([
    { case: 'playing: the next song is announced playing', play: true },
    { case: 'stopped: the next song is announced stopped', play: false },
  ])('$case', async ({ play }) => {
    const tracks = [song('a', clickOnly), song('b', clickOnly), song('c', clickOnly)];
    const session = fakeSession(true);
    mount(props(tracks, { groupSession: session }), false);
    await advance(100);
    if (play) act(() => document.querySelector<HTMLButtonElement>('.play-btn')!.click());
    await advance(1000);
    act(() => document.querySelector<HTMLButtonElement>('.pf-track-next')!.click());
    await advance(100);
    const next = session.sent.at(-1) as TransportState;
    expect([next.trackId, next.playing]).toEqual(['b', play]);
  });
});

describe('an advancing plan that went on while the follower loaded its song', () => {
  it('the follower goes on to the next song without handing the engine a set of the song that is over', async () => {
    const loadTrackAudio = async (t: Track) => {
      if (t.id === 'a') await new Promise((resolve) => setTimeout(resolve, 2500));
      return 20;
    };
    const { plan, session, engine } = await advancingFollower({ loadTrackAudio, startTrackId: 'b' });
    // The master started the first song 19 s ago: it ends while this device loads it.
    await deliver(session, { ...masterPlay(plan, 0, 0), executeAt: Date.now() - 19_000 });
    await advance(4000);
    expect(text('.pf-title')).toBe('Song b');
    expect(setEntries(engine)).toEqual([1]);
  });
});

describe('an advancing plan that went on while the follower prepared its song', () => {
  it('the engine is never armed to start the song that is over: only the next one, from its top', async () => {
    const { plan, session, engine } = await advancingFollower({}, { setlistMs: 2500 });
    // The master started the first song 19 s ago: it ends while this device hands the engine its set.
    await deliver(session, { ...masterPlay(plan, 0, 0), executeAt: Date.now() - 19_000 });
    await advance(6000);
    expect(text('.pf-title')).toBe('Song b');
    const armed = engine.named('scheduleStart').map(([, seconds]) => seconds as number);
    expect(armed.length).toBeGreaterThan(0);
    expect(armed.every((seconds) => seconds < 1)).toBe(true);
  });
});

describe('a follower in the program leaving the group', () => {
  it.each([
    { case: 'before the group said anything', transport: false },
    { case: 'while the group\'s song still loads', transport: true },
  ])('$case: the engine is handed its own set again, and nothing is taken back', async ({ transport }) => {
    const session = fakeSession(false);
    const engine = recordingEngine({ status: () => ({ track_id: 'b' }) });
    let loaded: (seconds: number) => void = () => {};
    const loadTrackAudio = async (t: Track) => (t.id === 'b' ? new Promise<number>((resolve) => (loaded = resolve)) : 20);
    mount(props([song('a'), song('b')], { groupSession: session, loadTrackAudio }), true, engine);
    await advance(300);
    if (transport) await deliver(session, { type: 'transport', trackId: 'b', position: 0, playing: false, rate: 1, executeAt: Date.now() });
    await advance(100);
    engine.clear();
    act(() => session.change({ status: 'disconnected' }));
    await act(async () => loaded(20));
    await advance(300);
    expect(engine.calls.map(([name]) => name).filter((name) => name === 'setlist' || name === 'cancelSetlist')).toEqual(['setlist']);
  });
});

describe('a device whose group is reconnecting', () => {
  it('changes its song: the session is told nothing', async () => {
    const session = fakeSession(true);
    session.status = 'connecting';
    mount(props([song('a'), song('b')], { groupSession: session }), false);
    await advance(100);
    session.ready.splice(0);
    act(() => document.querySelector<HTMLButtonElement>('.pf-track-next')!.click());
    await advance(100);
    expect(text('.pf-title')).toBe('Song b');
    expect(session.ready).toEqual([]);
  });

  it('plays a start its session still delivers after every channel went down: the view, left once, is not left again on the next change', async () => {
    const tracks = [song('a', clickOnly), song('b', clickOnly)];
    const session = fakeSession(false);
    mount(props(tracks, { groupSession: session }), false);
    await advance(100);
    act(() => session.change({ status: 'connecting' }));
    await advance(100);
    // A start the master's channels agreed on before they went down: its moment is a second away.
    await deliver(session, { ...masterPlay(buildGroupQueuePlan(tracks, 'plan-m'), 1, 0), executeAt: Date.now() + 1000 });
    act(() => session.change({}));
    await advance(1500);
    expect([text('.pf-title'), playLabel()]).toEqual(['Song b', 'Pause']);
  });

  it('in the program, its group gone while the engine prepares a start it was delivered: not bound, and it says the group is closed', async () => {
    const { plan, session, engine, view } = await readyFollower();
    act(() => session.change({ status: 'connecting' }));
    await advance(100);
    engine.hold('queueClock');
    await deliver(session, { ...masterPlay(plan, 1, 0), executeAt: Date.now() + 1000 });
    await advance(100);
    expect(engine.named('queueClock')).toHaveLength(1);
    view.rerender({ groupSession: null });
    await advance(50);
    await act(async () => engine.release('queueClock'));
    await advance(300);
    expect([engine.named('groupBind'), text('.pf-timer .rem-k'), playLabel()]).toEqual([[], 'Группа уже закрыта', 'Play']);
  });

  it.each<{ case: string; meanwhile: (view: ReturnType<typeof mount>) => void; title: string; caption: string }>([
    { case: 'steps on to another song', meanwhile: () => document.querySelector<HTMLButtonElement>('.pf-track-next')!.click(), title: 'Song b', caption: 'to next track' },
    { case: 'has its set emptied', meanwhile: (view) => view.rerender({ tracks: [] }), title: '', caption: 'to next block' },
  ])('$case before the moment of a start it was delivered: nothing starts then, nothing fails', async ({ meanwhile, title, caption }) => {
    const tracks = [song('a', clickOnly), song('b', clickOnly)];
    const session = fakeSession(false);
    const view = mount(props(tracks, { groupSession: session }), false);
    await advance(100);
    act(() => session.change({ status: 'connecting' }));
    await advance(100);
    await deliver(session, { ...masterPlay(buildGroupQueuePlan(tracks, 'plan-m'), 0, 0), executeAt: Date.now() + 1000 });
    await advance(100);
    act(() => meanwhile(view));
    await advance(1500);
    expect([text('.pf-title'), playLabel(), text('.pf-timer .rem-k')]).toEqual([title, 'Play', caption]);
  });
});

describe('an action the native group layer already started', () => {
  it('on the song the view already stands on: the view takes over what the engine plays without taking the song over again', async () => {
    const fired: number[] = [];
    const automation: PerformAutomation = { ...NO_AUTOMATION, markFired: (_context, position) => void fired.push(position) };
    const tracks = [song('a'), song('b')];
    const plan = buildGroupQueuePlan(tracks, 'plan-m', true);
    const session = fakeSession(false);
    const engine = recordingEngine({ status: () => ({ setlist_active: true, setlist_plan_id: plan.id, setlist_generation: 9, setlist_index: 0, track_id: 'a', playing: true, position: 3.5 }) });
    mount(props(tracks, { groupSession: session }), true, engine, {}, automation);
    await advance(100);
    fired.splice(0);
    await deliver(session, { ...masterPlay(plan, 0, 3), nativeApplied: 9 } as TransportState);
    await advance(100);
    expect([text('.pf-title'), playLabel()]).toEqual(['Song a', 'Pause']);
    expect(fired).toEqual([]);
  });
});

describe('the master\'s own track change in a break', () => {
  it('a break the engine\'s set stopped in (its song failed) still counts as playing: the next song is announced playing', async () => {
    const tracks = [song('a', { breakAfterSec: 3 }), song('b'), song('c')];
    const session = fakeSession(true);
    let reply: Partial<EngineStatus> = { setlist_active: true, setlist_plan_id: 'plan-1', setlist_generation: 7, setlist_index: 0, track_id: 'a', playing: false, position: 0 };
    mount(props(tracks, { groupSession: session }), true, recordingEngine({ status: () => reply }));
    await advance(300);
    act(() => document.querySelector<HTMLButtonElement>('.play-btn')!.click());
    await advance(1000);
    expect(playLabel()).toBe('Pause');
    reply = { ...reply, setlist_index: 1, track_id: 'b', playing: false, position: 0, transition_wait_ms: 3000, setlist_error: 'song b could not be read' };
    await advance(300);
    expect(text('.pf-intermission-next')).toBe('Song b');
    act(() => document.querySelector<HTMLButtonElement>('.pf-track-next')!.click());
    await advance(300);
    const next = session.sent.at(-1) as TransportState;
    expect([next.trackId, next.playing]).toEqual(['c', true]);
  });
});

describe('an action the native group layer already started, whose engine cannot be read', () => {
  it.each([
    { case: 'the failure shows', overtaken: false },
    { case: 'overtaken by the group\'s next word first: the failure does not show', overtaken: true },
  ])('$case', async ({ overtaken }) => {
    const tracks = [song('a'), song('b')];
    const plan = buildGroupQueuePlan(tracks, 'plan-m', true);
    const session = fakeSession(false);
    const engine = recordingEngine({ status: () => ({ track_id: 'a' }) });
    const plainStatus = engine.engine.status;
    let fail: (error: Error) => void = () => {};
    let holding = false;
    engine.engine.status = () => (holding ? new Promise((_resolve, reject) => (fail = reject)) : plainStatus());
    mount(props(tracks, { groupSession: session }), true, engine);
    await advance(100);
    holding = true;
    await deliver(session, { ...masterPlay(plan, 1, 3), nativeApplied: 9 } as TransportState);
    holding = false;
    if (overtaken) await deliver(session, 'stop');
    await act(async () => fail(new Error('engine gone')));
    await advance(100);
    expect(text('.pf-timer .rem-k') === 'Error: engine gone').toBe(!overtaken);
  });
});

describe('a newer action of the group while the song of a start still loads', () => {
  it.each<{ case: string; newer: () => TransportState | 'stop'; shown: string | null }>([
    { case: 'a stop', newer: () => 'stop', shown: null },
    { case: 'a start of a song missing here', newer: () => ({ type: 'transport', trackId: 'zzz', position: 0, playing: true, rate: 1, executeAt: Date.now() + 650 }), shown: MISSING },
  ])('$case: the song, once loaded, does not start', async ({ newer, shown }) => {
    const session = fakeSession(false);
    const engine = recordingEngine({ status: () => ({ track_id: 'b', position: 0 }) });
    let loaded: (seconds: number) => void = () => {};
    const loadTrackAudio = async (t: Track) => (t.id === 'b' ? new Promise<number>((resolve) => (loaded = resolve)) : 20);
    mount(props([song('a'), song('b')], { groupSession: session, loadTrackAudio }), true, engine);
    await advance(100);
    await deliver(session, { type: 'transport', trackId: 'b', position: 0, playing: true, rate: 1, executeAt: Date.now() + 650 });
    await advance(100);
    expect(text('.pf-title')).toBe('Song b');
    await deliver(session, newer());
    await act(async () => loaded(20));
    await advance(1000);
    expect([playLabel(), engine.named('play'), engine.named('scheduleStart')]).toEqual(['Play', [], []]);
    if (shown) expect(text('.pf-timer .rem-k')).toBe(shown);
    expect(session.ready.some(([ready]) => ready)).toBe(false);
  });
});

describe('a follower\'s preparation overtaken while the automation settles', () => {
  it('does not even ask for the stems of the set: only the newer one does', async () => {
    const tracks = [song('a'), song('b')];
    const plan = buildGroupQueuePlan(tracks, 'plan-m');
    const session = fakeSession(false);
    const waits: (() => void)[] = [];
    const automation: PerformAutomation = { ...NO_AUTOMATION, settled: () => new Promise<void>((resolve) => void waits.push(resolve)) };
    let asked = 0;
    const prepareSetlistStemSets = async () => {
      asked += 1;
      return () => [[{ id: 'st1', path: '/music/drums.wav', enabled: true, volume: 1 }]];
    };
    const engine = recordingEngine({ status: () => ({ setlist_active: true, setlist_plan_id: plan.id, setlist_generation: 7, setlist_index: 1, track_id: 'b' }) });
    mount(props(tracks, { groupSession: session, startTrackId: 'b', prepareSetlistStemSets }), true, engine, {}, automation);
    await advance(100);
    await deliver(session, masterPlay(plan, 1, 0, false));
    await advance(100);
    await deliver(session, masterPlay(plan, 1, 5, false));
    await advance(100);
    expect([waits.length, asked]).toEqual([2, 0]);
    // The older preparation's wait ends first.
    await act(async () => waits[0]());
    await advance(100);
    expect(asked).toBe(0);
    await act(async () => waits[1]());
    await advance(300);
    expect([asked, engine.named('setlist').length]).toEqual([1, 1]);
  });
});

describe('a follower whose engine went on to the next song of the group\'s plan', () => {
  it('takes the master\'s next transport of that song up: the set is prepared again from there', async () => {
    const tracks = [song('a', { breakAfterSec: 1 }), song('b')];
    const plan = buildGroupQueuePlan(tracks, 'plan-m', true);
    const session = fakeSession(false);
    let reply: Partial<EngineStatus> = { setlist_active: true, setlist_plan_id: plan.id, setlist_generation: 9, setlist_index: 0, track_id: 'a', playing: true, position: 3 };
    const engine = recordingEngine({ status: () => reply, generation: 9 });
    mount(props(tracks, { groupSession: session }), true, engine);
    await advance(100);
    await deliver(session, { ...masterPlay(plan, 0, 3), nativeApplied: 9 } as TransportState);
    await advance(100);
    // The engine's own player moved on to b.
    reply = { ...reply, setlist_index: 1, track_id: 'b', position: 0.5 };
    await advance(100);
    expect(text('.pf-title')).toBe('Song b');
    engine.clear();
    // The master stops b at 5 s.
    const stop = masterPlay(plan, 1, 5, false);
    await deliver(session, stop);
    await advance(500);
    expect([engine.named('setlist').length, engine.named('groupBind').length]).toEqual([1, 1]);
    expect(session.ready.at(-1)).toEqual([true, readyTargetOf(stop)]);
  });
});

describe('the group\'s moment for a follower', () => {
  it('a start whose play cues fail is a failed start: shown, not ready, not playing', async () => {
    const automation: PerformAutomation = {
      ...NO_AUTOMATION,
      playStarted: () => {
        throw new Error('cue port gone');
      },
    };
    const session = fakeSession(false);
    mount(props([song('a', clickOnly)], { groupSession: session }), false, recordingEngine(), {}, automation);
    await advance(100);
    await deliver(session, { type: 'transport', trackId: 'a', position: 0, playing: true, rate: 1, executeAt: Date.now() + 650 });
    await advance(1000);
    expect([text('.pf-timer .rem-k'), playLabel(), session.ready.at(-1)?.[0]]).toEqual(['cue port gone', 'Play', false]);
  });
});
