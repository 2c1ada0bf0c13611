// Steps of the stage screen that overtake one another on their way to the
// engine: what the engine holds at the end is what the last step asked for.
// The screen talks to the program's own playback client here, and behind it
// stands an engine that takes each command when it answers it, as the real
// one does: a command held on its way lands late, after those sent behind it
// that nothing made wait.
import { act, fireEvent, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import type { Track } from '../model/types';
import { createAudioService } from '../services/audio';
import type { CommandName } from '../services/commands';
import type { PerformancePlanInput, SetlistSongInput } from '../services/records/audio';
import { block } from '../test/fixtures';
import { advance, groupStageTests, mount, props, song } from '../test/groupStage';
import { recordingEngine } from '../test/performEngine';
import type { PerformEngine } from './engine';

groupStageTests();

const STEMS = ['Drums', 'Bass'].map((name, i) => ({ id: `s${i}`, name, fileName: `${name}.wav`, path: `/m/${name}.wav`, enabled: true, volume: 1 }));

/** A 40 s song with two stems: twenty bars at 120 bpm 4/4; on a lane 400 px wide one pixel is a tenth of a second. */
const long = (id: string): Track => song(id, { audioStems: STEMS, blocks: [block(`${id}-a`, { bars: 20, presetId: null, overrides: {} })] });

/** A plan as the engine plays it: the song, its loop, and the stems it leaves out. */
function planText(plan: PerformancePlanInput): string {
  const loop = typeof plan.loopStartSeconds === 'number' ? ` loop ${plan.loopStartSeconds}-${plan.durationSeconds}` : '';
  const off = [...new Set(plan.blocks.flatMap((b) => b.stems.filter((s) => !s.enabled).map((s) => s.id)))];
  return `plan ${plan.trackId}${loop}${off.length > 0 ? ` without ${off.join(',')}` : ''}`;
}

/**
 * The engine behind the playback client. A load (the workspace's, below)
 * puts a song in alone; a set replaces the plan with its first song's, as
 * the engine's own player does, and refuses a first song the engine does not
 * hold; while a set runs, a plan of another song is refused. `hold` keeps
 * the next command of a name on its way until `land`.
 */
function landingEngine() {
  const engine = { holds: null as string | null, set: false, plan: null as PerformancePlanInput | null };
  const landed: string[] = [];
  // When each command landed, on the test's clock.
  const when: number[] = [];
  const holding = new Set<string>();
  const waiting = new Map<string, () => void>();
  const answers = new Map<string, number | null>();
  const took = (what: string) => {
    landed.push(what);
    when.push(Date.now());
  };
  const take = (name: CommandName, args: Record<string, unknown>): unknown => {
    switch (name) {
      case 'audio_setlist': {
        const songs = args.songs as SetlistSongInput[];
        if (engine.plan?.trackId !== songs[0].trackId) throw 'native set-list current song changed';
        engine.set = true;
        engine.plan = songs[0].plan;
        took(`set ${songs.map((s) => s.trackId).join(',')}`);
        return 7;
      }
      case 'audio_cancel_setlist':
        engine.set = false;
        took('cancel');
        return null;
      case 'audio_performance_plan': {
        const plan = args.plan as PerformancePlanInput;
        if (engine.set && plan.trackId !== engine.plan?.trackId) throw 'performance plan superseded by native transition';
        engine.plan = plan;
        took(planText(plan));
        return null;
      }
      case 'audio_status':
        return { position: 0, playing: false, error: null, warning: null, end_remaining_ms: null, track_id: engine.holds, setlist_active: engine.set, setlist_index: engine.set ? 0 : null };
      default:
        return null;
    }
  };
  const call = async (name: CommandName, args: unknown) => {
    if (holding.delete(name)) await new Promise<void>((go) => waiting.set(name, go));
    if (answers.has(name)) {
      const after = answers.get(name)!;
      answers.delete(name);
      await new Promise<void>((go) => (after === null ? undefined : setTimeout(go, after)));
    }
    return take(name, args as Record<string, unknown>);
  };
  const client = createAudioService({ desktop: true, call: call as never, log: () => {} });
  const perform: PerformEngine = { ...client, groupBind: (args) => call('native_group_bind', args) };
  const load = async (track: Track) => {
    engine.holds = track.id;
    engine.set = false;
    engine.plan = null;
    took(`load ${track.id}`);
    return 40;
  };
  return {
    stage: { ...recordingEngine(), engine: perform },
    engine,
    landed,
    /** What landed from the `from`-th command on, each with the ms after `t0` it landed at. */
    heard: (from: number, t0: number) => landed.slice(from).map((what, i) => [when[from + i] - t0, what] as const),
    load,
    /** The next command of a name answers (and lands) `after` ms later, or, with null, never. */
    answerAfter: (name: CommandName, after: number | null) => void answers.set(name, after),
    hold: (name: CommandName) => void holding.add(name),
    land: async (name: CommandName) => {
      waiting.get(name)?.();
      waiting.delete(name);
      await advance(500);
    },
  };
}

function laneAt() {
  const lane = document.querySelector<HTMLElement>('.practice-lane')!;
  lane.getBoundingClientRect = () => ({ left: 0, width: 400, top: 0, height: 60, right: 400, bottom: 60, x: 0, y: 0, toJSON() {} });
  return lane;
}

/** 8.0–16.0 s marked by two clicks on the lane, the loop switched on. */
function loopOn() {
  const lane = laneAt();
  const surface = document.querySelector<HTMLElement>('.practice-lane-surface')!;
  for (const x of [80, 160]) {
    fireEvent.pointerDown(surface, { button: 0, pointerId: 1, clientX: x });
    fireEvent.pointerUp(lane, { pointerId: 1, clientX: x });
  }
  fireEvent.click(screen.getByRole('button', { name: 'Repeat section' }));
}

function autoAdvanceOff() {
  fireEvent.click(document.querySelector('.pf-gear')!);
  fireEvent.click(screen.getByRole('switch', { name: 'Auto-advance tracks' }));
  fireEvent.click(document.querySelector('.pf-gear')!);
}

function muteDrums() {
  fireEvent.click(document.querySelector('.pf-live-mixer')!);
  fireEvent.click(screen.getByRole('button', { name: 'Mute track: Drums' }));
}

const nextSong = () => act(() => document.querySelector<HTMLButtonElement>('.pf-track-next')!.click());

describe('what the engine holds follows the order of the steps', () => {
  // Step A is on its way to the engine (it lands late) when step B comes; the engine takes, in
  // this order, what the two asked for, and holds at the end what B asked for.
  it.each([
    {
      a: 'the set handed over',
      held: 'audio_setlist' as const,
      b: 'the loop switched on',
      step: loopOn,
      landed: ['plan a', 'plan a loop 8-16', 'set a,b', 'plan a loop 8-16', 'cancel'],
      holds: { set: false, plan: 'plan a loop 8-16' },
    },
    {
      a: 'the set handed over',
      held: 'audio_setlist' as const,
      b: 'auto-advance switched off',
      step: autoAdvanceOff,
      landed: ['plan a', 'set a,b', 'plan a', 'cancel'],
      holds: { set: false, plan: 'plan a' },
    },
    {
      a: 'the set handed over',
      held: 'audio_setlist' as const,
      b: 'a stem muted in the live mixer',
      step: muteDrums,
      landed: ['plan a without s0', 'set a,b', 'plan a without s0'],
      holds: { set: true, plan: 'plan a without s0' },
    },
    {
      a: 'the set handed over',
      held: 'audio_setlist' as const,
      b: 'a step to the next song',
      step: nextSong,
      landed: ['plan a', 'set a,b', 'plan a', 'cancel', 'load b', 'plan b', 'set b'],
      holds: { set: true, plan: 'plan b' },
    },
    {
      a: 'the set taken back',
      held: 'audio_cancel_setlist' as const,
      b: 'the loop switched on',
      step: loopOn,
      landed: ['plan a', 'plan a loop 8-16', 'cancel'],
      holds: { set: false, plan: 'plan a loop 8-16' },
    },
  ])('$a, then $b: the engine takes $landed', async ({ held, step, landed, holds }) => {
    localStorage.setItem('orvenda-performance-practice-v1', 'on');
    const fake = landingEngine();
    mount(props([long('a'), long('b')], { loadTrackAudio: fake.load }), true, fake.stage);
    if (held === 'audio_setlist') fake.hold(held);
    await advance(300);
    if (held === 'audio_cancel_setlist') {
      // The set is in the engine; the loop switched on takes it back, and that is what lands late.
      expect(fake.landed.at(-1)).toBe('set a,b');
      fake.hold(held);
    }
    const from = fake.landed.length;
    step();
    await advance(300);
    await fake.land(held);
    const engine = fake.engine;
    // A command that lands again with what the engine already took changes nothing there.
    const took = fake.landed.slice(from).filter((l, i, all) => i === 0 || l !== all[i - 1]);
    expect(took).toEqual(landed);
    expect({ set: engine.set, plan: engine.plan && planText(engine.plan) }).toEqual(holds);
  });
});

describe('a live-mixer change and the loop reach the engine at once, whatever set call is on its way', () => {
  // The set is handed over as the screen opens (at 0 ms); the step comes 300 ms later (600 ms when a cancel
  // is on its way). The workspace stores a mute in the track, as the program's does, and the screen hands the
  // set over again with it. A set landing after a plan undoes it in the engine: that plan goes again at once.
  const MUTED = 'plan a without s0';
  const LOOP = 'plan a loop 8-16';
  it.each([
    {
      a: 'a set answering after 10 s',
      held: 'audio_setlist' as const,
      after: 10_000,
      b: 'a stem muted',
      step: muteDrums,
      heard: [[300, MUTED], [10_000, 'set a,b'], [10_000, MUTED], [10_000, 'set a,b']],
      holds: { set: true, plan: MUTED },
    },
    { a: 'a set never answering', held: 'audio_setlist' as const, after: null, b: 'a stem muted', step: muteDrums, heard: [[300, MUTED]], holds: { set: false, plan: MUTED } },
    {
      a: 'a set answering after 10 s',
      held: 'audio_setlist' as const,
      after: 10_000,
      b: 'the loop switched on',
      step: loopOn,
      heard: [[300, 'plan a'], [300, LOOP], [10_000, 'set a,b'], [10_000, LOOP], [10_000, 'cancel']],
      holds: { set: false, plan: LOOP },
    },
    { a: 'a set never answering', held: 'audio_setlist' as const, after: null, b: 'the loop switched on', step: loopOn, heard: [[300, 'plan a'], [300, LOOP]], holds: { set: false, plan: LOOP } },
    {
      a: 'the set taken back, its unbinding never answering',
      held: 'native_group_unbind' as const,
      after: null,
      b: 'a stem muted',
      step: muteDrums,
      heard: [[600, MUTED], [600, MUTED]],
      holds: { set: true, plan: MUTED },
    },
    { a: 'the set taken back, its unbinding never answering', held: 'native_group_unbind' as const, after: null, b: 'the loop switched on', step: loopOn, heard: [[600, LOOP]], holds: { set: true, plan: LOOP } },
  ])('$a, then $b: the engine takes $heard', async ({ held, after, step, heard, holds }) => {
    localStorage.setItem('orvenda-performance-practice-v1', 'on');
    const fake = landingEngine();
    let tracks = [long('a'), long('b')];
    const t0 = Date.now();
    const view = mount(
      props(tracks, {
        loadTrackAudio: fake.load,
        onPatchStemState: (trackId, stemId, patch) => {
          tracks = tracks.map((t) => (t.id === trackId ? { ...t, audioStems: t.audioStems!.map((s) => (s.id === stemId ? { ...s, ...patch } : s)) } : t));
          view.rerender({ tracks });
        },
      }),
      true,
      fake.stage,
    );
    if (held === 'audio_setlist') fake.answerAfter(held, after);
    await advance(300);
    if (held === 'native_group_unbind') {
      expect(fake.landed.at(-1)).toBe('set a,b');
      fake.answerAfter(held, after);
      // Auto-advance off takes the set back; that cancel is on its way when the step comes.
      autoAdvanceOff();
      await advance(300);
    }
    const from = fake.landed.length;
    step();
    await advance(12_000);
    expect(fake.heard(from, t0)).toEqual(heard);
    expect({ set: fake.engine.set, plan: fake.engine.plan && planText(fake.engine.plan) }).toEqual(holds);
  });
});
