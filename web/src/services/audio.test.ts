import { afterEach, describe, expect, it, vi } from 'vitest';
import { type AudioService, createAudioService } from './audio';
import type { CommandName } from './commands';
import type { PerformancePlanInput, SetlistSongInput } from './records/audio';

type Reply = unknown | { fail: string };

/** The engine's side of the bridge: records every call and answers from a script. */
function fakeEngine(replies: Partial<Record<CommandName, Reply | ((args: Record<string, unknown>) => Reply)>> = {}) {
  const calls: [string, unknown][] = [];
  const log = vi.fn();
  const call = vi.fn(async (name: CommandName, args: unknown) => {
    calls.push([name, args]);
    const scripted = replies[name];
    const reply = typeof scripted === 'function' ? (scripted as (a: unknown) => Reply)(args) : scripted;
    if (reply && typeof reply === 'object' && 'fail' in reply) throw (reply as { fail: string }).fail;
    return reply ?? null;
  });
  const service = createAudioService({ desktop: true, call: call as never, log });
  return { service, calls, log, call };
}

const STEM = { id: 's', path: '/a.wav', enabled: true, volume: 1 };

// Each call with the command it must send and how it takes a failure.
const CALLS: [string, (s: AudioService) => Promise<unknown>, CommandName, unknown, 'tolerant' | 'strict', unknown][] = [
  ['list outputs', (s) => s.listOutputs(), 'audio_list_output_info', { skipAsio: false }, 'tolerant', []],
  ['list outputs without ASIO', (s) => s.listOutputs(true), 'audio_list_output_info', { skipAsio: true }, 'tolerant', []],
  [
    'configure outputs',
    (s) => s.configureOutputs({ outputs: [{ id: 'output-1', device: null, mode: 'stereo', channels: [0, 1] }], metroOutputId: '*', outputMode: 'direct' }),
    'audio_init',
    { outputs: [{ id: 'output-1', device: null, mode: 'stereo', channels: [0, 1] }], metroOutputId: '*', outputMode: 'direct', force: false },
    'strict',
    null,
  ],
  ['prefetch', (s) => s.prefetchStems(['/a.wav']), 'audio_prefetch_stems', { paths: ['/a.wav'] }, 'strict', null],
  ['play', (s) => s.play(), 'audio_play', {}, 'tolerant', null],
  ['pause', (s) => s.pause(), 'audio_pause', {}, 'tolerant', null],
  ['seek', (s) => s.seek(12.5), 'audio_seek', { seconds: 12.5 }, 'tolerant', null],
  ['offset', (s) => s.setOffset(-40), 'audio_set_offset', { ms: -40 }, 'tolerant', null],
  ['status', (s) => s.status(), 'audio_status', {}, 'tolerant', null],
  ['metronome on', (s) => s.metroEnabled(true), 'metro_enabled', { on: true }, 'tolerant', null],
  ['metronome grid', (s) => s.metroSet(120, 3, 0.25), 'metro_set', { bpm: 120, beats: 3, phaseSeconds: 0.25 }, 'tolerant', null],
  ['click sound', (s) => s.metroSound(4), 'metro_sound', { sound: 4 }, 'tolerant', null],
  ['volumes, one left out', (s) => s.setVolumes({ metro: 0.8 }), 'audio_volumes', { backing: null, metro: 0.8 }, 'tolerant', null],
  ['backing volume', (s) => s.setBackingVolume(0.7), 'audio_backing_volume', { volume: 0.7 }, 'tolerant', null],
  ['rate', (s) => s.setPlaybackRate(0.75), 'audio_set_playback_rate', { playbackRate: 0.75 }, 'tolerant', null],
  ['peaks of the whole track', (s) => s.peaks(800), 'audio_peaks', { buckets: 800, stemId: null }, 'tolerant', []],
  ['peaks of a stem', (s) => s.peaks(800, 'st1'), 'audio_peaks', { buckets: 800, stemId: 'st1' }, 'tolerant', []],
  [
    'one stem with its defaults',
    (s) => s.setStem({ id: 'st1', enabled: false, volume: 0.5 }),
    'audio_set_stem',
    { id: 'st1', enabled: false, volume: 0.5, offsetMs: 0, outputId: 'output-1' },
    'tolerant',
    null,
  ],
  ['plan', (s) => s.performancePlan({ blocks: [], trackId: 't1' }), 'audio_performance_plan', { plan: { blocks: [], trackId: 't1' } }, 'strict', null],
  [
    'loop-only plan',
    (s) => s.loopOnlyPlan({ start: 4, end: 12 }),
    'audio_performance_plan',
    { plan: { blocks: [], durationSeconds: 12, loopStartSeconds: 4 } },
    'strict',
    null,
  ],
  ['loop-only plan without a loop', (s) => s.loopOnlyPlan(null), 'audio_performance_plan', { plan: { blocks: [] } }, 'strict', null],
  ['engine clock', (s) => s.clock(), 'audio_clock', {}, 'strict', null],
  ['setlist', (s) => s.setlist([]), 'audio_setlist', { songs: [] }, 'strict', null],
  ['claim a manual preset', (s) => s.claimManualPreset('t1', 2), 'audio_claim_manual_preset', { trackId: 't1', entryIndex: 2 }, 'strict', null],
];

