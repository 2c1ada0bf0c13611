// The practice loop against the engine's own setlist player: the loop
// switched on as the player moves to the next song. A switch that shows on is
// a loop the engine plays, on the song the screen shows.
import { act, fireEvent, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import type { Track } from '../model/types';
import type { PerformancePlanInput } from '../services/records/audio';
import { block } from '../test/fixtures';
import { advance, groupStageTests, mount, props, song, text } from '../test/groupStage';
import { recordingEngine } from '../test/performEngine';
import type { PerformEngine } from './engine';

groupStageTests();

/** A 40 s song: one block of twenty bars at 120 bpm 4/4; on a lane 400 px wide one pixel is a tenth of a second. */
const long = (id: string) => song(id, { blocks: [block(`${id}-a`, { bars: 20, presetId: null, overrides: {} })] });

/**
 * An engine that holds one song at a time, as the real one does: a load puts
 * the song in, its player moves to the next song of its set when told to,
 * and while its set runs it refuses a plan of a song it no longer holds.
 */
function playerEngine() {
  const fake = recordingEngine({
    status: () => ({ setlist_active: engine.set, setlist_index: engine.holds === 'a' ? 0 : 1, track_id: engine.holds, position: engine.position, playing: engine.playing }),
  });
  const engine = { holds: 'a', set: false, position: 0, playing: false, plan: null as PerformancePlanInput | null };
  const own = fake.engine as unknown as Record<string, (...args: never[]) => Promise<unknown>>;
  const record = { ...fake.engine };
  own.performancePlan = async (plan: PerformancePlanInput) => {
    await record.performancePlan(plan);
    if (engine.set && plan.trackId !== engine.holds) throw 'performance plan superseded by native transition';
    engine.plan = plan;
    return null;
  };
  own.setlist = async (songs: Parameters<PerformEngine['setlist']>[0]) => {
    const generation = await record.setlist(songs);
    engine.set = true;
    engine.plan = songs[0].plan;
    return generation;
  };
  own.cancelSetlist = async () => {
    await record.cancelSetlist();
    engine.set = false;
    return null;
  };
  const load = async (track: Track) => {
    fake.calls.push(['load', track.id]);
    engine.holds = track.id;
    engine.set = false;
    engine.plan = null;
    return 40;
  };
  /** The player ends the song it plays and takes the next one of its set in. */
  const moveOn = () => {
    engine.holds = 'b';
    engine.position = 0;
    engine.plan = null;
  };
  return { fake, engine, load, moveOn };
}

function laneAt() {
  const lane = document.querySelector<HTMLElement>('.practice-lane')!;
  lane.getBoundingClientRect = () => ({ left: 0, width: 400, top: 0, height: 60, right: 400, bottom: 60, x: 0, y: 0, toJSON() {} });
  return lane;
}

/** 8.0–16.0 s marked by a drag, or by two clicks. */
function mark(by: 'drag' | 'clicks') {
  const lane = laneAt();
  const surface = document.querySelector<HTMLElement>('.practice-lane-surface')!;
  if (by === 'drag') {
    fireEvent.pointerDown(surface, { button: 0, pointerId: 1, clientX: 80 });
    for (const x of [100, 130, 160]) fireEvent.pointerMove(lane, { pointerId: 1, clientX: x });
    fireEvent.pointerUp(lane, { pointerId: 1, clientX: 160 });
    return;
  }
  for (const x of [80, 160]) {
    fireEvent.pointerDown(surface, { button: 0, pointerId: 1, clientX: x });
    fireEvent.pointerUp(lane, { pointerId: 1, clientX: x });
  }
}

const repeat = () => screen.getByRole<HTMLButtonElement>('button', { name: 'Repeat section' });

describe('the loop switched on as the engine\'s own player moves to the next song', () => {
  it.each([
    { by: 'drag' as const, rate: 1 },
    { by: 'clicks' as const, rate: 1 },
    { by: 'drag' as const, rate: 0.85 },
  ])('section by $by at $rate: the engine gets the song on stage back and loops it there', async ({ by, rate }) => {
    localStorage.setItem('orvenda-performance-practice-v1', 'on');
    const { fake, engine, load, moveOn } = playerEngine();
    const tracks = [{ ...long('a'), playbackRate: rate }, long('b')];
    mount(props(tracks, { loadTrackAudio: load }), true, fake);
    await advance(300);
    expect(fake.named('setlist')).toHaveLength(1);
    act(() => document.querySelector<HTMLButtonElement>('.play-btn')!.click());
    engine.playing = true;
    engine.position = 30;
    await advance(300);
    mark(by);
    engine.position = 40;
    await advance(100);
    // The end of a: the player takes b in before the screen hears of it, and the musician switches the loop on.
    moveOn();
    fake.clear();
    fireEvent.click(repeat());
    await advance(1000);
    expect([text('.pf-title'), repeat().getAttribute('aria-pressed')]).toEqual(['Song a', 'true']);
    expect(fake.calls).toContainEqual(['load', 'a']);
    expect([engine.holds, engine.plan?.trackId, engine.plan?.loopStartSeconds, engine.plan?.durationSeconds]).toEqual(['a', 'a', 8, 16]);
    expect(fake.named('seek').at(-1)).toEqual([8]);
  });
});
