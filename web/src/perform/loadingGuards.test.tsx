// The track load against a recording engine and a recording automation, on
// fake timers: what closes with a move, what an overtaken load still does
// (nothing), which arming a song's preset mode waits for, and the start a
// break schedules for the song it leads to.
import { act, fireEvent, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import type { PresetControlMode, Track } from '../model/types';
import type { EngineStatus } from '../services/records/audio';
import { block, track } from '../test/fixtures';
import { advance, groupStageTests, mount as mountStage, text } from '../test/groupStage';
import { recordingEngine } from '../test/performEngine';
import { performViewProps } from '../test/performProps';
import { type PerformAutomation, NO_AUTOMATION } from './automation';
import type { PerformViewProps } from './types';

/** A 4 s song: one block of two bars at 120 bpm 4/4. */
const song = (id: string, extra: Partial<Track> = {}): Track =>
  track(id, { blocks: [block(`${id}-a`, { bars: 2, presetId: null, overrides: {} })], ...extra });

/** A group's main device whose session takes no announcements: the view runs breaks and plays songs itself. */
const master = { status: 'connected' as const, master: true, setReady: () => {} };

type Gate = 'armTrack' | 'armMidiTimeline';

/** Records what the screen tells the automation; an arming of the named song can be held. */
function recordingAutomation() {
  const seen: string[] = [];
  const holding = new Set<string>();
  const held = new Map<string, () => void>();
  const arming = (kind: Gate) => (context: { track: Track }) => {
    const key = `${kind} ${context.track.id}`;
    seen.push(key);
    if (!holding.delete(key)) return Promise.resolve();
    return new Promise<void>((resolve) => held.set(key, resolve));
  };
  const automation: PerformAutomation = {
    ...NO_AUTOMATION,
    playStarted: (context) => void seen.push(`play ${context.track.id}`),
    armTrack: arming('armTrack'),
    armMidiTimeline: arming('armMidiTimeline'),
  };
  return {
    automation,
    seen,
    hold: (kind: Gate, id: string) => void holding.add(`${kind} ${id}`),
    release: (kind: Gate, id: string) => held.get(`${kind} ${id}`)?.(),
  };
}

function mount(tracks: Track[], extra: Partial<PerformViewProps> = {}, options: { desktop?: boolean; engine?: ReturnType<typeof recordingEngine> } = {}) {
  const recorder = recordingAutomation();
  const loaded: string[] = [];
  const viewProps = performViewProps(tracks, {
    loadTrackAudio: async (t: Track) => (loaded.push(t.id), 4),
    audioOutputs: [{ id: 'output-1', name: 'Main', device: 'default', mode: 'stereo', channels: [0, 1] }] as PerformViewProps['audioOutputs'],
    ...extra,
  });
  return { ...mountStage(viewProps, options.desktop ?? true, options.engine ?? recordingEngine(), {}, recorder.automation), recorder, loaded };
}

const playButton = () => document.querySelector<HTMLButtonElement>('.play-btn')!;
const nextTrack = () => fireEvent.click(document.querySelector('.pf-track-next')!);
const toggleAutoAdvance = () => {
  fireEvent.click(document.querySelector('.pf-gear')!);
  fireEvent.click(screen.getByRole('switch', { name: 'Auto-advance tracks' }));
  fireEvent.click(document.querySelector('.pf-gear')!);
};

groupStageTests();

describe('a move to another song', () => {
  it.each([
    { by: 'the musician', popover: 'settings', open: true },
    { by: 'the musician', popover: 'speed', open: false },
    { by: 'the engine\'s own player', popover: 'settings', open: true },
    { by: 'the engine\'s own player', popover: 'speed', open: false },
  ])('made by $by leaves the $popover popover open: $open', async ({ by, popover, open }) => {
    let reply: Partial<EngineStatus> = { position: 1, playing: true, setlist_active: true, setlist_index: 0, track_id: 'a' };
    const fake = recordingEngine({ status: () => reply });
    mount([song('a'), song('b')], {}, { engine: fake });
    await advance(100);
    fireEvent.click(playButton());
    fireEvent.click(document.querySelector(popover === 'settings' ? '.pf-gear' : '.pf-speed-trigger')!);
    const shown = popover === 'settings' ? '.pf-set-pop' : '.pf-speed-pop';
    expect(document.querySelector(shown)).not.toBeNull();
    if (by === 'the musician') {
      // The musician takes the set back from the engine's player by moving on.
      reply = { position: 0, playing: true };
      nextTrack();
    } else reply = { position: 0.2, playing: true, setlist_active: true, setlist_index: 1, track_id: 'b' };
    await advance(100);
    expect(text('.pf-title')).toBe('Song b');
    // The engine's player was only followed: nothing was loaded again.
    expect(fake.named('setOffset').length).toBe(by === 'the musician' ? 2 : 1);
    expect(document.querySelector(shown) !== null).toBe(open);
  });

  it.each([
    { case: 'playing', play: true, breakSec: 0, cues: ['play b'] },
    { case: 'paused', play: false, breakSec: 0, cues: [] },
    { case: 'in a break, until the break ends', play: true, breakSec: 2, cues: [] },
  ])('on a plain page fires the play cues of the song it loads when $case', async ({ play, breakSec, cues }) => {
    const view = mount([song('a', { breakAfterSec: breakSec }), song('b')], {}, { desktop: false });
    await advance(100);
    if (play) fireEvent.click(playButton());
    // A break begins at the song's end; otherwise the musician moves on.
    if (breakSec > 0) await advance(4100);
    else nextTrack();
    await advance(50);
    expect(document.querySelector('.pf-intermission') !== null).toBe(breakSec > 0);
    expect(view.recorder.seen.filter((cue) => cue === 'play b')).toEqual(cues);
    if (breakSec === 0) return;
    await advance(breakSec * 1000);
    expect(text('.pf-title')).toBe('Song b');
    expect(view.recorder.seen.filter((cue) => cue === 'play b')).toEqual(['play b']);
  });
});

describe('a load overtaken by another song', () => {
  it.each(['pause', 'cancelSetlist'])('while it waits for %s does nothing more: no engine command, no audio loaded, the screen not left loading', async (held) => {
    const fake = recordingEngine();
    fake.hold(held);
    const view = mount([song('a'), song('b')], { groupSession: master }, { engine: fake });
    await advance(50);
    nextTrack();
    await advance(100);
    expect(text('.pf-title')).toBe('Song b');
    const since = fake.calls.length;
    await act(async () => fake.release(held));
    await advance(200);
    expect(fake.calls.slice(since).filter(([name]) => name !== 'status')).toEqual([]);
    expect(view.loaded).toEqual(['b']);
    expect(text('.pf-playback-status')).toBe('paused');
  });

  it('while the set is being handed to the engine arms no MIDI timeline of the song it left', async () => {
    const fake = recordingEngine();
    fake.hold('setlist');
    const view = mount([song('a', { presetControlMode: 'midi-script' }), song('b')], {}, { engine: fake });
    await advance(100);
    expect(fake.named('setlist').length).toBe(1);
    nextTrack();
    await advance(100);
    await act(async () => fake.release('setlist'));
    await advance(200);
    expect(text('.pf-title')).toBe('Song b');
    expect(view.recorder.seen.filter((cue) => cue.startsWith('armMidiTimeline'))).toEqual([]);
  });

  it('of a song that left the set, while the set is being handed to the engine, arms nothing of that song', async () => {
    const fake = recordingEngine();
    fake.hold('setlist');
    const view = mount([song('a'), song('b', { presetControlMode: 'midi-script' })], { startTrackId: 'b' }, { engine: fake });
    await advance(100);
    expect(fake.named('setlist').length).toBe(1);
    view.rerender({ tracks: [song('a')] });
    await advance(100);
    await act(async () => fake.release('setlist'));
    await advance(200);
    expect(text('.pf-title')).toBe('Song a');
    expect(view.recorder.seen.filter((cue) => cue.startsWith('armMidiTimeline'))).toEqual([]);
  });

  it('while its MIDI timeline is armed sends the engine nothing once that arming settles', async () => {
    const fake = recordingEngine();
    fake.hold('setlist');
    const view = mount([song('a', { presetControlMode: 'midi-script' }), song('b')], {}, { engine: fake });
    view.recorder.hold('armMidiTimeline', 'a');
    await advance(100);
    // Auto-advance off while the set is handed over: the view, not the engine's player, runs the set, and the load of a goes on to its MIDI timeline.
    toggleAutoAdvance();
    await advance(100);
    expect(view.recorder.seen).toContain('armMidiTimeline a');
    fireEvent.click(playButton());
    nextTrack();
    await advance(200);
    expect([text('.pf-title'), text('.play-btn span')]).toEqual(['Song b', 'Pause']);
    const since = fake.calls.length;
    await act(async () => view.recorder.release('armMidiTimeline', 'a'));
    await advance(200);
    expect(fake.calls.slice(since).filter(([name]) => name !== 'status')).toEqual([]);
  });
});

describe('the arming a load waits for', () => {
  it.each<[string, PresetControlMode | undefined, boolean, string[]]>([
    ['an automatic song: its preset timeline', 'automatic', false, ['armTrack a']],
    ['a song of no mode counts as automatic', undefined, false, ['armTrack a']],
    ['a MIDI-script song: its MIDI timeline', 'midi-script', false, ['armMidiTimeline a']],
    ['a pedalboard song: neither', 'pedalboard', false, []],
    ['a MIDI-script song the engine\'s player takes over: the player arms it', 'midi-script', true, []],
  ])('%s', async (_name, mode, native, armed) => {
    const view = mount([song('a', { presetControlMode: mode }), song('b')], native ? {} : { groupSession: master });
    await advance(200);
    expect(view.named('setlist').length).toBe(native ? 1 : 0);
    expect(view.recorder.seen.filter((cue) => cue.startsWith('arm'))).toEqual(armed);
  });
});

describe('the start a break schedules for the song it leads to', () => {
  /** Song a plays to its end into a break of 2 s before b, whose scheduled start is held. */
  async function breakBefore(tracks: Track[], prefetchTrackAudio?: PerformViewProps['prefetchTrackAudio']) {
    let reply: Partial<EngineStatus> = { position: 0, playing: true };
    const fake = recordingEngine({ status: () => reply });
    fake.hold('scheduleStart');
    const view = mount(tracks, { groupSession: master, ...(prefetchTrackAudio ? { prefetchTrackAudio } : {}) }, { engine: fake });
    await advance(200);
    fireEvent.click(playButton());
    reply = { position: 4, playing: true, end_remaining_ms: 0 };
    await advance(100);
    // The engine stands at the start of b, loaded for its start.
    reply = { position: 0, playing: false };
    await advance(200);
    expect(fake.named('scheduleStart').length).toBe(1);
    expect(text('.pf-intermission-next')).toBe('Song b');
    return { view, fake, reply: (next: Partial<EngineStatus>) => (reply = next) };
  }

  it.each([
    { case: 'refused: the break ends, the song waits at its start and the refusal shows', before: null, title: 'Song b', button: 'Play', shown: true },
    { case: 'refused after the musician moved on: the song moved to shows no refusal', before: nextTrack, title: 'Song c', button: 'Play', shown: false },
    { case: 'refused after Start now: the song plays on', before: () => fireEvent.click(playButton()), title: 'Song b', button: 'Pause', shown: false },
  ])('$case', async ({ before, title, button, shown }) => {
    const { fake } = await breakBefore([song('a', { breakAfterSec: 2 }), song('b'), song('c')]);
    before?.();
    await advance(100);
    await act(async () => fake.release('scheduleStart', new Error('no engine clock')));
    await advance(100);
    expect(document.querySelector('.pf-intermission')).toBeNull();
    expect([text('.pf-title'), text('.play-btn span')]).toEqual([title, button]);
    expect(text('.pf-timer .rem-k') === 'no engine clock').toBe(shown);
  });

  it('withdrawn as auto-advance goes off meanwhile: the engine reporting play does not start the view', async () => {
    const { fake, reply } = await breakBefore([song('a', { breakAfterSec: 2 }), song('b')]);
    toggleAutoAdvance();
    expect(document.querySelector('.pf-intermission')).toBeNull();
    await act(async () => fake.release('scheduleStart'));
    await advance(100);
    reply({ position: 0.3, playing: true });
    await advance(2500);
    expect(text('.play-btn span')).toBe('Play');
  });

  it('overtaken by another song fetches nothing ahead for the song it left', async () => {
    const asked: string[] = [];
    const { fake } = await breakBefore([song('a', { breakAfterSec: 2 }), song('b'), song('c'), song('d')], async (t) => void asked.push(t.id));
    nextTrack();
    await advance(100);
    expect(asked.slice(-1)).toEqual(['d']);
    asked.splice(0);
    await act(async () => fake.release('scheduleStart'));
    await advance(100);
    expect(asked).toEqual([]);
  });

  it('overtaken, answers late without touching the start the next break armed since', async () => {
    const { view, fake, reply } = await breakBefore([song('a', { breakAfterSec: 2 }), song('b'), song('c', { breakAfterSec: 2 }), song('d')]);
    // The musician moves on to c, plays it to its end, and c's break arms d's start.
    nextTrack();
    await advance(100);
    reply({ position: 0, playing: false });
    fireEvent.click(playButton());
    await advance(100);
    reply({ position: 4, playing: true, end_remaining_ms: 0 });
    await advance(300);
    expect(text('.pf-intermission-next')).toBe('Song d');
    expect(fake.named('scheduleStart').length).toBe(2);
    reply({ position: 0, playing: false });
    // b's start, withdrawn long ago, answers only now.
    await act(async () => fake.release('scheduleStart'));
    await advance(2500);
    expect(document.querySelector('.pf-intermission')).toBeNull();
    expect([text('.pf-title'), view.recorder.seen.at(-1)]).toEqual(['Song d', 'play d']);
  });

  it.each([
    { case: 'runs out while the song still loads', failsAfter: 3000 },
    { case: 'still runs when the song fails to load', failsAfter: 1000 },
  ])('before a song the engine could not load, a break that $case ends as any break: the song plays on the view\'s clock with its play cues, once', async ({ failsAfter }) => {
    let reply: Partial<EngineStatus> = { position: 0, playing: true };
    const fake = recordingEngine({ status: () => reply });
    const loadTrackAudio = async (t: Track) => (t.id === 'b' ? new Promise<null>((resolve) => setTimeout(() => resolve(null), failsAfter)) : 4);
    const view = mount([song('a', { breakAfterSec: 2 }), song('b')], { groupSession: master, loadTrackAudio }, { engine: fake });
    await advance(200);
    fireEvent.click(playButton());
    reply = { position: 4, playing: true, end_remaining_ms: 0 };
    await advance(100);
    expect(text('.pf-intermission-next')).toBe('Song b');
    await advance(failsAfter + 100);
    expect(document.querySelector('.pf-intermission') !== null).toBe(failsAfter < 2000);
    await advance(2000);
    expect(document.querySelector('.pf-intermission')).toBeNull();
    expect([text('.pf-title'), text('.play-btn span')]).toEqual(['Song b', 'Pause']);
    expect(view.recorder.seen.filter((cue) => cue === 'play b')).toEqual(['play b']);
    expect(fake.named('scheduleStart')).toEqual([]);
  });

  it('a last song fetches nothing ahead', async () => {
    const asked: (string | undefined)[] = [];
    const prefetchTrackAudio = async (t: Track | undefined) => void asked.push(t?.id);
    mount([song('a'), song('b')], { groupSession: master, prefetchTrackAudio: prefetchTrackAudio as PerformViewProps['prefetchTrackAudio'] });
    await advance(100);
    nextTrack();
    await advance(100);
    expect(asked).toEqual(['b']);
  });
});

describe('a load that fails on its way', () => {
  it.each([
    { fails: 'the set taken back', script: { cancelSetlist: () => Promise.reject('set-list engine busy') }, shows: 'set-list engine busy' },
    { fails: 'the plan', script: { performancePlan: () => Promise.reject('plan refused') }, shows: 'plan refused' },
  ])('at $fails ends with the song usable in the engine, its plan sent, and says why', async ({ script, shows }) => {
    const fake = recordingEngine(script);
    mount([song('a')], { groupSession: master }, { engine: fake });
    await advance(100);
    expect(text('.pf-playback-status')).toBe('paused');
    expect(text('.pf-timer .rem-k')).toBe(shows);
    // The song's plan is on the engine before it stands at the song's start.
    const names = fake.calls.map(([name]) => name).filter((name) => ['setOffset', 'performancePlan', 'seek'].includes(name));
    expect(names.slice(0, 3)).toEqual(['setOffset', 'performancePlan', 'seek']);
    fireEvent.click(playButton());
    expect(fake.named('play')).toHaveLength(1);
  });

  it('with audio the workspace could not load plays the song on the view\'s clock, the engine told nothing of it', async () => {
    const fake = recordingEngine();
    const loadTrackAudio = async () => Promise.reject(new Error('disk gone'));
    mount([song('a')], { groupSession: master, loadTrackAudio }, { engine: fake });
    await advance(100);
    fireEvent.click(playButton());
    await advance(1000);
    expect(text('.play-btn span')).toBe('Pause');
    expect([fake.named('setOffset'), fake.named('seek'), fake.named('play')]).toEqual([[], [], []]);
  });
});