afterEach(() => vi.restoreAllMocks());

describe('the audio command service', () => {
  it.each(CALLS)('%s sends its command', async (_, run, name, args, __, empty) => {
    const engine = fakeEngine();
    expect(await run(engine.service)).toEqual(empty);
    expect(engine.calls).toEqual([[name, args]]);
  });

  it.each(CALLS)('%s: a failure is taken as its way says', async (_, run, name, __, way, empty) => {
    const engine = fakeEngine({ [name]: { fail: 'device is gone' } });
    if (way === 'strict') {
      await expect(run(engine.service)).rejects.toBe('device is gone');
      expect(engine.log).not.toHaveBeenCalled();
    } else {
      expect(await run(engine.service)).toEqual(empty);
      expect(engine.log).toHaveBeenCalledWith(name, 'device is gone');
    }
  });

  // Outside the shell each call answers as if the engine gave nothing, a start that reads the clock first among them.
  const OUTSIDE_THE_SHELL: [string, (s: AudioService) => Promise<unknown>, unknown][] = [
    ...CALLS.map(([name, run, , , , empty]) => [name, run, empty] as [string, (s: AudioService) => Promise<unknown>, unknown]),
    ['scheduled start', (s) => s.scheduleStart(performance.timeOrigin + performance.now() + 500, 3), null],
  ];
  it.each(OUTSIDE_THE_SHELL)('%s calls nothing outside the shell', async (_, run, empty) => {
    const call = vi.fn();
    expect(await run(createAudioService({ desktop: false, call }))).toEqual(empty);
    expect(call).not.toHaveBeenCalled();
  });

  it('answers the replies it gets', async () => {
    const { service } = fakeEngine({
      audio_list_output_info: [{ id: 'stage_b', name: 'stage_b', backend: 'PulseAudio', channels: 4, isDefault: false }],
      audio_load_stems: 183.5,
      audio_peaks: [0.1, null],
    });
    expect((await service.listOutputs()).map((d) => d.id)).toEqual(['stage_b']);
    expect(await service.loadStems([STEM])).toBe(183.5);
    expect(await service.peaks(2)).toEqual([0.1, null]);
  });

  it.each([
    ['load stems', (s: AudioService) => s.loadStems([STEM]), 'audio_load_stems', { stems: [STEM] }],
    ['click-only track', (s: AudioService) => s.clickOnly(30), 'audio_click_only', { duration: 30 }],
    ['unload', (s: AudioService) => s.unload(), 'audio_unload', {}],
    ['cancel the setlist', (s: AudioService) => s.cancelSetlist(), 'audio_cancel_setlist', {}],
  ] as const)('%s first ends the group binding, and goes on when that fails', async (_, run, name, args) => {
    const bound = fakeEngine();
    await run(bound.service);
    expect(bound.calls).toEqual([['native_group_unbind', {}], [name, args]]);

    const refused = fakeEngine({ native_group_unbind: { fail: 'Command native_group_unbind not found' } });
    await run(refused.service);
    expect(refused.calls.map(([n]) => n)).toEqual(['native_group_unbind', name]);
    expect(refused.log).toHaveBeenCalledWith('native_group_unbind', 'Command native_group_unbind not found');
  });

  it('answers whether all stems took their state', async () => {
    expect(await fakeEngine().service.setStems([{ id: 's', enabled: true, volume: 1 }])).toBe(true);
    const refused = fakeEngine({ audio_set_stems: { fail: 'unknown audio output id: x' } });
    expect(await refused.service.setStems([{ id: 's', enabled: true, volume: 1, outputId: 'x' }])).toBe(false);
    expect(refused.log).toHaveBeenCalledWith('audio_set_stems', 'unknown audio output id: x');
    const call = vi.fn();
    expect(await createAudioService({ desktop: false, call }).setStems([{ id: 's', enabled: true, volume: 1 }])).toBeNull();
    expect(call).not.toHaveBeenCalled();
  });

  it('runs the setlist calls one after another, a failure the caller\'s and the next still running; a plan goes at once', async () => {
    const order: string[] = [];
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    const call = vi.fn(async (name: string) => {
      order.push(`start ${name}`);
      if (name === 'audio_setlist') {
        await held;
        order.push(`end ${name}`);
        throw 'invalid native set-list song';
      }
      order.push(`end ${name}`);
      return name === 'audio_claim_manual_preset' ? true : null;
    });
    const service = createAudioService({ desktop: true, call: call as never, log: () => {} });
    const started = service.setlist([]);
    await Promise.resolve();
    // The set is on its way to the engine.
    const cancelled = service.cancelSetlist();
    const claimed = service.claimManualPreset('t1', 0);
    const planned = service.performancePlan({ blocks: [], trackId: 't1' });
    const looped = service.loopOnlyPlan({ start: 4, end: 12 });
    expect([await planned, await looped]).toEqual([null, null]);
    expect(order).toEqual(['start audio_setlist', 'start audio_performance_plan', 'end audio_performance_plan', 'start audio_performance_plan', 'end audio_performance_plan']);
    order.length = 0;
    release();
    await expect(started).rejects.toBe('invalid native set-list song');
    expect(await cancelled).toBeNull();
    expect(await claimed).toBe(true);
    // The set the engine refused changed nothing there: no plan goes again.
    expect(order).toEqual([
      'end audio_setlist',
      'start native_group_unbind',
      'end native_group_unbind',
      'start audio_cancel_setlist',
      'end audio_cancel_setlist',
      'start audio_claim_manual_preset',
      'end audio_claim_manual_preset',
    ]);
  });

  // A set that lands puts its first song's own plan in the engine: the newest plan of that song sent
  // since the set was called goes again right after it. A row is what the service is asked, in order
  // ("set a b" a set whose first song is a, "plan a 9" a plan of song a lasting 9 s, "loop" a plan of no
  // song; "load", "click" and "unload" give the engine something else to hold; "land" and "refuse" answer
  // the oldest set at the engine), then what the engine took, in order.
  const song = (trackId: string) => ({ trackId }) as SetlistSongInput;
  it.each<[string, string[], string[]]>([
    ['a plan of the set\'s first song goes again, the newest only', ['set a b', 'plan a', 'plan a 9', 'land'], ['plan a', 'plan a 9', 'set a b', 'plan a 9']],
    ['a plan of the set\'s first song goes again when one of another song followed it', ['set a', 'plan a', 'plan b', 'land'], ['plan a', 'plan b', 'set a', 'plan a']],
    ['a plan of the set\'s first song goes again when one of no song followed it', ['set a', 'plan a 9', 'loop', 'land'], ['plan a 9', 'loop', 'set a', 'plan a 9']],
    ['a set landing on another song sends nothing again', ['set a b', 'plan b', 'land'], ['plan b', 'set a b']],
    ['a plan of no song does not go again', ['set a', 'loop', 'land'], ['loop', 'set a']],
    ['after a set of no songs a plan of no song does not', ['set', 'loop', 'land'], ['loop', 'set']],
    ['without a plan meanwhile nothing goes again', ['set a', 'land'], ['set a']],
    ['a plan sent before the set was called does not go again', ['plan a', 'set a', 'land'], ['plan a', 'set a']],
    ['the same plan sent again meanwhile goes again', ['plan a', 'set a', 'plan a', 'land'], ['plan a', 'plan a', 'set a', 'plan a']],
    ['a plan in the same turn as the set\'s answer goes again', ['set a', 'land', 'plan a'], ['set a', 'plan a', 'plan a']],
    ['two sets in flight: a plan after both goes again after each', ['set a', 'plan a', 'set a', 'plan a 9', 'land', 'land'], ['plan a', 'plan a 9', 'set a', 'plan a 9', 'set a', 'plan a 9']],
    ['two sets in flight: a plan before the second goes again after the first only', ['set a', 'plan a', 'set a', 'land', 'land'], ['plan a', 'set a', 'plan a', 'set a']],
    ['two sets in flight: each sends again the newest plan of its own song', ['set a', 'set b', 'plan a', 'plan b', 'land', 'land'], ['plan a', 'plan b', 'set a', 'plan a', 'set b', 'plan b']],
    ['a refused set sends nothing again', ['set a', 'plan a', 'refuse'], ['plan a']],
    ['a set after a refused one still sends again what came after it was called', ['set a', 'set a', 'plan a', 'refuse', 'land'], ['plan a', 'set a', 'plan a']],
    // A set whose answer comes after the engine was given another song.
    ['a plan sent before a load does not go again', ['set a', 'plan a', 'load', 'plan b', 'land'], ['plan a', 'plan b', 'set a']],
    ['a plan sent before a click-only track does not go again', ['set a', 'plan a', 'click', 'land'], ['plan a', 'set a']],
    ['a plan sent before an unload does not go again', ['set a', 'plan a', 'unload', 'land'], ['plan a', 'set a']],
    ['a plan sent after a load goes again', ['set a', 'load', 'plan a', 'land'], ['plan a', 'set a', 'plan a']],
  ])('%s', async (_name, steps, expected) => {
    const took: string[] = [];
    let generation = 0;
    const atEngine: ((landed: boolean) => void)[] = [];
    let arrived = () => {};
    const call = vi.fn(async (name: string, args: { songs?: SetlistSongInput[]; plan?: PerformancePlanInput }) => {
      const plan = args.plan;
      if (name === 'audio_performance_plan' && plan) took.push(plan.trackId ? ['plan', plan.trackId, plan.durationSeconds ?? ''].join(' ').trim() : 'loop');
      if (name !== 'audio_setlist') return null;
      // The engine takes the set the moment it answers, before anything sent after the answer.
      const landed = await new Promise<boolean>((answer) => {
        atEngine.push((ok) => {
          if (ok) took.push(['set', ...args.songs!.map((s) => s.trackId)].join(' '));
          answer(ok);
        });
        arrived();
      });
      if (!landed) throw 'invalid native set-list song';
      return (generation += 1);
    });
    const service = createAudioService({ desktop: true, call: call as never, log: () => {} });
    const nextSetAtEngine = async () => {
      while (atEngine.length === 0) await new Promise<void>((r) => (arrived = r));
      return atEngine.shift()!;
    };
    // The same step sends the same plan.
    const plans = new Map<string, PerformancePlanInput>();
    const sets: Promise<unknown>[] = [];
    for (const step of steps) {
      const [verb, ...rest] = step.split(' ');
      if (verb === 'set') sets.push(service.setlist(rest.map(song)));
      else if (verb === 'loop') void service.loopOnlyPlan({ start: 4, end: 12 });
      else if (verb === 'load') void service.loadStems([]);
      else if (verb === 'click') void service.clickOnly(30);
      else if (verb === 'unload') void service.unload();
      else if (verb === 'plan') {
        if (!plans.has(step)) plans.set(step, { blocks: [], trackId: rest[0], ...(rest[1] ? { durationSeconds: Number(rest[1]) } : {}) });
        void service.performancePlan(plans.get(step)!);
      } else (await nextSetAtEngine())(verb === 'land');
    }
    // Each set answers as the engine answered it, whatever went again after it.
    const answers = steps.filter((step) => step === 'land' || step === 'refuse');
    let landed = 0;
    expect(await Promise.allSettled(sets)).toEqual(
      answers.map((answer) => (answer === 'land' ? { status: 'fulfilled', value: (landed += 1) } : { status: 'rejected', reason: 'invalid native set-list song' })),
    );
    expect(took).toEqual(expected);
  });

  it('a plan sent again after a set and refused is logged', async () => {
    const log = vi.fn();
    let land!: () => void;
    let plans = 0;
    const call = vi.fn(async (name: string) => {
      if (name === 'audio_setlist') await new Promise<void>((r) => (land = r));
      if (name === 'audio_performance_plan' && ++plans === 2) throw 'performance plan superseded by native transition';
      return null;
    });
    const service = createAudioService({ desktop: true, call: call as never, log });
    const set = service.setlist([song('a')]);
    await service.performancePlan({ blocks: [], trackId: 'a' });
    land();
    await set;
    await vi.waitFor(() => expect(log).toHaveBeenCalledWith('audio_performance_plan', 'performance plan superseded by native transition'));
  });
});

