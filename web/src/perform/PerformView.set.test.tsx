// The set changing under the stage screen: a song put in the place of the
// one on stage, the set emptied, emptied and filled again, while the song
// plays, stands or counts in. Whatever the engine held goes, and the song the
// screen shows is the one the engine plays, told by replaying what the
// screen sent to a recording engine.
import { act, fireEvent, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import type { Track } from '../model/types';
import { advance, groupStageTests, mount, playLabel, props, song, text } from '../test/groupStage';
import { recordingEngine } from '../test/performEngine';

groupStageTests();

type Calls = ReturnType<typeof recordingEngine>['calls'];

/**
 * What the engine sounds after each call: the song it holds while it plays
 * with the backing up, else nothing. A load (written down by the workspace's
 * loader below) puts another song in and stands still.
 */
function heard(calls: Calls): (string | null)[] {
  let held: string | null = null;
  let playing = false;
  let backing = 1;
  return calls.map(([name, arg]) => {
    if (name === 'load') {
      held = arg as string;
      playing = false;
    } else if (name === 'play') playing = true;
    else if (name === 'pause') playing = false;
    else if (name === 'setVolumes') backing = (arg as { backing?: number }).backing ?? backing;
    return playing && backing > 0 ? held : null;
  });
}

function stage(tracks: Track[]) {
  const engine = recordingEngine();
  const view = mount(
    props(tracks, {
      loadTrackAudio: async (t: Track) => {
        engine.calls.push(['load', t.id]);
        return 20;
      },
    }),
    true,
    engine,
  );
  return view;
}

const press = () => act(() => document.querySelector<HTMLButtonElement>('.play-btn')!.click());

async function manualAdvance() {
  fireEvent.click(document.querySelector('.pf-gear')!);
  fireEvent.click(screen.getByRole('switch', { name: 'Auto-advance tracks' }));
  fireEvent.click(document.querySelector('.pf-gear')!);
  await advance(100);
}

const countIn = { precount: true, precountClicks: 4 };

describe('the set changing under the song on stage', () => {
  it.each([
    { case: 'a playing, a put in its place by c', first: {}, play: true, change: [song('c'), song('b')], title: 'Song c', label: 'Pause', sounds: 'c' },
    { case: 'a standing, a put in its place by c, then play', first: {}, play: false, change: [song('c'), song('b')], title: 'Song c', label: 'Pause', sounds: 'c' },
    { case: 'a playing, the set emptied', first: {}, play: true, change: [], title: '', label: 'Play', sounds: null },
    { case: 'a counting in, a put in its place by c', first: countIn, play: true, change: [song('c'), song('b')], title: 'Song c', label: 'Pause', sounds: 'c' },
    { case: 'a counting in, the set emptied', first: countIn, play: true, change: [], title: '', label: 'Play', sounds: null },
  ])('$case: the song that went is no longer heard, the screen shows $title and the engine sounds $sounds', async ({ first, play, change, title, label, sounds }) => {
    const view = stage([song('a', first), song('b')]);
    await advance(200);
    await manualAdvance();
    if (play) await press();
    await advance(500);
    const from = view.calls.length;
    view.rerender({ tracks: change });
    // Past the end of a's count-in: a count-in the change ended gives nothing back to a.
    await advance(3000);
    if (!play) await press();
    await advance(100);
    const after = heard(view.calls).slice(from);
    expect(after).not.toContain('a');
    expect(after.at(-1) ?? null).toBe(sounds);
    expect([text('.pf-title'), playLabel(), text('.viz-count')]).toEqual([title, label, null]);
    // The engine's backing is up again for whatever plays next, and not before a was paused.
    const names = view.calls.slice(from).map(([name]) => name);
    if (Object.keys(first).length > 0) expect(names.indexOf('pause')).toBeLessThan(names.findIndex((name, i) => name === 'setVolumes' && (view.calls[from + i][1] as { backing: number }).backing === 1));
    expect(view.named('seek').filter(([s]) => s !== 0)).toEqual([]);
  });

  it('a put in its place by c while it plays: the engine is read again, and play, pause and a block step reach it', async () => {
    const view = stage([song('a'), song('b')]);
    await advance(200);
    await manualAdvance();
    await press();
    await advance(500);
    view.rerender({ tracks: [song('c'), song('b')] });
    await advance(500);
    view.clear();
    await advance(500);
    expect(view.named('status').length).toBeGreaterThan(0);
    await press();
    await advance(100);
    expect(heard([['load', 'c'], ['play'], ...view.calls]).at(-1)).toBe(null);
    await press();
    await advance(100);
    expect(heard([['load', 'c'], ...view.calls]).at(-1)).toBe('c');
    act(() => document.querySelector<HTMLButtonElement>('.pf-cell')!.click());
    await advance(100);
    expect(view.named('seek')).toEqual([[0]]);
  });

  it('emptied while a plays and filled again with it: a is loaded again and plays when asked', async () => {
    const view = stage([song('a'), song('b')]);
    await advance(200);
    await manualAdvance();
    await press();
    await advance(500);
    view.rerender({ tracks: [] });
    await advance(500);
    const from = view.calls.length;
    view.rerender({ tracks: [song('a'), song('b')] });
    await advance(500);
    expect(view.calls.slice(from)).toContainEqual(['load', 'a']);
    expect([text('.pf-title'), playLabel()]).toEqual(['Song a', 'Play']);
    await press();
    await advance(100);
    expect(heard(view.calls).at(-1)).toBe('a');
  });

  it('the engine\'s own set playing a when c takes its place: the set is handed over again from c, and c is heard', async () => {
    const view = stage([song('a'), song('b')]);
    await advance(200);
    await press();
    await advance(500);
    const sets = view.named('setlist').length;
    view.rerender({ tracks: [song('c'), song('b')] });
    await advance(1000);
    const handed = view.named('setlist').slice(sets) as [{ trackId: string }[]][];
    expect(handed.map(([songs]) => songs.map((s) => s.trackId))).toEqual([['c', 'b']]);
    expect(heard(view.calls).at(-1)).toBe('c');
    expect([text('.pf-title'), playLabel()]).toEqual(['Song c', 'Pause']);
  });
});

describe('the set changing in a break', () => {
  it('the song the break leads to put in its place by c: the break runs on and the engine starts c at its end', async () => {
    let position = 0;
    let ends: number | null = null;
    const engine = recordingEngine({ status: () => ({ position, playing: true, end_remaining_ms: ends }) });
    const loaded: string[] = [];
    // A group's main device whose session takes no announcements: the view runs the break itself.
    const master = { status: 'connected' as const, master: true, setReady: () => {} };
    const view = mount(props([song('a', { breakAfterSec: 5 }), song('b')], { groupSession: master, loadTrackAudio: async (t: Track) => (loaded.push(t.id), 20) }), true, engine);
    await advance(200);
    await press();
    position = 20;
    ends = 0;
    await advance(300);
    expect(text('.pf-intermission-next')).toBe('Song b');
    const until = view.named('scheduleStart')[0]?.[0];
    expect(until).toBeGreaterThan(Date.now());
    view.clear();
    loaded.length = 0;
    view.rerender({ tracks: [song('a', { breakAfterSec: 5 }), song('c')] });
    await advance(300);
    expect([text('.pf-intermission-next'), loaded, view.named('scheduleStart')]).toEqual(['Song c', ['c'], [[until, 0]]]);
    expect(view.named('pause').length).toBeGreaterThan(0);
  });
});
