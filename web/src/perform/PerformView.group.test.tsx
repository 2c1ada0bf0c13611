// Group play on the stage screen, against a stand-in group session, a
// recording engine and fake timers: how an admitted action becomes local
// playback at the group's moment, what a follower refuses, and when the
// master tells the group.
import { act, fireEvent, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { buildGroupQueuePlan } from '../group/planBuilder';
import { type GroupQueuePlan, type TransportState, readyTargetOf } from '../group/queuePlan';
import type { Track } from '../model/types';
import type { EngineStatus, SetlistSongInput } from '../services/records/audio';
import { block, documentFixture } from '../test/fixtures';
import { advance, deliver, fakeSession, groupStageTests, masterPlay, mount, playLabel, props, song, text } from '../test/groupStage';
import { ENGINE_OFFSET_MS, recordingEngine } from '../test/performEngine';
import type { PresetTransport } from '../playback/senders';
import { NO_AUTOMATION, type PerformAutomation } from './automation';
import type { PerformViewProps } from './types';

groupStageTests();

describe('a follower starts the master\'s play at its moment', () => {
  it.each([
    { where: 'in the program, through the native set', desktop: true },
    { where: 'on a plain page, on its own clock', desktop: false },
  ])('$where: a play at 12.0 s on the second song starts at executeAt, at 12.0 s, after a preparation of 0.5 s', async ({ desktop }) => {
    const tracks = [song('a'), song('b')];
    const plan = buildGroupQueuePlan(tracks, 'plan-m');
    const session = fakeSession(false);
    let play: TransportState | null = null;
    const engine = recordingEngine({
      setlistMs: 500,
      status: () =>
        play && Date.now() >= play.executeAt
          ? { setlist_active: true, setlist_plan_id: plan.id, setlist_generation: 7, setlist_index: 1, track_id: 'b', playing: true, position: 12 + (Date.now() - play.executeAt) / 1000 }
          : { setlist_active: true, setlist_plan_id: plan.id, setlist_generation: 7, setlist_index: 1, track_id: 'b', playing: false, position: 12 },
    });
    const view = mount(props(tracks, { groupSession: session }), desktop, engine);
    await advance(100);
    play = masterPlay(plan, 1, 12.0);
    expect(play.executeAt).toBe(Date.now() + 650);
    await deliver(session, play);
    await advance(600);
    expect(text('.pf-title')).toBe('Song b');
    expect(playLabel()).toBe('Play');
    expect(session.ready.at(-1)).toEqual([true, readyTargetOf(play)]);
    expect(Date.now()).toBeLessThan(play.executeAt);
    await advance(play.executeAt - Date.now() - 1);
    expect(playLabel()).toBe('Play');
    await advance(1);
    expect(playLabel()).toBe('Pause');
    if (!desktop) {
      return;
    }
    const [songs] = view.named('setlist').at(-1) as [SetlistSongInput[]];
    expect(songs.map((s) => [s.trackId, s.entryIndex, s.groupPlanId, s.executeAtMs, s.outputLatencyMs])).toEqual([['b', 1, plan.id, play.executeAt + ENGINE_OFFSET_MS, 12]]);
    const [bind] = view.named('groupBind').at(-1) as [{ code: string; queue: GroupQueuePlan; generation: number; catalog: unknown[] }];
    expect([bind.code, bind.queue, bind.generation, bind.catalog.length]).toEqual(['482913', plan, 7, 2]);
    expect(view.named('scheduleStart')).toEqual([[play.executeAt, 12]]);
    expect(view.named('seek').at(-1)).toEqual([12]);
  });

  it('on a plain page the position at the start is the master\'s', async () => {
    const tracks = [song('a'), song('b')];
    const plan = buildGroupQueuePlan(tracks, 'plan-m');
    const session = fakeSession(false);
    mount(props(tracks, { groupSession: session }), false);
    await advance(100);
    const play = masterPlay(plan, 0, 12.0);
    await deliver(session, play);
    await advance(play.executeAt - Date.now());
    // 12.0 s into a 20 s single block: 8 s left.
    expect(text('.pf-timer .rem')).toBe('0:08');
    await advance(2000);
    expect(text('.pf-timer .rem')).toBe('0:06');
  });

  it('the same action object is handled once; a copy of it again', async () => {
    const tracks = [song('a'), song('b')];
    const plan = buildGroupQueuePlan(tracks, 'plan-m');
    const session = fakeSession(false);
    const engine = recordingEngine({ status: () => ({ setlist_active: true, setlist_plan_id: plan.id, setlist_generation: 7, setlist_index: 0, track_id: 'a' }) });
    const view = mount(props(tracks, { groupSession: session }), true, engine);
    await advance(100);
    const stop = masterPlay(plan, 0, 3, false);
    await deliver(session, stop);
    await advance(200);
    await deliver(session, stop);
    await advance(200);
    expect(view.named('setlist')).toHaveLength(1);
    await deliver(session, { ...stop });
    await advance(200);
    expect(view.named('setlist')).toHaveLength(2);
  });

  it('leaving the group before the moment cancels the start', async () => {
    const tracks = [song('a')];
    const plan = buildGroupQueuePlan(tracks, 'plan-m');
    const session = fakeSession(false);
    mount(props(tracks, { groupSession: session }), false);
    await advance(100);
    const play = masterPlay(plan, 0, 2);
    await deliver(session, play);
    await advance(100);
    act(() => session.change({ status: 'disconnected' }));
    await advance(2000);
    expect(playLabel()).toBe('Play');
  });
});

describe('a follower shows the group plan\'s advance', () => {
  it.each([
    { autoAdvance: true, suffix: ' — break 5 sec' },
    { autoAdvance: false, suffix: null },
  ])('a plan advancing by itself $autoAdvance: the next box break $suffix', async ({ autoAdvance, suffix }) => {
    const tracks = [song('a', { breakAfterSec: 5 }), song('b')];
    const session = fakeSession(false);
    mount(props(tracks, { groupSession: session }), false);
    await advance(100);
    await deliver(session, masterPlay(buildGroupQueuePlan(tracks, 'plan-m', autoAdvance), 0, 0, false));
    await advance(100);
    expect(text('.pf-next-break')).toBe(suffix);
  });
});

describe('a follower plays the group\'s words and follows its plan', () => {
  it('"play" plays once, "stop" stops; a stopped transport schedules no start', async () => {
    const session = fakeSession(false);
    const engine = recordingEngine({ status: () => ({ track_id: 'a' }) });
    mount(props([song('a')], { groupSession: session }), true, engine);
    await advance(100);
    await deliver(session, 'play');
    expect(playLabel()).toBe('Pause');
    await deliver(session, 'play');
    expect(playLabel()).toBe('Pause');
    await deliver(session, 'stop');
    expect(playLabel()).toBe('Play');
    await deliver(session, { type: 'transport', trackId: 'a', position: 2, playing: false, rate: 1, executeAt: Date.now() });
    await advance(1000);
    expect(engine.named('scheduleStart')).toEqual([]);
    expect(playLabel()).toBe('Play');
  });

  it('a follower opening its screen takes the group\'s transport at once; a master does not take its own', async () => {
    const tracks = [song('a'), song('b')];
    const plan = buildGroupQueuePlan(tracks, 'plan-m');
    for (const master of [false, true]) {
      const session = fakeSession(master);
      session.transport = masterPlay(plan, 1, 0, false);
      const view = mount(props(tracks, { groupSession: session }), false);
      await advance(100);
      expect(text('.pf-title')).toBe(master ? 'Song a' : 'Song b');
      view.unmount();
    }
  });

  it('a new session replaces the old one: its handler goes, the new one\'s comes', async () => {
    const first = fakeSession(false);
    const view = mount(props([song('a')], { groupSession: first }), false);
    await advance(100);
    const second = fakeSession(false);
    view.rerender({ groupSession: second });
    await advance(0);
    expect([first.registered, second.registered]).toEqual([false, true]);
  });

  it.each([
    { case: 'into its next song when the first ends', entry: 0, position: 0, after: 6000, title: 'Song b', label: 'Pause' },
    { case: 'to a stop when its last song ends', entry: 1, position: 0, after: 5000, title: 'Song b', label: 'Play' },
  ])('on a plain page a plan that advances by itself is followed by the clock: $case', async ({ entry, position, after, title, label }) => {
    const clickOnly = { hasBacking: false, audioStems: [], breakAfterSec: 1, blocks: [block('x', { bars: 2, presetId: null, overrides: {} })] };
    const tracks = [song('a', clickOnly), song('b', clickOnly)];
    const session = fakeSession(false);
    mount(props(tracks, { groupSession: session }), false);
    await advance(100);
    await deliver(session, { ...masterPlay(buildGroupQueuePlan(tracks, 'plan-m', true), entry, position), executeAt: Date.now() });
    await advance(after);
    expect([text('.pf-title'), playLabel()]).toEqual([title, label]);
  });

  it('an engine that fails refuses every action and withdraws the readiness', async () => {
    const session = fakeSession(false);
    const view = mount(props([song('a')], { groupSession: session, audioEngineError: 'audio device is busy: gone' }), true);
    await advance(100);
    session.ready.splice(0);
    await deliver(session, 'play');
    expect(playLabel()).toBe('Play');
    expect(session.ready).toEqual([[false, null]]);
    view.unmount();
  });

  it('leaving the group before the moment takes the scheduled start and the set back from the engine', async () => {
    const tracks = [song('a')];
    const plan = buildGroupQueuePlan(tracks, 'plan-m');
    const session = fakeSession(false);
    const engine = recordingEngine({ status: () => ({ setlist_active: true, setlist_plan_id: plan.id, setlist_generation: 7, setlist_index: 0, track_id: 'a' }) });
    mount(props(tracks, { groupSession: session }), true, engine);
    await advance(100);
    await deliver(session, masterPlay(plan, 0, 2));
    await advance(100);
    expect(engine.named('scheduleStart')).toHaveLength(1);
    engine.calls.splice(0);
    act(() => session.change({ status: 'disconnected' }));
    await advance(2000);
    expect(engine.named('cancelScheduledStart').length).toBeGreaterThan(0);
    expect(engine.named('cancelSetlist').length).toBeGreaterThan(0);
    expect(playLabel()).toBe('Play');
  });

  it('a song replaced in the set after it was prepared does not start at the moment', async () => {
    const session = fakeSession(false);
    mount(props([song('a')], { groupSession: session }), false);
    const view = mount(props([song('a')], { groupSession: session }), false);
    await advance(100);
    await deliver(session, { type: 'transport', trackId: 'a', position: 0, playing: true, rate: 1, executeAt: Date.now() + 650 });
    await advance(100);
    view.rerender({ tracks: [song('c')] });
    await advance(1000);
    expect(playLabel()).toBe('Play');
  });

  it('the group start fires the song\'s play cues; a start of the engine\'s own set leaves them to it', async () => {
    for (const plain of [true, false]) {
      const played: string[] = [];
      const automation: PerformAutomation = { ...NO_AUTOMATION, playStarted: (context) => void played.push(context.track.id) };
      const session = fakeSession(false);
      const tracks = [song('a')];
      const plan = buildGroupQueuePlan(tracks, 'plan-m');
      const engine = recordingEngine({ status: () => ({ setlist_active: true, setlist_plan_id: plan.id, setlist_generation: 7, setlist_index: 0, track_id: 'a' }) });
      const view = mount(props(tracks, { groupSession: session }), !plain, engine, {}, automation);
      await advance(100);
      await deliver(session, masterPlay(plan, 0, 0));
      await advance(1000);
      expect(playLabel()).toBe('Pause');
      expect(played).toEqual(plain ? ['a'] : []);
      view.unmount();
    }
  });
});

describe('a plan that advances by itself while a follower gets ready', () => {
  // Two 20 s songs, breaks of 1 s: the master started the first 19 s ago.
  it.each([
    { case: 'a preparation that outlasts the song goes on to the next', entry: 0, setlistMs: 2500, title: 'Song b' },
    { case: 'a load that outlasts the song goes on to the next', entry: 0, loadMs: 2500, title: 'Song b' },
    { case: 'a preparation that outlasts the last song stops', entry: 1, setlistMs: 2500, title: 'Song b' },
  ])('$case', async ({ entry, setlistMs, loadMs, title }) => {
    const tracks = [song('a', { breakAfterSec: 1 }), song('b')];
    const plan = buildGroupQueuePlan(tracks, 'plan-m', true);
    const session = fakeSession(false);
    const engine = recordingEngine({
      setlistMs,
      status: () => ({ setlist_active: true, setlist_plan_id: plan.id, setlist_generation: 7, setlist_index: 1, track_id: 'b' }),
    });
    let slow = loadMs !== undefined;
    const loadTrackAudio = async () => {
      if (slow) {
        slow = false;
        await new Promise((resolve) => setTimeout(resolve, loadMs));
      }
      return 20;
    };
    mount(props(tracks, { groupSession: session, loadTrackAudio, startTrackId: entry === 0 ? 'b' : 'a' }), true, engine);
    await advance(100);
    await deliver(session, { ...masterPlay(plan, entry, 0), executeAt: Date.now() - 19_000 });
    await advance(6000);
    expect(text('.pf-title')).toBe(title);
    if (entry === 1) expect(playLabel()).toBe('Play');
  });
});

describe('the group\'s song and the local set', () => {
  it('a follower moved to another song withdraws its readiness for the one before', async () => {
    const tracks = [song('a'), song('b')];
    const plan = buildGroupQueuePlan(tracks, 'plan-m');
    const session = fakeSession(false);
    mount(props(tracks, { groupSession: session }), false);
    await advance(100);
    await deliver(session, masterPlay(plan, 0, 0, false));
    await advance(100);
    session.ready.splice(0);
    const second = masterPlay(plan, 1, 0, false);
    await deliver(session, second);
    await advance(100);
    // Withdrawn as the song changes, reported again once the new one is prepared.
    expect(session.ready).toEqual([[false, readyTargetOf(second)], [true, readyTargetOf(second)]]);
  });

  it('a follower whose set loses a song before the group\'s song takes that song up again at its new place', async () => {
    const tracks = [song('a'), song('b'), song('c')];
    const plan = buildGroupQueuePlan([song('a'), song('c')], 'plan-m');
    const session = fakeSession(false);
    const view = mount(props(tracks, { groupSession: session }), false);
    await advance(100);
    await deliver(session, masterPlay(plan, 1, 0, false));
    await advance(100);
    expect(text('.pf-title')).toBe('Song c');
    session.ready.splice(0);
    view.rerender({ tracks: [song('a'), song('c')] });
    await advance(200);
    expect(text('.pf-title')).toBe('Song c');
    expect(session.ready.at(-1)?.[0]).toBe(true);
  });

  it.each([
    { case: 'a playing transport of another layout does not start', audio: 44, first: 0, playing: true, refused: true },
    { case: 'a first block that starts late matches a plan that says so', audio: 40, first: 1.5, playing: false, refused: false },
  ])('$case', async ({ audio, first, playing, refused }) => {
    const late = (id: string, seconds: number) => song(id, { audioDurSec: seconds, blocks: [block(`${id}-a`, { bars: 10, startSec: first, presetId: null, overrides: {} })] });
    const plan = buildGroupQueuePlan([late('a', 40)], 'plan-l');
    const session = fakeSession(false);
    mount(props([late('a', audio)], { groupSession: session }), false);
    await advance(100);
    await deliver(session, masterPlay(plan, 0, 2, playing));
    await advance(1500);
    expect(session.ready.some(([ready]) => ready)).toBe(!refused);
    expect(playLabel()).toBe('Play');
  });

  it('on a plain page a plan that advances by itself is refused when any of its songs has audio', async () => {
    const clickOnly = { hasBacking: false, audioStems: [] };
    const tracks = [song('a', clickOnly), song('b')];
    const session = fakeSession(false);
    mount(props(tracks, { groupSession: session }), false);
    await advance(100);
    await deliver(session, masterPlay(buildGroupQueuePlan(tracks, 'plan-m', true), 0, 0, false));
    await advance(500);
    expect(text('.pf-timer .rem-k')).toBe('Для группового запуска песен с аудио откройте установленное приложение Tessaro.');
  });

  it.each([
    { case: 'in the program at the master\'s own rate: nothing to change', desktop: true, rate: 1, patched: [], sent: [] },
    { case: 'on a plain page another rate is stored, no engine told', desktop: false, rate: 0.9, patched: [['a', { playbackRate: 0.9 }, true]], sent: [] },
  ])('$case', async ({ desktop, rate, patched, sent }) => {
    const patches: unknown[][] = [];
    const tracks = [song('a')];
    const plan = buildGroupQueuePlan([song('a', { playbackRate: rate })], 'plan-r');
    const session = fakeSession(false);
    const view = mount(props(tracks, { groupSession: session, onPatchTrack: (...args) => void patches.push(args) }), desktop, recordingEngine({
      status: () => ({ setlist_active: true, setlist_plan_id: plan.id, setlist_generation: 7, setlist_index: 0, track_id: 'a' }),
    }));
    await advance(100);
    await deliver(session, masterPlay(plan, 0, 0, false));
    await advance(500);
    expect(patches).toEqual(patched);
    expect(view.named('setPlaybackRate')).toEqual(sent);
  });
});

describe('the master and its plan', () => {
  it('a plan that cannot be built is shown once and withdraws the readiness once', async () => {
    const tracks = [song('a', { hasBacking: false, audioStems: [] }), song('b', { blocks: [] })];
    const session = fakeSession(true);
    const view = mount(props(tracks, { groupSession: session }), false);
    await advance(100);
    expect(text('.pf-timer .rem-k')).toBe('Не удалось подготовить сет-лист группы. Проверьте длительности и скорость песен.');
    const withdrawn = session.ready.length;
    view.rerender({ tracks: [...tracks] });
    await advance(500);
    expect(session.ready).toHaveLength(withdrawn);
  });

  it('the engine running the group\'s plan by itself moves to the next song without a new announcement', async () => {
    const tracks = [song('a', { breakAfterSec: 1 }), song('b')];
    const session = fakeSession(true);
    let reply: Partial<EngineStatus> = { setlist_active: true, setlist_plan_id: 'plan-1', setlist_generation: 7, setlist_index: 0, track_id: 'a', playing: false, position: 0 };
    const engine = recordingEngine({ status: () => reply });
    mount(props(tracks, { groupSession: session }), true, engine);
    await advance(300);
    act(() => document.querySelector<HTMLButtonElement>('.play-btn')!.click());
    await advance(1000);
    expect(playLabel()).toBe('Pause');
    const sent = session.sent.length;
    reply = { ...reply, setlist_index: 1, track_id: 'b', playing: true, position: 0.5 };
    await advance(500);
    expect(text('.pf-title')).toBe('Song b');
    expect(session.sent).toHaveLength(sent);
  });
});

describe('the end of a song in a group', () => {
  const clickOnly = { hasBacking: false, audioStems: [] };

  it('a follower stops there: the group decides what comes next', async () => {
    const session = fakeSession(false);
    mount(props([song('a', clickOnly), song('b', clickOnly)], { groupSession: session }), false);
    await advance(100);
    await deliver(session, { type: 'transport', trackId: 'a', position: 18, playing: true, rate: 1, executeAt: Date.now() + 650 });
    await advance(1000);
    expect(playLabel()).toBe('Pause');
    await advance(2000);
    expect([text('.pf-title'), playLabel()]).toEqual(['Song a', 'Play']);
  });

  it('the master tells the group when its looping song starts over', async () => {
    const session = fakeSession(true);
    // A 4 s song, so the run to its end stays short on a loaded machine.
    const short = { ...clickOnly, loop: true, blocks: [block('a-a', { bars: 2, presetId: null, overrides: {} })] };
    mount(props([song('a', short)], { groupSession: session }), false);
    await advance(100);
    // A plan that advances by itself leaves the end to the group; this one does not.
    act(() => document.querySelector<HTMLButtonElement>('.pf-gear')!.click());
    act(() => screen.getByRole('switch', { name: 'Auto-advance tracks' }).click());
    await advance(100);
    act(() => document.querySelector<HTMLButtonElement>('.play-btn')!.click());
    await advance(1000);
    expect(playLabel()).toBe('Pause');
    const sent = session.sent.length;
    await advance(4_000);
    const restart = session.sent.slice(sent).find((action) => typeof action === 'object' && action.position === 0) as TransportState | undefined;
    expect(restart?.playing).toBe(true);
  });
});

describe('a follower\'s preparation overtaken at one of its waits', () => {
  // The steps of a preparation of the second song at the master's rate of 0.9, in order.
  const steps = ['pause', 'setPlaybackRate', 'stems', 'queueClock', 'setlist', 'groupBind', 'scheduleStart', 'status'];
  const overtakers = {
    'the engine failing': (view: ReturnType<typeof mount>) => view.rerender({ audioEngineError: 'audio device is busy: gone' }),
    'the group left': (_view: ReturnType<typeof mount>, session: ReturnType<typeof fakeSession>) => session.change({ status: 'disconnected' }),
    'the song replaced in the set': (view: ReturnType<typeof mount>) => view.rerender({ tracks: [song('a'), song('c')] }),
  };
  it.each(
    steps.flatMap((held) => (Object.keys(overtakers) as (keyof typeof overtakers)[]).map((by) => ({ held, by }))),
  )('$by while it waits for $held: nothing of it follows, and nothing starts', async ({ held, by }) => {
    const tracks = [song('a'), song('b')];
    const plan = buildGroupQueuePlan([song('a'), song('b', { playbackRate: 0.9 })], 'plan-m');
    const session = fakeSession(false);
    const engine = recordingEngine({
      status: () => ({ setlist_active: true, setlist_plan_id: plan.id, setlist_generation: 7, setlist_index: 1, track_id: 'b' }),
    });
    let stems: () => void = () => {};
    const prepareSetlistStemSets = async () => {
      if (held === 'stems') await new Promise<void>((resolve) => (stems = resolve));
      return () => [[{ id: 'st1', path: '/music/drums.wav', enabled: true, volume: 1 }]];
    };
    const view = mount(props(tracks, { groupSession: session, prepareSetlistStemSets }), true, engine);
    await advance(100);
    if (held !== 'stems') engine.hold(held);
    const play = masterPlay(plan, 1, 0);
    await deliver(session, play);
    await advance(50);
    const at = held === 'stems' ? engine.calls.length : engine.calls.findIndex(([name]) => name === held);
    expect(at).toBeGreaterThanOrEqual(0);
    session.ready.splice(0);
    act(() => overtakers[by](view, session));
    const since = engine.calls.length;
    await act(async () => (held === 'stems' ? stems() : engine.release(held)));
    await advance(1500);
    const later = steps.slice(steps.indexOf(held) + 1).filter((name) => name !== 'status');
    // A device that left the group hands its own set over as any single device does: only a set of the group's plan is the preparation's.
    const ofThePreparation = ([name, songs]: [string, ...unknown[]]) => name !== 'setlist' || (songs as SetlistSongInput[]).some((song) => song.groupPlanId === plan.id);
    expect(engine.calls.slice(since).filter(ofThePreparation).map(([name]) => name).filter((name) => later.includes(name))).toEqual([]);
    expect(session.ready.some(([ready]) => ready)).toBe(false);
    expect(playLabel()).toBe('Play');
  });
});

describe('a follower preparing the group\'s set', () => {
  it('takes nothing from the engine before its set has a generation: a song the engine still names moves nothing', async () => {
    const tracks = [song('a'), song('b')];
    const plan = buildGroupQueuePlan(tracks, 'plan-m', true);
    const session = fakeSession(false);
    // What the engine reports of an earlier run of the same plan while the new set is on its way.
    const engine = recordingEngine({
      status: () => ({ setlist_active: true, setlist_plan_id: plan.id, setlist_generation: 6, setlist_index: 1, track_id: 'b', playing: true, position: 7 }),
    });
    mount(props(tracks, { groupSession: session }), true, engine);
    await advance(100);
    engine.hold('setlist');
    await deliver(session, masterPlay(plan, 0, 0));
    await advance(300);
    expect(engine.named('setlist')).toHaveLength(1);
    expect(text('.pf-title')).toBe('Song a');
    expect(Number(document.querySelector('.pf-progress')!.getAttribute('aria-valuenow'))).toBe(0);
  });
});

describe('a follower\'s preparation that fails', () => {
  const failed = 'Could not start the song with the group. Check the audio output.';
  // What the engine answers once the start is scheduled (before: the set is ready as the plan says).
  type After = Partial<EngineStatus> | null;
  type Row = { case: string; extra?: Partial<PerformViewProps>; generation?: number | null; code?: null; set?: string; bind?: string; after?: After; shown: string; handed: boolean };
  it.each<Row>([
    { case: 'the song\'s audio is missing', extra: { audioProblemTrackId: 'b' }, shown: failed, handed: false },
    { case: 'a companion song while the host has no audio', extra: { quorrelEnabled: true, quorrelStatus: { ready: true, audioReady: false, targets: [{ id: 'q1', ready: true }] as never } }, shown: 'Quorrel не готов к запуску. Проверьте аудиовыход.', handed: false },
    { case: 'a companion song while the host reports nothing yet', extra: { quorrelEnabled: true, quorrelStatus: null }, shown: 'Quorrel не готов к запуску. Проверьте аудиовыход.', handed: false },
    { case: 'the engine refuses the set', set: 'the set could not be read', shown: 'the set could not be read', handed: true },
    { case: 'the engine answers no generation for the set', generation: null, shown: 'Сет-лист ещё не подготовлен к запуску. Повторите подготовку.', handed: true },
    { case: 'the group closed meanwhile', code: null, shown: 'Группа уже закрыта', handed: true },
    { case: 'the binding refused', bind: 'native group is busy', shown: failed, handed: true },
    { case: 'no status after the start was scheduled', after: null, shown: failed, handed: true },
    { case: 'another generation after the start was scheduled', after: { setlist_generation: 8 }, shown: failed, handed: true },
  ])('$case: the reason shows, the device is not ready, nothing starts', async ({ extra, generation, code, set, bind, after, shown, handed }: Row) => {
    const data = documentFixture();
    data.presetDestinations.push({ id: 'dq', kind: 'quorrel', name: 'Host', enabled: true, targetId: 'q1' } as never);
    data.presetGroups.push({ id: 'gq', name: 'Host', targetId: 'dq' });
    data.presets.push({ id: 'pq', name: 'Pad', program: 3, group: 'gq' });
    const quorrel = extra?.quorrelEnabled === true;
    const tracks = [song('a'), song('b', quorrel ? { blocks: [block('qb', { bars: 10, presetId: 'pq' })] } : {})];
    const plan = buildGroupQueuePlan(tracks, 'plan-m');
    const session = fakeSession(false);
    if (code === null) session.code = null as unknown as string;
    const ready = { setlist_active: true, setlist_plan_id: plan.id, setlist_generation: 7, setlist_index: 1, track_id: 'b' };
    const engine = recordingEngine({
      generation,
      status: () => (after !== undefined && engine.calls.some(([name]) => name === 'scheduleStart') ? (after === null ? null : { ...ready, ...after }) : ready),
    });
    if (set) engine.engine.setlist = async () => Promise.reject(new Error(set));
    if (bind) engine.engine.groupBind = async () => Promise.reject(bind);
    mount(props(tracks, { groupSession: session, data, ...extra }), true, engine);
    await advance(100);
    const play = masterPlay(plan, 1, 0);
    await deliver(session, play);
    await advance(1500);
    expect(text('.pf-timer .rem-k')).toBe(shown);
    expect(session.ready.some(([isReady]) => isReady)).toBe(false);
    expect(session.ready.at(-1)?.[0]).toBe(false);
    expect(playLabel()).toBe('Play');
    // A set already handed to the engine is taken back.
    if (handed) expect(engine.named('cancelSetlist').length).toBeGreaterThan(0);
  });

  it('the engine preparing the board\'s first preset holds the readiness back until it is done', async () => {
    const tracks = [song('a'), song('b')];
    const plan = buildGroupQueuePlan(tracks, 'plan-m');
    const session = fakeSession(false);
    let preparing = true;
    const engine = recordingEngine({
      status: () => ({ setlist_active: true, setlist_plan_id: plan.id, setlist_generation: 7, setlist_index: 1, track_id: 'b', pedalboard_preparing: preparing }),
    });
    mount(props(tracks, { groupSession: session }), true, engine);
    await advance(100);
    await deliver(session, masterPlay(plan, 1, 0, false));
    await advance(300);
    expect(engine.named('groupBind')).toEqual([]);
    preparing = false;
    await advance(100);
    expect(engine.named('groupBind')).toHaveLength(1);
    expect(session.ready.at(-1)?.[0]).toBe(true);
  });
});

describe('a follower\'s start that fires late', () => {
  // A transport without a plan: the engine plays the one song, its start scheduled by the view.
  it.each([
    { case: 'the engine not armed to start by itself: the view seeks to where the master is now', answerMs: 1000, armed: false, reseeks: true, from: 3 },
    { case: 'the engine armed to start by itself at the moment: no seek', answerMs: 1000, armed: true, reseeks: false, from: 3 },
    { case: 'a start on time: no seek', answerMs: 10, armed: false, reseeks: false, from: 3 },
    // From the top, 20 ms late: a drift of 0.02 s to the last bit, not past it.
    { case: 'a start from the top 20 ms late: no seek', answerMs: 669, armed: false, reseeks: false, from: 0 },
  ])('$case', async ({ answerMs, armed, reseeks, from }) => {
    const session = fakeSession(false);
    const engine = recordingEngine({ status: () => ({ track_id: 'a', position: 3 }) });
    engine.engine.scheduleStart = async () => {
      await new Promise((resolve) => setTimeout(resolve, answerMs));
      return armed;
    };
    const view = mount(props([song('a')], { groupSession: session }), true, engine);
    await advance(100);
    view.calls.splice(0);
    const play: TransportState = { type: 'transport', trackId: 'a', position: from, playing: true, rate: 1, executeAt: Date.now() + 650 };
    await deliver(session, play);
    await advance(1500);
    expect(playLabel()).toBe('Pause');
    const seeks = view.named('seek').map(([at]) => at as number);
    expect(seeks[0]).toBe(from);
    if (reseeks) expect(seeks.at(-1)).toBeCloseTo(from + (answerMs - 650) / 1000, 1);
    else expect(seeks).toEqual([from]);
  });
});

describe('an action the native group layer already applied', () => {
  it.each([
    { case: 'the engine runs that set: the view takes its song over', generation: 9, adopted: true },
    { case: 'the engine runs another generation: nothing changes', generation: 8, adopted: false },
  ])('$case', async ({ generation, adopted }) => {
    const tracks = [song('a'), song('b')];
    const plan = buildGroupQueuePlan(tracks, 'plan-m', true);
    const session = fakeSession(false);
    const engine = recordingEngine({
      status: () => ({ setlist_active: true, setlist_plan_id: plan.id, setlist_generation: generation, setlist_index: 1, track_id: 'b', playing: true, position: 3.5 }),
    });
    const view = mount(props(tracks, { groupSession: session }), true, engine);
    await advance(100);
    const applied = { ...masterPlay(plan, 1, 3), nativeApplied: 9 };
    await deliver(session, applied);
    await advance(100);
    expect(text('.pf-title')).toBe(adopted ? 'Song b' : 'Song a');
    expect(session.ready.some(([ready]) => ready)).toBe(adopted);
    if (adopted) expect(session.ready.at(-1)).toEqual([true, readyTargetOf(applied)]);
    expect(view.named('setlist')).toEqual([]);
    expect(view.named('scheduleStart')).toEqual([]);
  });
});

describe('a follower playing the group\'s native set', () => {
  it('takes the next song the engine is armed to start over without pausing the engine', async () => {
    const tracks = [song('a'), song('b')];
    const plan = buildGroupQueuePlan(tracks, 'plan-m', true);
    const session = fakeSession(false);
    let reply: Partial<EngineStatus> = { setlist_active: true, setlist_plan_id: plan.id, setlist_generation: 9, setlist_index: 0, track_id: 'a', playing: true, position: 3 };
    const engine = recordingEngine({ status: () => reply });
    const view = mount(props(tracks, { groupSession: session }), true, engine);
    await advance(100);
    const first = { ...masterPlay(plan, 0, 3), nativeApplied: 9 };
    await deliver(session, first);
    await advance(100);
    expect(playLabel()).toBe('Pause');
    // The master moved on: the engine holds the next song, armed to start at the group's moment.
    reply = { setlist_active: true, setlist_plan_id: plan.id, setlist_generation: 10, setlist_index: 1, track_id: 'b', playing: false, position: 0 };
    view.calls.splice(0);
    const next = { ...masterPlay(plan, 1, 0), nativeApplied: 10 };
    await deliver(session, next);
    await advance(20);
    expect(text('.pf-title')).toBe('Song b');
    expect(view.named('pause')).toEqual([]);
    expect(view.named('play')).toEqual([]);
  });

  /** A follower whose engine took over the first entry of a plan in `order` (generation 9); `answer` sets what the engine reports next. */
  async function playingTheFirstEntry(order: string[]) {
    const plan = buildGroupQueuePlan(order.map((id) => song(id)), 'plan-m', true);
    const session = fakeSession(false);
    let reply: Partial<EngineStatus> = { setlist_active: true, setlist_plan_id: plan.id, setlist_generation: 9, setlist_index: 0, track_id: order[0], playing: true, position: 3 };
    mount(props([song('a'), song('b')], { groupSession: session }), true, recordingEngine({ status: () => reply }));
    await advance(100);
    const applied = { ...masterPlay(plan, 0, 3), nativeApplied: 9 };
    await deliver(session, applied);
    await advance(100);
    return { plan, session, answer: (next: Partial<EngineStatus>) => void (reply = { ...reply, ...next }) };
  }

  it('plays the next song once the engine reports it started it at the group\'s moment', async () => {
    const { plan, session, answer } = await playingTheFirstEntry(['a', 'b']);
    // The engine holds the next song, armed to start at the group's moment, and has not started it yet.
    answer({ setlist_generation: 10, setlist_index: 1, track_id: 'b', playing: false, position: 0 });
    const next = { ...masterPlay(plan, 1, 0), nativeApplied: 10 };
    await deliver(session, next);
    await advance(100);
    expect([text('.pf-title'), playLabel()]).toEqual(['Song b', 'Play']);
    answer({ playing: true, position: 0.2 });
    await advance(100);
    expect(playLabel()).toBe('Pause');
  });

  it('follows the engine into the break before the group\'s next song, also when that song is the first of its own set', async () => {
    const { answer } = await playingTheFirstEntry(['b', 'a']);
    expect(text('.pf-title')).toBe('Song b');
    answer({ setlist_index: 1, track_id: 'a', playing: false, position: 0, transition_wait_ms: 3000 });
    await advance(100);
    expect([text('.pf-intermission-next'), text('.pf-intermission-count')]).toEqual(['Song a', '0:03']);
  });

  it('may pause alone: nothing goes to the group', async () => {
    const session = fakeSession(false);
    const view = mount(props([song('a')], { groupSession: session }), true, recordingEngine({ status: () => ({ track_id: 'a' }) }));
    await advance(100);
    const play: TransportState = { type: 'transport', trackId: 'a', position: 0, playing: true, rate: 1, executeAt: Date.now() + 650 };
    await deliver(session, play);
    await advance(1000);
    expect(playLabel()).toBe('Pause');
    view.calls.splice(0);
    act(() => document.querySelector<HTMLButtonElement>('.play-btn')!.click());
    expect(playLabel()).toBe('Play');
    expect(view.named('pause').length).toBeGreaterThan(0);
    expect(session.sent).toEqual([]);
  });
});

describe('a follower\'s "stop"', () => {
  it.each([
    { case: 'during a count-in ends it at once: the backing back, and its end seeks nowhere later', desktop: true, loads: true, precount: true, volumes: [[{ backing: 1 }]], pauses: true },
    { case: 'without a count-in pauses the engine and sends no backing volume', desktop: true, loads: true, precount: false, volumes: [], pauses: true },
    { case: 'of a song the engine could not load still pauses the engine', desktop: true, loads: false, precount: false, volumes: [], pauses: true },
    { case: 'on a plain page tells no engine anything', desktop: false, loads: true, precount: false, volumes: [], pauses: false },
  ])('$case', async ({ desktop, loads, precount, volumes, pauses }) => {
    const session = fakeSession(false);
    const tracks = [song('a', { precount, precountClicks: 4 })];
    const view = mount(props(tracks, { groupSession: session, loadTrackAudio: async () => (loads ? 20 : null) }), desktop, recordingEngine({ status: () => ({ track_id: 'a' }) }));
    await advance(100);
    await deliver(session, 'play');
    expect([playLabel(), text('.viz-count')]).toEqual(['Pause', precount ? 'count-in…' : null]);
    view.calls.splice(0);
    await deliver(session, 'stop');
    expect([playLabel(), text('.viz-count')]).toEqual(['Play', null]);
    await advance(3000);
    expect(view.named('setVolumes')).toEqual(volumes);
    expect(view.named('seek')).toEqual([]);
    expect(view.named('pause').length > 0).toBe(pauses);
    if (!desktop) expect(view.calls).toEqual([]);
  });

  it('a status read under way when it comes, still saying the engine plays, does not start the song again', async () => {
    const session = fakeSession(false);
    let playing = false;
    const engine = recordingEngine({ status: () => ({ track_id: 'a', playing, position: 1 }) });
    const { play, pause, status } = engine.engine;
    engine.engine.play = () => ((playing = true), play());
    engine.engine.pause = () => ((playing = false), pause());
    // The reply is made when the read goes out; a held one is answered later.
    let answer: () => void = () => {};
    let holding = false;
    engine.engine.status = () => {
      const reply = status();
      return holding ? new Promise((resolve) => (answer = () => resolve(reply))) : reply;
    };
    mount(props([song('a')], { groupSession: session }), true, engine);
    await advance(100);
    await deliver(session, 'play');
    await advance(100);
    expect(playing).toBe(true);
    holding = true;
    await advance(50);
    holding = false;
    await deliver(session, 'stop');
    expect([playLabel(), playing]).toEqual(['Play', false]);
    await act(async () => answer());
    await advance(200);
    expect([playLabel(), playing]).toEqual(['Play', false]);
  });
});

describe('a group that is reconnecting', () => {
  it.each([
    { problem: 'Локальная связь потеряна. Восстанавливаем подключение…', shown: 'Локальная связь потеряна. Восстанавливаем подключение…' },
    { problem: null, shown: 'Восстанавливается связь группы. Дождитесь подключения.' },
  ])('play shows why nothing starts: $shown', async ({ problem, shown }) => {
    const session = { ...fakeSession(true), status: 'connecting' as const, problem };
    mount(props([song('a')], { groupSession: session }), false);
    await advance(100);
    act(() => document.querySelector<HTMLButtonElement>('.play-btn')!.click());
    expect(playLabel()).toBe('Play');
    expect(text('.pf-timer .rem-k')).toBe(shown);
    expect(session.sent).toEqual([]);
  });
});

describe('a follower following the engine through the group\'s set', () => {
  /** A follower whose engine took the group's action over (generation 9), then answers `next`. */
  async function following(autoAdvance: boolean, next: Partial<EngineStatus>) {
    const tracks = [song('a'), song('b')];
    const plan = buildGroupQueuePlan(tracks, 'plan-m', autoAdvance);
    const session = fakeSession(false);
    const base = { setlist_active: true, setlist_plan_id: plan.id, setlist_generation: 9, setlist_index: 0, track_id: 'a', playing: true, position: 3 };
    let reply: Partial<EngineStatus> = base;
    const view = mount(props(tracks, { groupSession: session }), true, recordingEngine({ status: () => reply }));
    await advance(100);
    const applied = { ...masterPlay(plan, 0, 3), nativeApplied: 9 };
    await deliver(session, applied);
    await advance(100);
    expect(playLabel()).toBe('Pause');
    session.ready.splice(0);
    reply = { ...base, ...next };
    await advance(200);
    return { view, session };
  }
  const position = () => Number(document.querySelector('.pf-progress')!.getAttribute('aria-valuenow'));

  it('a reply about another generation is not the group\'s set yet: its position is not taken', async () => {
    await following(true, { setlist_generation: 10, position: 15 });
    expect(position()).toBe(3);
  });

  it('an error of the player that names no song leaves the view on its song', async () => {
    const { session } = await following(true, { setlist_generation: 10, setlist_index: undefined, track_id: undefined, setlist_error: 'the set could not be read' });
    expect([text('.pf-title'), text('.pf-timer .rem-k')]).toEqual(['Song a', 'the set could not be read']);
    expect(session.ready).toEqual([[false, null]]);
  });

  it('an error of the player shows even before the generation matches, and withdraws the readiness once', async () => {
    const { session } = await following(true, { setlist_generation: 10, setlist_error: 'song 2 could not be read' });
    expect(text('.pf-timer .rem-k')).toBe('song 2 could not be read');
    expect(session.ready).toEqual([[false, null]]);
  });

  it.each([
    { case: 'the first of a plan that advances by itself ended: the break follows, playing stays', autoAdvance: true, index: 0, label: 'Pause' },
    { case: 'the last of a plan that advances by itself ended: playing stops', autoAdvance: true, index: 1, label: 'Play' },
    { case: 'a song of a plan that does not advance ended: playing stops', autoAdvance: false, index: 0, label: 'Play' },
  ])('$case', async ({ autoAdvance, index, label }) => {
    await following(autoAdvance, { setlist_index: index, track_id: index === 0 ? 'a' : 'b', playing: false, end_remaining_ms: 0, position: 20 });
    expect(playLabel()).toBe(label);
  });
});

describe('a follower\'s native set and the single device\'s arming', () => {
  it('a change that would re-arm a single device\'s set leaves the group\'s set with the engine', async () => {
    const tracks = [song('a'), song('b')];
    const plan = buildGroupQueuePlan(tracks, 'plan-m', true);
    const session = fakeSession(false);
    const engine = recordingEngine({ status: () => ({ setlist_active: true, setlist_plan_id: plan.id, setlist_generation: 9, setlist_index: 0, track_id: 'a', playing: true, position: 3 }) });
    const view = mount(props(tracks, { groupSession: session }), true, engine);
    await advance(100);
    const applied = { ...masterPlay(plan, 0, 3), nativeApplied: 9 };
    await deliver(session, applied);
    await advance(100);
    engine.calls.splice(0);
    view.rerender({ preloadPedalboardBanks: true });
    await advance(100);
    expect(engine.named('cancelSetlist')).toEqual([]);
    expect(engine.named('setlist')).toEqual([]);
  });

  it('a single device that joins a group takes its own set back from the engine before the group says anything', async () => {
    const view = mount(props([song('a'), song('b')]), true);
    await advance(100);
    expect(view.named('setlist')).toHaveLength(1);
    view.calls.splice(0);
    view.rerender({ groupSession: fakeSession(false) });
    await advance(100);
    expect(view.named('cancelSetlist')).toHaveLength(1);
    expect(view.named('setlist')).toEqual([]);
  });
});

describe('the manual board in native group play', () => {
  const board = (ids: string[]) => ids.map((id) => song(id, { presetControlMode: 'pedalboard' }));
  // The local set, the master's plan (its own order, songs repeated), the entry the engine plays: the claim names that entry.
  it.each([
    { case: 'a plan the other way round', local: ['a', 'b'], order: ['b', 'a'], entry: 0, claim: 'b 0' },
    { case: 'a plan in another order', local: ['a', 'b', 'c'], order: ['c', 'a', 'b'], entry: 2, claim: 'b 2' },
    { case: 'a song the set plays twice, its first time', local: ['a', 'b', 'a'], order: ['b', 'a', 'a'], entry: 1, claim: 'a 1' },
    { case: 'a song the set plays twice, its second time', local: ['a', 'b', 'a'], order: ['b', 'a', 'a'], entry: 2, claim: 'a 2' },
  ])('$case: a press claims entry $entry of the plan, not the song\'s place in the set', async ({ local, order, entry, claim }) => {
    const tracks = board(local);
    const plan = buildGroupQueuePlan(board(order), 'plan-m', true);
    const session = fakeSession(false);
    const trackId = order[entry];
    const engine = recordingEngine({
      status: () => ({ setlist_active: true, setlist_plan_id: plan.id, setlist_generation: 9, setlist_index: entry, track_id: trackId, playing: true, position: 3.5 }),
    });
    const claims: string[] = [];
    mount(props(tracks, { groupSession: session }), true, engine, { claim: async (id, at) => (claims.push(`${id} ${at}`), true) });
    await advance(100);
    const applied = { ...masterPlay(plan, entry, 3), nativeApplied: 9 };
    await deliver(session, applied);
    await advance(100);
    expect(text('.pf-title')).toBe(`Song ${trackId}`);
    act(() => document.querySelector<HTMLButtonElement>('[data-slot="B"]')!.click());
    await advance(50);
    expect(claims).toEqual([claim]);
  });

  // The group's plan in force but no set of the group in the engine: the engine checks a press against the song's
  // place in the set. The plan has no entry of this song, and the engine reads the entry as unsigned: a -1 refuses it.
  it('a follower on a song the master\'s plan leaves out, no set of the group in the engine: a press claims the song\'s place', async () => {
    const tracks = board(['a', 'b']);
    const plan = buildGroupQueuePlan(board(['c']), 'plan-m', true);
    const session = fakeSession(false);
    const engine = recordingEngine({ status: () => ({ track_id: 'a', position: 0 }) });
    const claims: string[] = [];
    mount(props(tracks, { groupSession: session }), true, engine, { claim: async (id, at) => (claims.push(`${id} ${at}`), true) });
    await advance(100);
    await deliver(session, masterPlay(plan, 0, 3));
    await advance(100);
    expect([text('.pf-title'), text('.pf-timer .rem-k')]).toEqual(['Song a', 'The main device song is missing from this setlist.']);
    act(() => document.querySelector<HTMLButtonElement>('[data-slot="B"]')!.click());
    await advance(50);
    expect(claims).toEqual(['a 0']);
  });

  it('a refused send shows in the status line; the next that goes out takes that text away, but not a text shown since', async () => {
    const tracks = board(['a', 'b']);
    const plan = buildGroupQueuePlan(tracks, 'plan-m', true);
    const session = fakeSession(false);
    const engine = recordingEngine({
      status: () => ({ setlist_active: true, setlist_plan_id: plan.id, setlist_generation: 9, setlist_index: 0, track_id: 'a', playing: true, position: 3.5 }),
    });
    let refuse = true;
    const send = () => (refuse ? Promise.reject(new Error('pedalboard song changed')) : Promise.resolve());
    const transport: PresetTransport = { sendProgram: send, sendBlock: send, prepareBlock: async () => false, activatePreparedPreset: async () => false };
    mount(props(tracks, { groupSession: session }), true, engine, { claim: async () => true, songTransport: () => transport });
    await advance(100);
    const applied = { ...masterPlay(plan, 0, 3), nativeApplied: 9 };
    await deliver(session, applied);
    await advance(100);
    const press = async (slot: string) => {
      act(() => document.querySelector<HTMLButtonElement>(`[data-slot="${slot}"]`)!.click());
      await advance(50);
    };
    await press('B');
    expect(text('.pf-timer .rem-k')).toBe('MIDI: pedalboard song changed');
    refuse = false;
    await press('A');
    expect(text('.pf-timer .rem-k')).not.toContain('MIDI');
    refuse = true;
    await press('B');
    // A text of its own since (the master's song missing here) is not the board's to take away.
    await deliver(session, { type: 'transport', trackId: 'zzz', position: 0, playing: false, rate: 1, executeAt: Date.now() });
    await advance(50);
    expect(text('.pf-timer .rem-k')).toBe('The main device song is missing from this setlist.');
    refuse = false;
    await press('A');
    expect(text('.pf-timer .rem-k')).toBe('The main device song is missing from this setlist.');
  });
});

describe('the master re-preparing its song', () => {
  // What the session and the engine were told, in order, of what bears on readiness.
  const steps = (calls: unknown[][]) => calls.map(([name, arg]) => (name === 'setReady' ? `setReady ${arg}` : name)).filter((n) => ['unprepare', 'cancelSetlist', 'setlist', 'groupBind', 'setReady true', 'setReady false'].includes(n as string));

  /** A master playing the first of two songs through the engine's set; its calls are recorded from then on, in order. */
  async function playingMaster() {
    const engine = recordingEngine({ status: () => ({ setlist_active: true, setlist_plan_id: 'plan-1', setlist_generation: 7, setlist_index: 0, track_id: 'a', position: 3 }) });
    const session = fakeSession(true, engine.calls);
    mount(props([song('a'), song('b')], { groupSession: session }), true, engine);
    await advance(200);
    act(() => document.querySelector<HTMLButtonElement>('.play-btn')!.click());
    await advance(1000);
    expect(playLabel()).toBe('Pause');
    engine.calls.splice(0);
    return Object.assign(engine, { session });
  }

  it.each([
    ['a pause', () => document.querySelector<HTMLButtonElement>('.play-btn')!.click()],
    ['a seek to the block', () => document.querySelector<HTMLButtonElement>('.pf-cell')!.click()],
  ])('%s: its preparation is void before the engine lets go of the set, nothing is cancelled, and it is ready again once bound anew', async (_name, step) => {
    const engine = await playingMaster();
    act(step);
    await advance(500);
    expect(steps(engine.calls)).toEqual(['unprepare', 'cancelSetlist', 'setlist', 'groupBind', 'setReady true']);
  });

  // The session keeps what it was told through the drop: back in the group, a readiness nobody
  // voided would be reported again for a set the engine no longer holds.
  it('the group lost, reconnecting: its preparation is void before the engine lets go of the set', async () => {
    const engine = await playingMaster();
    act(() => engine.session.change({ status: 'connecting' }));
    await advance(500);
    expect(steps(engine.calls).slice(0, 2)).toEqual(['unprepare', 'cancelSetlist']);
  });

  it('a track change: its preparation is void before the engine lets go of the set', async () => {
    const engine = await playingMaster();
    act(() => document.querySelector<HTMLButtonElement>('.pf-track-next')!.click());
    await advance(500);
    expect(steps(engine.calls).slice(0, 2)).toEqual(['unprepare', 'cancelSetlist']);
  });

  it('a pause just as the engine\'s own player went on to the next song loads the song again, and a press then starts it', async () => {
    const tracks = [song('a'), song('b')];
    // The engine as far as this bears on it: the song it holds, and its player over the group's set.
    const e = { track: 'a', active: false, generation: 6, index: 0, playing: false, position: 0 };
    const engine = recordingEngine({
      status: () => ({ setlist_active: e.active, setlist_plan_id: e.active ? 'plan-1' : null, setlist_generation: e.generation, setlist_index: e.index, track_id: e.track, playing: e.playing, position: e.position }),
      setlist: async (songs) => {
        if (songs[0].trackId !== e.track) throw new Error('native set-list current song changed');
        Object.assign(e, { active: true, generation: e.generation + 1, index: songs[0].entryIndex });
        return e.generation;
      },
      cancelSetlist: async () => ((e.active = false), null),
    });
    const session = fakeSession(true, engine.calls);
    const loads: string[] = [];
    const loadTrackAudio = async (t: Track) => (loads.push(t.id), (e.track = t.id), 20);
    mount(props(tracks, { groupSession: session, loadTrackAudio }), true, engine);
    await advance(300);
    act(() => document.querySelector<HTMLButtonElement>('.play-btn')!.click());
    await advance(1000);
    Object.assign(e, { playing: true, position: 19.9 });
    await advance(100);
    // The player goes on to b; the pause comes before the view reads it.
    Object.assign(e, { index: 1, track: 'b', playing: false, position: 0 });
    session.ready.splice(0);
    act(() => document.querySelector<HTMLButtonElement>('.play-btn')!.click());
    await advance(1000);
    expect([text('.pf-title'), playLabel(), text('.pf-timer .rem-k')]).toEqual(['Song a', 'Play', 'to next track']);
    expect(loads).toEqual(['a', 'a']);
    expect([e.track, e.active, session.ready.at(-1)?.[0]]).toEqual(['a', true, true]);
    engine.calls.splice(0);
    act(() => document.querySelector<HTMLButtonElement>('.play-btn')!.click());
    await advance(1000);
    expect(engine.named('scheduleStart')).toHaveLength(1);
    expect(playLabel()).toBe('Pause');
  });
});

describe('the master\'s own track change', () => {
  it('wins over an adoption of the group\'s native start that was still reading the engine', async () => {
    const tracks = [song('a'), song('b'), song('c')];
    const plan = buildGroupQueuePlan(tracks, 'plan-m', true);
    const session = fakeSession(true);
    let answer: () => void = () => {};
    let holding = false;
    const engine = recordingEngine({ status: () => ({ setlist_active: true, setlist_plan_id: plan.id, setlist_generation: 9, setlist_index: 1, track_id: 'b', playing: true, position: 3.5 }) });
    const plainStatus = engine.engine.status;
    engine.engine.status = () => (holding ? new Promise((resolve) => (answer = () => resolve(plainStatus()))) : plainStatus());
    mount(props(tracks, { groupSession: session }), true, engine);
    await advance(100);
    holding = true;
    const applied = { ...masterPlay(plan, 1, 3), nativeApplied: 9 };
    await deliver(session, applied);
    holding = false;
    act(() => document.querySelector<HTMLButtonElement>('.pf-track-next')!.click());
    act(() => document.querySelector<HTMLButtonElement>('.pf-track-next')!.click());
    expect(text('.pf-title')).toBe('Song c');
    await act(async () => answer());
    await advance(100);
    expect(text('.pf-title')).toBe('Song c');
  });
});

describe('a follower\'s pending start', () => {
  it('waits for its song to load: the same play again meanwhile prepares nothing early', async () => {
    const tracks = [song('a'), song('b')];
    const plan = buildGroupQueuePlan(tracks, 'plan-m');
    const session = fakeSession(false);
    let loaded: (seconds: number) => void = () => {};
    const loadTrackAudio = async (t: Track) => (t.id === 'b' ? new Promise<number>((resolve) => (loaded = resolve)) : 20);
    const view = mount(props(tracks, { groupSession: session, loadTrackAudio }), true);
    await advance(100);
    const play = masterPlay(plan, 1, 3);
    await deliver(session, play);
    await advance(50);
    await deliver(session, { ...play });
    await advance(50);
    expect(text('.pf-title')).toBe('Song b');
    expect(view.named('setlist')).toEqual([]);
    await act(async () => loaded(20));
    await advance(100);
    expect(view.named('setlist')).toHaveLength(1);
  });
});

describe('a song changed under a pending start', () => {
  it('a song replaced in the set while it loaded is not started with the transport of the song it replaced', async () => {
    const session = fakeSession(false);
    let loaded: (seconds: number) => void = () => {};
    const loadTrackAudio = async (t: Track) => (t.id === 'b' ? new Promise<number>((resolve) => (loaded = resolve)) : 20);
    const engine = recordingEngine({ status: () => ({ track_id: 'b', position: 3 }) });
    const view = mount(props([song('a'), song('b')], { groupSession: session, loadTrackAudio }), true, engine);
    await advance(100);
    await deliver(session, { type: 'transport', trackId: 'b', position: 3, playing: true, rate: 1, executeAt: Date.now() + 650 });
    await advance(50);
    expect(text('.pf-title')).toBe('Song b');
    // The workspace puts another song in b's place while b loads.
    view.rerender({ tracks: [song('a'), song('c')] });
    view.calls.splice(0);
    await act(async () => loaded(20));
    await advance(1000);
    expect(text('.pf-title')).toBe('Song c');
    expect(view.named('scheduleStart')).toEqual([]);
    expect(session.ready.some(([ready]) => ready)).toBe(false);
    expect(playLabel()).toBe('Play');
    // The group's transport just waits: only an action of the group shows that its song is missing.
    expect(text('.pf-timer .rem-k')).not.toBe('The main device song is missing from this setlist.');
  });
});

describe('the master\'s own way back to the group\'s song', () => {
  it('takes the group\'s transport up again only when it plays, not on the way back', async () => {
    const tracks = [song('a'), song('b')];
    const session = fakeSession(true);
    let loaded: (seconds: number) => void = () => {};
    const loadTrackAudio = async (t: Track) => (t.id === 'b' ? new Promise<number>((resolve) => (loaded = resolve)) : 20);
    const engine = recordingEngine({ status: () => ({ setlist_active: true, setlist_plan_id: 'plan-1', setlist_generation: 7, setlist_index: 0, track_id: 'a', position: 0 }) });
    mount(props(tracks, { groupSession: session, loadTrackAudio }), true, engine);
    await advance(500);
    expect(engine.named('setlist')).toHaveLength(1);
    // Next, and back before the next song has loaded: the group still has the first song.
    act(() => document.querySelector<HTMLButtonElement>('.pf-track-next')!.click());
    await advance(50);
    act(() => document.querySelector<HTMLButtonElement>('.pf-track-prev')!.click());
    await advance(500);
    expect(text('.pf-title')).toBe('Song a');
    expect(engine.named('setlist')).toHaveLength(1);
    loaded(20);
  });
});

describe('a follower that joins a play already under way', () => {
  it.each([
    { preparing: 10, from: 3, started: 1000, seeks: [[4]] },
    { preparing: 50, from: 3, started: 1000, seeks: [[4], [4.05]] },
    // From the top just now: 20 ms later the drift is 0.02 s to the last bit, not past it.
    { preparing: 20, from: 0, started: 0, seeks: [[0]] },
  ])('seeks again after a preparation of $preparing ms only past 0.02 s of drift (the master at $from s $started ms ago)', async ({ preparing, from, started, seeks }) => {
    const tracks = [song('a')];
    const plan = buildGroupQueuePlan(tracks, 'plan-m');
    const session = fakeSession(false);
    const engine = recordingEngine({
      setlistMs: preparing,
      status: () => ({ setlist_active: true, setlist_plan_id: plan.id, setlist_generation: 7, setlist_index: 0, track_id: 'a', playing: false, position: 4 }),
    });
    const view = mount(props(tracks, { groupSession: session }), true, engine);
    await advance(100);
    view.calls.splice(0);
    await deliver(session, { ...masterPlay(plan, 0, from), executeAt: Date.now() - started });
    await advance(preparing + 100);
    expect(view.named('seek')).toEqual(seeks);
  });
});

describe('the master\'s play', () => {
  // The late song's first block starts 1.5 s into its 30 s of audio.
  const late = { audioDurSec: 30, blocks: [block('late-x', { bars: 4, startSec: 1.5, presetId: null, overrides: {} }), block('late-y', { bars: 4, presetId: null, overrides: {} })] };
  it.each([
    { where: 'at the end of its song: from the first block\'s start, not the end', key: 'End', stands: 20, from: 0, extra: {} },
    { where: 'at the end of a song whose first block starts late: from that start', key: 'End', stands: 30, from: 1.5, extra: late },
    { where: 'in the middle of its song: from where it stands, not the top', key: 'PageUp', stands: 5, from: 5, extra: {} },
  ])('$where', async ({ key, stands, from, extra }) => {
    const clickOnly = { hasBacking: false, audioStems: [] };
    const session = fakeSession(true);
    mount(props([song('a', { ...clickOnly, ...extra })], { groupSession: session }), false);
    await advance(100);
    act(() => {
      const progress = document.querySelector<HTMLElement>('.pf-progress')!;
      progress.focus();
      fireEvent.keyDown(progress, { key });
    });
    await advance(1000);
    expect((session.sent.at(-1) as TransportState).position).toBe(stands);
    act(() => document.querySelector<HTMLButtonElement>('.play-btn')!.click());
    const play = session.sent.at(-1) as TransportState;
    expect([play.playing, play.position]).toEqual([true, from]);
  });

  it('1 ms before the end counts as the end: from the first block\'s start', async () => {
    const session = fakeSession(true);
    mount(props([song('a')], { groupSession: session }), true, recordingEngine({ status: () => ({ position: 20 - 0.001 }) }));
    await advance(200);
    expect(document.querySelector('.pf-progress')!.getAttribute('aria-valuenow')).toBe(String(20 - 0.001));
    act(() => document.querySelector<HTMLButtonElement>('.play-btn')!.click());
    const play = session.sent.at(-1) as TransportState;
    expect([play.playing, play.position]).toEqual([true, 0]);
  });
});

describe('the master\'s controller commands', () => {
  // Two blocks of 4 bars at 120 bpm in 20 s of audio, the first starting 1 s in: the second starts at 9 s.
  it.each([
    { action: 'transport-stop', sent: { playing: false, position: 1 } },
    { action: 'block-next', sent: { playing: true, position: 9 } },
  ])('$action while playing goes to the group: $sent', async ({ action, sent }) => {
    const clickOnly = { hasBacking: false, audioStems: [] };
    const session = fakeSession(true);
    const view = mount(props([song('a', { ...clickOnly, audioDurSec: 20, blocks: [block('x', { bars: 4, startSec: 1 }), block('y', { bars: 4 })] })], { groupSession: session }), false);
    await advance(100);
    act(() => document.querySelector<HTMLButtonElement>('.play-btn')!.click());
    await advance(1000);
    expect(playLabel()).toBe('Pause');
    view.rerender({ controllerCommand: { id: 'c1', action } });
    const last = session.sent.at(-1) as TransportState;
    expect({ playing: last.playing, position: last.position }).toEqual(sent);
  });
});

describe('the master whose group plan cannot be built', () => {
  // A song not laid out yet has no length, so no plan of the set can be made.
  const unplanned = (rate = 1) => [song('a', { hasBacking: false, audioStems: [], playbackRate: rate }), song('b', { blocks: [] })];

  it('play sends nothing and starts nothing: the reason is shown', async () => {
    const session = fakeSession(true);
    mount(props(unplanned(), { groupSession: session }), false);
    await advance(100);
    act(() => document.querySelector<HTMLButtonElement>('.play-btn')!.click());
    await advance(1000);
    expect(session.sent.filter((action) => typeof action === 'object' && action.playing)).toEqual([]);
    expect(playLabel()).toBe('Play');
    expect(text('.pf-timer .rem-k')).toBe('Не удалось подготовить сет-лист группы. Проверьте длительности и скорость песен.');
  });

  it.each([
    { rate: 0.25, sent: 0.25 },
    { rate: 4, sent: 4 },
    { rate: 0.2, sent: 1 },
    { rate: 4.5, sent: 1 },
  ])('a stop still goes out, without a plan, its rate $rate sent as $sent', async ({ rate, sent }) => {
    const session = fakeSession(true);
    mount(props(unplanned(rate), { groupSession: session }), false);
    await advance(100);
    session.sent.splice(0);
    act(() => document.querySelector<HTMLButtonElement>('.pf-cell')!.click());
    const stop = session.sent.at(-1) as TransportState;
    expect([stop.playing, stop.queue, stop.rate]).toEqual([false, undefined, sent]);
  });
});

describe('a follower refuses', () => {
  it.each([
    { case: 'a song that is not in its setlist', transport: (): TransportState => ({ type: 'transport', trackId: 'zzz', position: 0, playing: true, rate: 1, executeAt: Date.now() + 650 }) },
    {
      case: 'a plan entry whose song it lacks',
      transport: () => masterPlay(buildGroupQueuePlan([song('a'), song('zzz')], 'plan-x'), 1, 0),
    },
  ])('$case: the missing-song text, not ready', async ({ transport }) => {
    const session = fakeSession(false);
    const view = mount(props([song('a'), song('b')], { groupSession: session }), true);
    await advance(100);
    await deliver(session, transport());
    await advance(1000);
    expect(text('.pf-timer .rem-k')).toBe('The main device song is missing from this setlist.');
    expect(session.ready.at(-1)).toEqual([false, null]);
    expect(view.named('setlist')).toEqual([]);
    expect(playLabel()).toBe('Play');
  });

  it.each([
    {
      case: 'a song of another layout (22 s here, 20 s on the master)',
      desktop: true,
      local: [song('a'), song('b', { blocks: [block('b-a', { bars: 11, presetId: null, overrides: {} })] })],
      autoAdvance: false,
      text: 'Разметка песни отличается от плана ведущего. Обновите репертуар.',
    },
    {
      case: 'an advancing plan of songs with audio on a plain page',
      desktop: false,
      local: [song('a'), song('b')],
      autoAdvance: true,
      text: 'Для группового запуска песен с аудио откройте установленное приложение Tessaro.',
    },
  ])('$case: its text, not ready, nothing handed to the engine', async ({ desktop, local, autoAdvance, text: shown }) => {
    const plan = buildGroupQueuePlan([song('a'), song('b')], 'plan-l', autoAdvance);
    const session = fakeSession(false);
    const view = mount(props(local, { groupSession: session }), desktop);
    await advance(100);
    await deliver(session, masterPlay(plan, 1, 0, false));
    await advance(500);
    expect(text('.pf-timer .rem-k')).toBe(shown);
    expect(session.ready.some(([ready]) => ready)).toBe(false);
    expect(session.ready.at(-1)?.[0]).toBe(false);
    expect(view.named('setlist')).toEqual([]);
  });

  it.each([
    { rate: 1.3, refused: true },
    { rate: 0.4, refused: true },
    { rate: 1.25, refused: false },
    { rate: 0.5, refused: false },
  ])('a master rate of $rate: refused $refused before anything is stored', async ({ rate, refused }) => {
    const tracks = [song('a'), song('b')];
    const plan = buildGroupQueuePlan([song('a'), song('b', { playbackRate: rate })], 'plan-r');
    const session = fakeSession(false);
    const patches: unknown[][] = [];
    // The workspace stores the patch: the screen gets a new track object of the same song.
    const onPatchTrack: PerformViewProps['onPatchTrack'] = (...args) => {
      patches.push(args);
      const [id, fields] = args;
      view.rerender({ tracks: tracks.map((t) => (t.id === id ? { ...t, ...fields } : t)) });
    };
    const view = mount(props(tracks, { groupSession: session, onPatchTrack }), true, recordingEngine({
      status: () => ({ setlist_active: true, setlist_plan_id: plan.id, setlist_generation: 7, setlist_index: 1, track_id: 'b' }),
    }));
    await advance(100);
    await deliver(session, masterPlay(plan, 1, 0, false));
    await advance(500);
    if (refused) {
      expect(patches).toEqual([]);
      expect(view.named('setPlaybackRate')).toEqual([]);
      expect(view.named('setlist')).toEqual([]);
      expect(text('.pf-timer .rem-k')).toBe('Для общего запуска выберите скорость от 50 до 125% у песни: Song b.');
      expect(session.ready.some(([ready]) => ready)).toBe(false);
      expect(session.ready.at(-1)?.[0]).toBe(false);
    } else {
      expect(patches).toEqual([['b', { playbackRate: rate }, true]]);
      expect(view.named('setPlaybackRate')).toEqual([[rate]]);
      expect(view.named('setlist')).toHaveLength(1);
      expect(session.ready.at(-1)?.[0]).toBe(true);
    }
  });
});

describe('the master', () => {
  it('announces only when the song, its entry or the plan changes; its own play starts 650 ms ahead', async () => {
    // Click-only songs: a plain page plays an advancing group plan only without backing audio.
    const clickOnly = { hasBacking: false, audioStems: [] };
    const tracks = [song('a', clickOnly), song('b', clickOnly)];
    const session = fakeSession(true);
    const view = mount(props(tracks, { groupSession: session }), false);
    await advance(100);
    expect(session.sent).toHaveLength(1);
    const first = session.sent[0] as TransportState;
    expect([first.trackId, first.entryIndex, first.playing, first.executeAt, first.queue?.id, first.queue?.autoAdvance]).toEqual(['a', 0, false, Date.now() - 100, 'plan-1', true]);

    view.rerender({ tracks: [...tracks] });
    await advance(500);
    expect(session.sent).toHaveLength(1);

    act(() => (document.querySelector('.play-btn') as HTMLButtonElement).click());
    const play = session.sent[1] as TransportState;
    expect([play.playing, play.executeAt - Date.now(), play.queue?.id]).toEqual([true, 650, 'plan-1']);
    await advance(700);
    expect(playLabel()).toBe('Pause');
    expect(session.sent).toHaveLength(2);

    act(() => (document.querySelector('.pf-track-next') as HTMLButtonElement).click());
    await advance(100);
    expect(session.sent).toHaveLength(3);
    const next = session.sent[2] as TransportState;
    expect([next.trackId, next.entryIndex, next.playing, next.queue?.id]).toEqual(['b', 1, true, 'plan-1']);

    view.rerender({ tracks: [tracks[0], song('b', { ...clickOnly, playbackRate: 0.9 })] });
    await advance(100);
    expect(session.sent).toHaveLength(4);
    const replanned = session.sent[3] as TransportState;
    expect([replanned.trackId, replanned.rate, replanned.queue?.id]).toEqual(['b', 0.9, 'plan-2']);
  });

  it('closing the screen withdraws readiness and the handler', async () => {
    const session = fakeSession(false);
    const view = mount(props([song('a')], { groupSession: session }), false);
    await advance(100);
    expect(session.registered).toBe(true);
    view.unmount();
    expect(session.registered).toBe(false);
    expect(session.ready.at(-1)).toEqual([false, null]);
  });
});

describe('the session the screen plays the group\'s actions from', () => {
  it('a session taken away: its handler goes, and the screen plays on its own', async () => {
    const session = fakeSession(false);
    const view = mount(props([song('a')], { groupSession: session }), false);
    await advance(100);
    view.rerender({ groupSession: null });
    await advance(0);
    expect(session.registered).toBe(false);
    act(() => document.querySelector<HTMLButtonElement>('.play-btn')!.click());
    expect(playLabel()).toBe('Pause');
  });

  it('a follower opening its screen while its group still connects does not take the group\'s last transport', async () => {
    const tracks = [song('a'), song('b')];
    const session = fakeSession(false);
    session.status = 'connecting';
    session.transport = masterPlay(buildGroupQueuePlan(tracks, 'plan-m'), 1, 0, false);
    mount(props(tracks, { groupSession: session }), false);
    await advance(100);
    expect(text('.pf-title')).toBe('Song a');
  });

  it('the group\'s "stop" after its transport stays a stop when the screen is given new properties', async () => {
    const tracks = [song('a')];
    const session = fakeSession(false);
    const view = mount(props(tracks, { groupSession: session }), false);
    await advance(100);
    await deliver(session, masterPlay(buildGroupQueuePlan(tracks, 'plan-m'), 0, 0));
    await advance(1000);
    expect(playLabel()).toBe('Pause');
    await deliver(session, 'stop');
    expect(playLabel()).toBe('Play');
    view.rerender({ tracks: [...tracks] });
    await advance(1000);
    expect(playLabel()).toBe('Play');
  });
});

describe('an action marked as applied by the native group layer where no native set can run it', () => {
  it.each([
    { case: 'on a plain page: it starts on the page\'s own clock', desktop: false, planned: true },
    { case: 'without a plan in the program: the engine starts its one song', desktop: true, planned: false },
  ])('$case', async ({ desktop, planned }) => {
    const tracks = [song('a')];
    const session = fakeSession(false);
    const engine = recordingEngine({ status: () => ({ track_id: 'a', position: 3 }) });
    mount(props(tracks, { groupSession: session }), desktop, engine);
    await advance(100);
    const play: TransportState = planned
      ? masterPlay(buildGroupQueuePlan(tracks, 'plan-m'), 0, 3)
      : { type: 'transport', trackId: 'a', position: 3, playing: true, rate: 1, executeAt: Date.now() + 650 };
    await deliver(session, { ...play, nativeApplied: 9 } as TransportState);
    await advance(1000);
    expect(playLabel()).toBe('Pause');
  });
});

describe('the master whose plan stops being buildable', () => {
  it('withdraws its readiness at once, before anything else reaches the group', async () => {
    const clickOnly = { hasBacking: false, audioStems: [] };
    const tracks = [song('a', clickOnly), song('b', clickOnly)];
    const session = fakeSession(true);
    const view = mount(props(tracks, { groupSession: session }), false);
    await advance(100);
    session.ready.splice(0);
    view.rerender({ tracks: [tracks[0], song('b', { blocks: [] })] });
    await advance(100);
    expect(session.ready[0]).toEqual([false, null]);
  });

  it('a plan changed while the engine runs the old one by itself is announced', async () => {
    const tracks = [song('a', { breakAfterSec: 1 }), song('b')];
    const session = fakeSession(true);
    const engine = recordingEngine({ status: () => ({ setlist_active: true, setlist_plan_id: 'plan-1', setlist_generation: 7, setlist_index: 0, track_id: 'a', playing: true, position: 3 }) });
    const view = mount(props(tracks, { groupSession: session }), true, engine);
    await advance(300);
    act(() => document.querySelector<HTMLButtonElement>('.play-btn')!.click());
    await advance(1000);
    expect(playLabel()).toBe('Pause');
    const sent = session.sent.length;
    view.rerender({ tracks: [tracks[0], song('b', { playbackRate: 0.9 })] });
    await advance(100);
    const replanned = session.sent.slice(sent).map((action) => (action as TransportState).queue?.id);
    expect(replanned).toContain('plan-2');
  });
});