describe('scheduled starts through the service', () => {
  const clock = { nowMs: 5000, generation: 41, outputLatencyMs: 12 };

  it('remembers the start it armed and withdraws it once', async () => {
    const engine = fakeEngine({ audio_clock: clock });
    expect(await engine.service.scheduleStart(performance.timeOrigin + performance.now() + 500, 3)).toBe(true);
    const playAt = engine.calls.find(([n]) => n === 'audio_play_at')!;
    expect(playAt[1]).toMatchObject({ generation: 41, seconds: 3, outputLatencyMs: 12 });
    await engine.service.cancelScheduledStart();
    await engine.service.cancelScheduledStart();
    expect(engine.calls.filter(([n]) => n === 'audio_cancel_start')).toEqual([['audio_cancel_start', { generation: 42 }]]);
  });

  it('a stale start withdrawing itself leaves the newer start armed, and that one is withdrawn', async () => {
    const generations = [41, 42];
    const held: (() => void)[] = [];
    let arrived = () => {};
    const engine = fakeEngine({
      audio_clock: () => ({ ...clock, generation: generations.shift() }),
      audio_play_at: () =>
        new Promise<null>((answer) => {
          held.push(() => answer(null));
          arrived();
        }),
    });
    let firstWanted = true;
    const target = performance.timeOrigin + performance.now() + 500;
    const first = engine.service.scheduleStart(target, 0, () => firstWanted);
    const second = engine.service.scheduleStart(target, 0);
    while (held.length < 2) await new Promise<void>((r) => (arrived = r));
    // The engine answers both starts in one turn, in the order it took them, once the first is no longer wanted.
    firstWanted = false;
    held.forEach((answer) => answer());
    expect([await first, await second]).toEqual([false, true]);
    await engine.service.cancelScheduledStart();
    expect(engine.calls.filter(([n]) => n !== 'audio_clock').map(([n, a]) => [n, (a as { generation: number }).generation])).toEqual([
      ['audio_play_at', 41],
      ['audio_play_at', 42],
      ['audio_cancel_start', 42],
      ['audio_cancel_start', 43],
    ]);
  });

  it('withdrawing with nothing armed answers null at once without calling the engine', async () => {
    const engine = fakeEngine();
    expect(await engine.service.cancelScheduledStart()).toBeNull();
    expect(engine.calls).toEqual([]);
  });

  it('a start its caller stopped wanting is withdrawn by itself, and not a second time', async () => {
    let wanted = true;
    const engine = fakeEngine({
      audio_clock: clock,
      audio_play_at: () => {
        wanted = false;
        return null;
      },
    });
    expect(await engine.service.scheduleStart(performance.timeOrigin + 1000, 0, () => wanted)).toBe(false);
    await engine.service.cancelScheduledStart();
    expect(engine.calls.map(([n, a]) => [n, (a as { generation?: number }).generation])).toEqual([
      ['audio_clock', undefined],
      ['audio_play_at', 41],
      ['audio_cancel_start', 42],
    ]);
  });
});
