// The stage screen against a recording engine, on fake timers: what it
// sends, what it shows, and how it follows the engine and the native setlist
// player through the ends of songs, breaks, seeks and engine resets.
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { I18nProvider } from '../i18n';
import type { Track } from '../model/types';
import type { EngineStatus, SetlistSongInput } from '../services/records/audio';
import { block, documentFixture, track } from '../test/fixtures';
import { recordingEngine } from '../test/performEngine';
import { performViewProps } from '../test/performProps';
import { type PerformAutomation, NO_AUTOMATION } from './automation';
import PerformView, { companionState } from './PerformView';
import type { PerformViewProps } from './types';

const T0 = 1_800_000_000_000;

/** A 4 s song: one block of two bars at 120 bpm 4/4. */
function song(id: string, extra: Partial<Track> = {}): Track {
  return track(id, { blocks: [block(`${id}-a`, { bars: 2, presetId: null, overrides: {} })], ...extra });
}

function baseProps(tracks: Track[], extra: Partial<PerformViewProps> = {}): PerformViewProps {
  return performViewProps(tracks, {
    prepareSetlistStemSets: async () => () => [[{ id: 'st1', path: '/music/drums.wav', enabled: true, volume: 1 }]],
    audioOutputs: [{ id: 'output-1', name: 'Main', device: 'default', mode: 'stereo', channels: [0, 1] }] as PerformViewProps['audioOutputs'],
    ...extra,
  });
}

/** An engine whose first set waits for `refuse()`, which refuses it as the engine's player having gone on; it takes every later set. */
function refusingFirstSet(status: () => Partial<EngineStatus>) {
  let refuse: () => void = () => {};
  let first = true;
  const fake = recordingEngine({
    status,
    setlist: () => {
      if (!first) return Promise.resolve(2);
      first = false;
      return new Promise((_resolve, reject) => (refuse = () => reject('native set-list current song changed')));
    },
  });
  return { fake, refuse: () => refuse() };
}

function mount(props: PerformViewProps, options: { desktop?: boolean; engine?: ReturnType<typeof recordingEngine>; automation?: PerformAutomation; now?: () => number } = {}) {
  const fake = options.engine ?? recordingEngine();
  const services = { desktop: options.desktop ?? true, engine: fake.engine, automation: options.automation ?? NO_AUTOMATION, ...(options.now ? { now: options.now } : {}) };
  const view = render(
    <I18nProvider>
      <PerformView {...props} services={services} />
    </I18nProvider>,
  );
  const rerender = (next: Partial<PerformViewProps>) => {
    props = { ...props, ...next };
    view.rerender(
      <I18nProvider>
        <PerformView {...props} services={services} />
      </I18nProvider>,
    );
  };
  return { ...view, ...fake, rerender };
}

const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
const text = (selector: string) => document.querySelector(selector)?.textContent ?? null;
const playButton = () => document.querySelector<HTMLButtonElement>('.play-btn')!;

vi.setConfig({ testTimeout: 20_000 });

beforeEach(() => {
  vi.useFakeTimers({ now: T0 });
  localStorage.clear();
  localStorage.setItem('lang', 'en');
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('the screen shows', () => {
  it('block, lamps, tempo at half speed, the warning colour from 5.0 s, and the next box on a plain web page', async () => {
    const tracks = [song('a', { playbackRate: 0.5, breakAfterSec: 10 }), song('b')];
    mount(baseProps(tracks), { desktop: false });
    await advance(0);
    expect(text('.pf-tempo-line')).toBe('60 BPM · 4/4');
    expect(text('.pf-next-name')).toBe('Song b');
    expect(text('.pf-next-break')).toBe(' — break 10 sec');
    expect(document.querySelectorAll('.viz-dot').length).toBe(4);
    expect(document.querySelector('.viz-dot.down')).toBe(document.querySelector('.viz-dot'));
    expect(document.querySelector('.viz-dot.hit')).toBeNull();
    fireEvent.click(playButton());
    // At half speed a 4 s block lasts 8 s: 5.0 s left after 3 s of play.
    await advance(2950);
    expect(document.querySelector('.pf-timer.warn')).toBeNull();
    await advance(100);
    expect(document.querySelector('.pf-timer.warn')).not.toBeNull();
    expect(text('.pf-timer .rem')).toBe('0:05');
    // 1.5 s of song time: the fourth lamp at 0.5 s steps.
    expect([...document.querySelectorAll('.viz-dot')].findIndex((d) => d.classList.contains('hit'))).toBe(3);
    expect(text('.pf-playback-status')).toBe('Live');
  });

  it('an unknown start track opens the first; stored settings are clamped', async () => {
    localStorage.setItem('orvenda-performance-metro-lamp-size-v1', '500');
    localStorage.setItem('orvenda-performance-lyrics-size-v1', '0');
    const tracks = [song('a'), song('b')];
    mount(baseProps(tracks, { startTrackId: 'nope' }), { desktop: false });
    await advance(0);
    expect(text('.pf-title')).toBe('Song a');
    const lamps = document.querySelector<HTMLElement>('.viz-metro')!;
    expect(lamps.style.getPropertyValue('--viz-dot-size')).toBe('70px');
    fireEvent.click(document.querySelector('.pf-gear')!);
    expect(text('.pf-lyrics-size-setting output')).toBe('28 px');
    expect(text('.pf-set-pop')).toContain('Auto-advance tracks');
  });
});

describe('the end of a song', () => {
  it('with a break: the countdown runs from the engine\'s reported end, the next song is armed to start at its end, and Start now plays at once', async () => {
    let position = 0;
    let ends: number | null = null;
    const fake = recordingEngine({ status: () => ({ position, playing: true, end_remaining_ms: ends }) });
    const tracks = [song('a', { breakAfterSec: 10 }), song('b')];
    // In a group the native setlist player stays out, so the view runs the break itself.
    const group = { status: 'connected' as const, master: true, setReady: () => {} };
    const view = mount(baseProps(tracks, { groupSession: group }), { engine: fake });
    await advance(200);
    expect(fake.named('setlist')).toEqual([]);
    fireEvent.click(playButton());
    expect(fake.named('play').length).toBeGreaterThan(0);
    position = 4;
    ends = 0;
    await advance(100);
    expect(text('.pf-intermission-label')).toBe('Break');
    expect(text('.pf-intermission-next')).toBe('Song b');
    expect(text('.pf-playback-status')).toBe('Break');
    expect(text('.play-btn span')).toBe('Start now');
    expect(document.querySelector<HTMLButtonElement>('.pf-cell')!.disabled).toBe(true);
    // The break counts from the end the engine reported.
    const [[target, seconds]] = await vi.waitFor(() => {
      const scheduled = view.named('scheduleStart');
      expect(scheduled.length).toBe(1);
      return scheduled;
    });
    expect(seconds).toBe(0);
    expect(Math.abs((target as number) - (T0 + 300 + 10_000))).toBeLessThan(60);
    expect(text('.pf-timer .rem')).toBe('0:10');
    view.clear();
    fireEvent.click(playButton());
    expect(view.named('play').length).toBe(1);
    expect(document.querySelector('.pf-intermission')).toBeNull();
    expect(text('.pf-title')).toBe('Song b');
    expect(text('.play-btn span')).toBe('Pause');
  });

  it.each([
    ['auto-advance off: the next song is loaded paused', false, 'trackPause', 'Song b', 'paused between tracks — press Play for the next one'],
    ['the last song: playing stops at its end', true, 'endReached', 'Song a', 'program finished'],
  ])('%s', async (_name, last, _key, title, caption) => {
    const tracks = last ? [song('a')] : [song('a'), song('b')];
    const view = mount(baseProps(tracks), { desktop: false });
    await advance(0);
    if (!last) {
      fireEvent.click(document.querySelector('.pf-gear')!);
      fireEvent.click(screen.getByRole('switch', { name: 'Auto-advance tracks' }));
    }
    fireEvent.click(playButton());
    await advance(4100);
    expect(text('.pf-title')).toBe(title);
    expect(text('.play-btn span')).toBe('Play');
    expect(text('.pf-timer .rem-k')).toBe(caption);
    if (last) expect(text('.pf-next-name')).toBe('end of set');
    view.unmount();
  });

  it.each([
    { case: 'on a plain page', desktop: false, manual: false },
    { case: 'the view running the set, auto-advance off', desktop: true, manual: true },
    { case: 'the engine\'s own player running the set', desktop: true, manual: false },
  ])('the end of the set $case: the screen says the program is finished, and there is no next track to step to', async ({ desktop, manual }) => {
    let reply: Partial<EngineStatus> = { setlist_active: !manual, setlist_index: 1, track_id: 'b', position: 0, playing: true, end_remaining_ms: 4000 };
    const fake = recordingEngine({ status: () => reply });
    mount(baseProps([song('a'), song('b')], { startTrackId: 'b' }), { desktop, engine: fake });
    await advance(200);
    if (manual) {
      fireEvent.click(document.querySelector('.pf-gear')!);
      fireEvent.click(screen.getByRole('switch', { name: 'Auto-advance tracks' }));
      fireEvent.click(document.querySelector('.pf-gear')!);
      await advance(100);
    }
    fireEvent.click(playButton());
    await advance(200);
    reply = { ...reply, position: 4, playing: false, end_remaining_ms: 0 };
    await advance(4100);
    expect([text('.play-btn span'), text('.pf-timer .rem'), text('.pf-timer .rem-k'), text('.pf-next-name')]).toEqual(['Play', '0:00', 'program finished', 'end of set']);
    const step = (selector: string) => document.querySelector<HTMLButtonElement>(selector)!.disabled;
    expect([step('.pf-track-prev'), step('.pf-track-next')]).toEqual([false, true]);
  });

  it('auto-advance without a break moves to the next song and keeps playing', async () => {
    mount(baseProps([song('a'), song('b')]), { desktop: false });
    await advance(0);
    fireEvent.click(playButton());
    await advance(4100);
    expect(text('.pf-title')).toBe('Song b');
    expect(text('.play-btn span')).toBe('Pause');
  });
});

describe('the transport', () => {
  it('play with a precount counts in with the backing silent, then plays from the first block', async () => {
    const fake = recordingEngine();
    mount(baseProps([song('a', { precount: true, precountClicks: 4 })], { audioOutputRevision: 1 }), { engine: fake });
    await advance(100);
    fireEvent.click(document.querySelector('.pf-gear')!);
    fireEvent.click(screen.getByRole('switch', { name: 'Auto-advance tracks' }));
    await advance(100);
    fake.clear();
    fireEvent.click(playButton());
    expect(text('.viz-count')).toBe('count-in…');
    expect(fake.named('setVolumes')).toEqual([[{ backing: 0 }]]);
    expect(fake.named('metroSet')).toEqual([[120, 4, 0]]);
    // The click is switched on for the count-in even though it was on already.
    expect(fake.named('metroEnabled')).toEqual([[true]]);
    // Four clicks at 120 bpm: 2 s, then 30 ms of slack.
    await advance(2000);
    expect(text('.viz-count')).toBe('count-in…');
    await advance(50);
    expect(document.querySelector('.viz-count')).toBeNull();
    expect(fake.named('setVolumes')).toEqual([[{ backing: 0 }], [{ backing: 1 }]]);
    expect(fake.named('seek')).toEqual([[0], [0]]);
  });

  it('a status read that returns after a seek started is not taken', async () => {
    let answer: (reply: Partial<EngineStatus>) => void = () => {};
    const fake = recordingEngine();
    const slow = fake.engine.status;
    let hold = false;
    fake.engine.status = () => (hold ? new Promise((resolve) => (answer = (r) => resolve({ ...(r as EngineStatus) }))) : slow());
    mount(baseProps([song('a', { blocks: [block('x', { bars: 10 })] })]), { engine: fake });
    await advance(200);
    hold = true;
    await advance(50);
    const progress = document.querySelector<HTMLElement>('.pf-progress')!;
    act(() => {
      progress.focus();
      fireEvent.keyDown(progress, { key: 'PageUp' });
    });
    expect(progress.getAttribute('aria-valuenow')).toBe('5');
    await act(async () => answer({ position: 0.2, playing: false, error: null }));
    expect(progress.getAttribute('aria-valuenow')).toBe('5');
  });

  it('while the engine prepares the board\'s first preset the status line says so, and the text goes once it is done', async () => {
    let preparing = true;
    const fake = recordingEngine({ status: () => ({ pedalboard_preparing: preparing }) });
    mount(baseProps([song('a', { blocks: [block('x', { bars: 10 })] })]), { engine: fake });
    await advance(200);
    expect(text('.pf-timer .rem-k')).toBe('Preparing the initial pedalboard preset…');
    preparing = false;
    await advance(200);
    expect(text('.pf-timer .rem-k')).not.toBe('Preparing the initial pedalboard preset…');
  });

  it.each<[string, Partial<EngineStatus>, string]>([
    ['an error', { error: 'output stream failed' }, 'output stream failed'],
    ['the board\'s first preset in preparation', { pedalboard_preparing: true }, 'Preparing the initial pedalboard preset…'],
  ])('a status read overtaken by a seek is dropped whole: %s neither shows nor resets', async (_name, stale, shown) => {
    let answer: (reply: Partial<EngineStatus>) => void = () => {};
    const fake = recordingEngine();
    const plain = fake.engine.status;
    let hold = false;
    fake.engine.status = () => (hold ? new Promise((resolve) => (answer = (r) => resolve({ position: 0, playing: false, error: null, ...r } as EngineStatus))) : plain());
    mount(baseProps([song('a', { blocks: [block('x', { bars: 10 })] })]), { engine: fake });
    await advance(200);
    hold = true;
    await advance(50);
    hold = false;
    act(() => {
      const progress = document.querySelector<HTMLElement>('.pf-progress')!;
      progress.focus();
      fireEvent.keyDown(progress, { key: 'PageUp' });
    });
    fake.clear();
    await act(async () => answer(stale));
    expect(text('.pf-timer .rem-k')).not.toBe(shown);
    await advance(100);
    expect(text('.pf-timer .rem-k')).not.toBe(shown);
    expect(fake.named('cancelScheduledStart')).toEqual([]);
    expect(fake.named('status').length).toBeGreaterThan(0);
  });

  it.each([
    ['the outputs reopened', { audioOutputRevision: 2 }],
    ['the engine failed', { audioEngineError: 'audio device is busy: gone' }],
  ])('%s: playback stops and play is refused until the engine is usable again', async (_name, change) => {
    const fake = recordingEngine({ status: () => ({ position: 1, playing: true }) });
    const view = mount(baseProps([song('a', { blocks: [block('x', { bars: 10 })] })]), { engine: fake });
    await advance(100);
    fireEvent.click(playButton());
    expect(text('.play-btn span')).toBe('Pause');
    view.clear();
    view.rerender(change);
    expect(text('.play-btn span')).toBe('Play');
    expect(view.named('pause').length).toBeGreaterThan(0);
    expect(view.named('metroEnabled')).toContainEqual([false]);
    // The engine's own player lets go of the set, and no scheduled start is left in it.
    expect(view.named('cancelSetlist').length).toBeGreaterThan(0);
    expect(view.named('cancelScheduledStart')).toHaveLength(1);
    if ('audioEngineError' in change) {
      fireEvent.click(playButton());
      expect(text('.play-btn span')).toBe('Play');
      view.rerender({ audioEngineError: null });
    }
    fireEvent.click(playButton());
    expect(text('.play-btn span')).toBe('Pause');
  });

  it.each<[string, (view: ReturnType<typeof mount>) => void]>([
    ['the outputs reopening', (view) => view.rerender({ audioOutputRevision: 2 })],
    ['a controller\'s stop', (view) => view.rerender({ controllerCommand: { id: 'c1', action: 'transport-stop' } })],
  ])('on a plain page %s stops playback and tells no engine anything', async (_name, stop) => {
    const view = mount(baseProps([song('a', { blocks: [block('x', { bars: 10 })] })]), { desktop: false });
    await advance(0);
    fireEvent.click(playButton());
    await advance(1000);
    view.clear();
    stop(view);
    expect(text('.play-btn span')).toBe('Play');
    expect(view.calls).toEqual([]);
  });

  it('outputs reopened in a group whose session takes no readiness stop playback all the same', async () => {
    const view = mount(baseProps([song('a', { blocks: [block('x', { bars: 10 })] })], { groupSession: { status: 'connected', master: true } }), { desktop: false });
    await advance(0);
    fireEvent.click(playButton());
    expect(text('.play-btn span')).toBe('Pause');
    view.rerender({ audioOutputRevision: 2 });
    expect(text('.play-btn span')).toBe('Play');
  });

  it('with the click off, outputs reopened are told it is off', async () => {
    localStorage.setItem('orvenda-performance-metro-v1', 'off');
    const view = mount(baseProps([song('a', { blocks: [block('x', { bars: 10 })] })]), { engine: recordingEngine() });
    await advance(100);
    view.clear();
    view.rerender({ audioOutputRevision: 2 });
    expect(view.named('metroEnabled')).toEqual([[false]]);
  });

  it('after a reset the engine playing does not turn the view on by itself: the start it was armed for is gone', async () => {
    let reply: Partial<EngineStatus> = { position: 1, playing: true, setlist_active: true, setlist_index: 0, track_id: 'a' };
    const fake = recordingEngine({ status: () => reply });
    const view = mount(baseProps([song('a'), song('b')]), { engine: fake });
    await advance(100);
    fireEvent.click(playButton());
    // The engine's player moves to the next song by itself: the view takes it over, armed to start with it.
    reply = { position: 0, playing: false, setlist_active: true, setlist_index: 1, track_id: 'b', transition_wait_ms: 3000 };
    await advance(100);
    expect(text('.pf-intermission-next')).toBe('Song b');
    view.rerender({ audioOutputRevision: 2 });
    reply = { position: 1, playing: true, setlist_active: false };
    await advance(200);
    expect(text('.play-btn span')).toBe('Play');
  });

  it('a status with an error resets the engine state and shows the error', async () => {
    let error: string | null = null;
    const fake = recordingEngine({ status: () => ({ position: 1, playing: true, error }) });
    mount(baseProps([song('a', { blocks: [block('x', { bars: 10 })] })]), { engine: fake });
    await advance(100);
    fireEvent.click(playButton());
    error = 'output stream failed';
    await advance(100);
    expect(text('.play-btn span')).toBe('Play');
    expect(text('.pf-timer .rem-k')).toBe('output stream failed');
  });

  it('a song with missing audio shows the library text instead of playing', async () => {
    const tracks = [song('a')];
    mount(baseProps(tracks, { audioProblemTrackId: 'a' }), { desktop: false });
    await advance(0);
    fireEvent.click(playButton());
    expect(text('.play-btn span')).toBe('Play');
    expect(text('.pf-timer .rem-k')).toBe('Tessaro media library: drums.wav, bass.wav');
  });

  it('a failed setlist cancel or plan still ends the load with the track usable and the text shown', async () => {
    const fake = recordingEngine({ cancelSetlist: () => Promise.reject('set-list engine busy'), performancePlan: () => Promise.reject('plan refused') });
    mount(baseProps([song('a')]), { engine: fake });
    await advance(100);
    expect(text('.pf-playback-status')).toBe('paused');
    expect(document.querySelector('.pf-progress.disabled')).toBeNull();
    expect(text('.pf-timer .rem-k')).toMatch(/plan refused|set-list engine busy/);
    fireEvent.click(playButton());
    expect(fake.named('play').length).toBe(1);
  });
});

describe('the native setlist player', () => {
  it('arms the rest of the set with the song offsets limited, and follows a transition wait as a break', async () => {
    let reply: Partial<EngineStatus> = { position: 1, playing: true, setlist_active: true, setlist_index: 0, track_id: 'a' };
    const fake = recordingEngine({ status: () => reply });
    const tracks = [song('a', { offsetMs: 9000, breakAfterSec: 3 }), song('b', { offsetMs: -200 })];
    mount(baseProps(tracks), { engine: fake });
    await advance(100);
    const [[songs]] = fake.named('setlist') as [[SetlistSongInput[]]];
    expect(songs.map((s) => [s.trackId, s.offsetMs, s.breakAfterSec])).toEqual([
      ['a', 5000, 3],
      ['b', -200, 0],
    ]);
    // The view's own load limits the offset the same way.
    expect(fake.named('setOffset')).toEqual([[5000]]);
    fireEvent.click(playButton());
    reply = { position: 0, playing: false, setlist_active: true, setlist_index: 1, track_id: 'b', transition_wait_ms: 3000 };
    await advance(50);
    expect(text('.pf-intermission-count')).toBe('0:03');
    expect(text('.pf-intermission-next')).toBe('Song b');
    expect(fake.named('setlist').length).toBe(1);
    // The song was adopted: nothing reloaded.
    expect(fake.named('setOffset').length).toBe(1);
    reply = { position: 0.1, playing: true, setlist_active: true, setlist_index: 1, track_id: 'b', transition_wait_ms: 0 };
    await advance(100);
    expect(document.querySelector('.pf-intermission')).toBeNull();
    // The engine started the song by itself: the view plays along.
    expect(text('.play-btn span')).toBe('Pause');
    reply = { position: 4, playing: false, setlist_active: true, setlist_index: 1, track_id: 'b', end_remaining_ms: 0 };
    await advance(100);
    expect(text('.play-btn span')).toBe('Play');
    // The player ended the set as the view would have: the program is finished.
    expect(text('.pf-timer .rem-k')).toBe('program finished');
  });

  it.each<[string, Partial<EngineStatus>]>([
    ['a song other than the one at that place here', { setlist_index: 1, track_id: 'c' }],
    ['a place past the set', { setlist_index: 5, track_id: 'b' }],
    ['a player no longer active', { setlist_active: false, setlist_index: 1, track_id: 'b' }],
  ])('the view stays on its song when the player reports %s, and leaves the player to it', async (_name, moved) => {
    let reply: Partial<EngineStatus> = { position: 1, playing: true, setlist_active: true, setlist_index: 0, track_id: 'a' };
    const fake = recordingEngine({ status: () => reply });
    mount(baseProps([song('a'), song('b'), song('c')]), { engine: fake });
    await advance(100);
    fireEvent.click(playButton());
    await advance(100);
    fake.clear();
    reply = { position: 0.5, playing: true, setlist_active: true, ...moved };
    await advance(300);
    expect(text('.pf-title')).toBe('Song a');
    // While the view follows the player, the song is the player's to choose: nothing is loaded again.
    expect([fake.named('cancelSetlist'), fake.named('setOffset')]).toEqual([[], []]);
  });

  it.each([
    ['next', '.pf-track-next', 'cd'],
    ['previous', '.pf-track-prev', 'abcd'],
  ])('a move to the %s song hands the engine only the set from that song: none from the song it left', async (_name, button, handed) => {
    const fake = recordingEngine();
    mount(baseProps([song('a'), song('b'), song('c'), song('d')], { startTrackId: 'b' }), { engine: fake });
    await advance(200);
    expect(fake.named('setlist').map(([songs]) => (songs as SetlistSongInput[]).map((s) => s.trackId).join(''))).toEqual(['bcd']);
    fake.clear();
    fireEvent.click(document.querySelector<HTMLButtonElement>(button)!);
    await advance(500);
    expect(fake.named('setlist').map(([songs]) => (songs as SetlistSongInput[]).map((s) => s.trackId).join(''))).toEqual([handed]);
  });

  it('two changes at once arm the set once: the arming the second overtook is not made again', async () => {
    const fake = recordingEngine();
    const props = baseProps([song('a'), song('b')]);
    const view = mount(props, { engine: fake });
    await advance(200);
    fake.clear();
    view.rerender({ audioOutputs: [...props.audioOutputs] });
    view.rerender({ audioOutputs: [...props.audioOutputs] });
    await advance(500);
    expect(fake.named('setlist')).toHaveLength(1);
  });

  it('a set refused because the engine\'s player went on while the view already followed it is armed again from the song it went on to', async () => {
    let reply: Partial<EngineStatus> = { position: 1, playing: true, setlist_active: true, setlist_index: 0, track_id: 'a' };
    const { fake, refuse } = refusingFirstSet(() => reply);
    mount(baseProps([song('a'), song('b'), song('c')]), { engine: fake });
    await advance(100);
    reply = { position: 0.2, playing: true, setlist_active: true, setlist_index: 1, track_id: 'b' };
    await advance(100);
    expect(text('.pf-title')).toBe('Song b');
    await act(async () => refuse());
    await advance(200);
    expect(fake.named('setlist').map(([songs]) => (songs as SetlistSongInput[]).map((s) => s.trackId).join(''))).toEqual(['abc', 'bc']);
  });

  it('a block program a plain program change cannot carry is left out of the set and named once', async () => {
    const fake = recordingEngine();
    const data = documentFixture();
    data.presets.push({ id: 'p140', name: 'High', program: 140, group: 'g1' });
    const tracks = [song('a', { blocks: [block('h', { bars: 2, presetId: 'p140', overrides: {} })] }), song('b')];
    mount(baseProps(tracks, { data }), { engine: fake });
    await advance(200);
    const [[songs]] = fake.named('setlist') as [[SetlistSongInput[]]];
    expect(songs[0].presets[0].route).toEqual({ kind: 'midi', portName: 'Port A', messages: [], restoreMessages: [] });
    expect(text('.pf-timer .rem-k')).toBe('MIDI: program 140 cannot be sent to this device: it takes programs 1 to 128');
  });

  it('an arming overtaken by the engine\'s next song adopts that song', async () => {
    let first = true;
    const fake = recordingEngine({
      status: () => ({ position: 0.5, playing: true, setlist_active: true, setlist_index: 1, track_id: 'b' }),
      setlist: async () => {
        if (first) {
          first = false;
          throw 'native set-list current song changed';
        }
        return 2;
      },
    });
    mount(baseProps([song('a'), song('b'), song('c')]), { engine: fake });
    await advance(200);
    expect(text('.pf-title')).toBe('Song b');
    expect(document.querySelector('.pf-set-pop')).toBeNull();
    expect(fake.named('setOffset').length).toBe(1);
    // The engine plays the song it went on to: the view plays along, and so does the engine's transport.
    expect(text('.play-btn span')).toBe('Pause');
    expect(fake.named('play')).toHaveLength(1);
    // The set the engine went on in is not the one this screen built: the rest is handed over again from
    // the song it plays, which it keeps playing.
    expect(fake.named('setlist').map(([songs]) => (songs as SetlistSongInput[]).map((s) => s.trackId).join(''))).toEqual(['abc', 'bc']);
    fireEvent.click(document.querySelector('.pf-gear')!);
    expect(screen.getByRole('switch', { name: 'Auto-advance tracks' }).getAttribute('aria-checked')).toBe('true');
  });

  it.each([
    ['stem sets that cannot be built', { prepareSetlistStemSets: async () => () => { throw new Error('Не найдены пути дорожек: Song a'); } }, 'Error: Не найдены пути дорожек: Song a'],
    ['a refused setlist', {}, 'offset of song 2 is beyond 5000 ms'],
    ['a companion song while the companion host has no audio', { quorrelEnabled: true, quorrelStatus: { ready: true, audioReady: false, targets: [{ id: 'q1', ready: true }] } }, 'Error: Quorrel ещё не готов к автоматическим переходам'],
    ['a companion song before the companion host said anything', { quorrelEnabled: true, quorrelStatus: null }, 'Error: Quorrel ещё не готов к автоматическим переходам'],
  ] as [string, Partial<PerformViewProps>, string][])('%s ends the arming with auto-advance off and the text shown', async (name, extra, shown) => {
    const fake = recordingEngine({ setlist: () => Promise.reject('offset of song 2 is beyond 5000 ms') });
    const data = documentFixture();
    if (name.includes('companion')) {
      data.presetDestinations.push({ id: 'dq', kind: 'quorrel', name: 'Host', enabled: true, targetId: 'q1' } as never);
      data.presetGroups.push({ id: 'gq', name: 'Host', targetId: 'dq' });
      data.presets.push({ id: 'pq', name: 'Pad', program: 3, group: 'gq' });
    }
    const tracks = [song('a', name.includes('companion') ? { blocks: [block('qa', { bars: 2, presetId: 'pq' })] } : {}), song('b')];
    mount(baseProps(tracks, { data, ...extra }), { engine: fake });
    await advance(200);
    expect(text('.pf-timer .rem-k')).toBe(shown);
    expect(fake.named('cancelSetlist').length).toBeGreaterThan(1);
    fireEvent.click(document.querySelector('.pf-gear')!);
    expect(screen.getByRole('switch', { name: 'Manual advance' }).getAttribute('aria-checked')).toBe('false');
  });

  it.each([
    { held: 'settled', refused: false },
    { held: 'stems', refused: false },
    { held: 'setlist', refused: false },
    { held: 'setlist', refused: true },
  ])('an arming overtaken while it waits for $held (the engine refusing it: $refused) hands nothing over and shows nothing', async ({ held, refused }) => {
    const data = documentFixture();
    data.presets.push({ id: 'p140', name: 'High', program: 140, group: 'g1' });
    const fake = recordingEngine();
    let settle: () => void = () => {};
    let stems: () => void = () => {};
    const automation: PerformAutomation = { ...NO_AUTOMATION, settled: () => (held === 'settled' ? new Promise<void>((resolve) => (settle = resolve)) : Promise.resolve()) };
    let asked = 0;
    const prepareSetlistStemSets = () => {
      asked += 1;
      return held === 'stems' ? new Promise<unknown>((resolve) => (stems = () => resolve(() => []))) : Promise.resolve(() => []);
    };
    if (held === 'setlist') fake.hold('setlist');
    const tracks = [song('a', { blocks: [block('h', { bars: 2, presetId: 'p140', overrides: {} })] }), song('b')];
    mount(baseProps(tracks, { data, prepareSetlistStemSets }), { engine: fake, automation });
    await advance(100);
    fake.clear();
    fireEvent.click(document.querySelector('.pf-gear')!);
    fireEvent.click(screen.getByRole('switch', { name: 'Auto-advance tracks' }));
    const askedBefore = asked;
    await act(async () => (held === 'settled' ? settle() : held === 'stems' ? stems() : fake.release('setlist', refused ? 'offset of song 2 is beyond 5000 ms' : undefined)));
    await advance(100);
    // Not even the stems of an overtaken arming are asked for.
    expect(asked).toBe(askedBefore);
    expect(fake.named('setlist')).toEqual([]);
    expect(text('.pf-timer .rem-k')).not.toMatch(/MIDI: program 140|offset of song 2/);
  });

  it.each([
    { case: 'on a plain page', desktop: false, extra: {} },
    { case: 'with the engine failed', desktop: true, extra: { audioEngineError: 'audio device is busy: gone' } },
  ])('nothing is handed to the engine\'s player $case', async ({ desktop, extra }) => {
    const fake = recordingEngine();
    mount(baseProps([song('a'), song('b')], extra), { engine: fake, desktop });
    await advance(200);
    expect(fake.named('setlist')).toEqual([]);
  });

  // The engine refuses the set; what it reports then decides between taking its song over and giving up.
  it.each<[string, string, Partial<EngineStatus> | null]>([
    ['a refusal of another kind, the engine at another song', 'offset of song 2 is beyond 5000 ms', { setlist_active: true, setlist_index: 1, track_id: 'b' }],
    ['the engine moved on but answers no status', 'native set-list current song changed', null],
    ['the engine moved on but its player no longer runs', 'native set-list current song changed', { setlist_active: false, setlist_index: 1, track_id: 'b' }],
    ['the engine moved on to a song that is not at that place here', 'native set-list current song changed', { setlist_active: true, setlist_index: 1, track_id: 'c' }],
    ['the engine moved on without saying where', 'native set-list current song changed', { setlist_active: true, track_id: 'b' }],
    ['the engine moved on to no place and no song', 'native set-list current song changed', { setlist_active: true, setlist_index: null }],
    ['the engine moved on, saying neither where nor to what', 'native set-list current song changed', { setlist_active: true }],
    ['the engine moved on past the end of this set', 'native set-list current song changed', { setlist_active: true, setlist_index: 5, track_id: 'b' }],
  ])('%s: the arming gives up, auto-advance off', async (_name, refusal, reply) => {
    const fake = recordingEngine({ setlist: () => Promise.reject(refusal), status: () => reply });
    mount(baseProps([song('a'), song('b'), song('c')]), { engine: fake });
    await advance(200);
    expect(text('.pf-title')).toBe('Song a');
    expect(text('.pf-timer .rem-k')).toBe(refusal);
    fireEvent.click(document.querySelector('.pf-gear')!);
    expect(screen.getByRole('switch', { name: 'Manual advance' }).getAttribute('aria-checked')).toBe('false');
  });

  it('a program the device cannot take in a song already behind is not named', async () => {
    const data = documentFixture();
    data.presets.push({ id: 'p140', name: 'High', program: 140, group: 'g1' });
    const tracks = [song('a', { blocks: [block('h', { bars: 2, presetId: 'p140', overrides: {} })] }), song('b')];
    mount(baseProps(tracks, { data, startTrackId: 'b' }), { engine: recordingEngine() });
    await advance(200);
    expect(text('.pf-timer .rem-k')).not.toMatch(/MIDI/);
  });

  it('auto-advance off takes the set back from the engine, on again hands it over again', async () => {
    const fake = recordingEngine();
    mount(baseProps([song('a'), song('b')]), { engine: fake });
    await advance(100);
    expect(fake.named('setlist')).toHaveLength(1);
    fake.clear();
    fireEvent.click(document.querySelector('.pf-gear')!);
    fireEvent.click(screen.getByRole('switch', { name: 'Auto-advance tracks' }));
    await advance(100);
    expect([fake.named('cancelSetlist').length, fake.named('setlist').length]).toEqual([1, 0]);
    fireEvent.click(screen.getByRole('switch', { name: 'Manual advance' }));
    await advance(100);
    expect(fake.named('setlist')).toHaveLength(1);
  });

  it('a track change while the set is being armed hands nothing of that arming over', async () => {
    // Every arming waits for its stems until the track has changed.
    let stems: () => void = () => {};
    const ready = new Promise<void>((resolve) => (stems = resolve));
    const prepareSetlistStemSets = () => ready.then(() => () => []);
    const fake = recordingEngine();
    const loadTrackAudio = async (t: Track) => (t.id === 'b' ? new Promise<number>(() => {}) : 4);
    mount(baseProps([song('a'), song('b'), song('c')], { prepareSetlistStemSets, loadTrackAudio }), { engine: fake });
    await advance(100);
    fireEvent.click(document.querySelector('.pf-track-next')!);
    await act(async () => stems());
    await advance(100);
    expect(text('.pf-title')).toBe('Song b');
    expect(fake.named('setlist')).toEqual([]);
  });

  it('an arming refused as the engine moved on, overtaken while it asks the engine where to, takes no song over', async () => {
    let reply: Partial<EngineStatus> = {};
    let holdNext = false;
    let answer: () => void = () => {};
    const fake = recordingEngine({
      status: () => reply,
      setlist: async () => {
        holdNext = true;
        throw 'native set-list current song changed';
      },
    });
    const read = fake.engine.status;
    fake.engine.status = async () => {
      if (!holdNext) return read();
      holdNext = false;
      await new Promise<void>((resolve) => (answer = resolve));
      reply = { position: 0.5, playing: true, setlist_active: true, setlist_index: 1, track_id: 'b' };
      return read();
    };
    mount(baseProps([song('a'), song('b'), song('c')]), { engine: fake });
    await advance(100);
    fireEvent.click(document.querySelector('.pf-gear')!);
    fireEvent.click(screen.getByRole('switch', { name: 'Auto-advance tracks' }));
    await act(async () => answer());
    await advance(100);
    expect(text('.pf-title')).toBe('Song a');
    expect(fake.named('setOffset')).toHaveLength(1);
  });

  it('a set the engine will not give back when auto-advance goes off says why', async () => {
    let refuse = false;
    const fake = recordingEngine({ cancelSetlist: () => (refuse ? Promise.reject(new Error('engine busy: cancel')) : Promise.resolve(null)) });
    mount(baseProps([song('a'), song('b')]), { engine: fake });
    await advance(100);
    refuse = true;
    fireEvent.click(document.querySelector('.pf-gear')!);
    fireEvent.click(screen.getByRole('switch', { name: 'Auto-advance tracks' }));
    await advance(100);
    expect(text('.pf-timer .rem-k')).toBe('engine busy: cancel');
    refuse = false;
  });

  it('the track load waits for the automation to arm, and closing cancels the set', async () => {
    let release: () => void = () => {};
    const automation: PerformAutomation = { ...NO_AUTOMATION, armTrack: () => new Promise<void>((r) => (release = r)) };
    const fake = recordingEngine();
    const view = mount(baseProps([song('a'), song('b')]), { engine: fake, automation });
    await advance(100);
    fireEvent.click(document.querySelector('.pf-gear')!);
    fireEvent.click(screen.getByRole('switch', { name: 'Auto-advance tracks' }));
    fireEvent.click(playButton());
    fireEvent.click(document.querySelector('.pf-track-next')!);
    await advance(100);
    expect(text('.pf-title')).toBe('Song b');
    const plays = fake.named('play').length;
    release();
    await advance(0);
    expect(fake.named('play').length).toBe(plays + 1);
    fake.clear();
    view.unmount();
    expect(fake.named('cancelSetlist').length).toBe(1);
    expect(fake.named('setVolumes')).toEqual([[{ backing: 1 }]]);
  });
});

describe('a group follower', () => {
  it('cannot start, step or change tracks, and sees why', async () => {
    const group = { status: 'connected' as const, master: false, setReady: () => {} };
    mount(baseProps([song('a'), song('b')], { groupSession: group }), { desktop: false });
    await advance(0);
    expect(playButton().disabled).toBe(true);
    expect(playButton().title).toBe('Start from the main device');
    expect(document.querySelector<HTMLButtonElement>('.pf-track-next')!.disabled).toBe(true);
    fireEvent.keyDown(window, { key: 'ArrowRight', code: 'ArrowRight' });
    fireEvent.keyDown(window, { key: ' ', code: 'Space' });
    expect(text('.pf-title')).toBe('Song a');
    expect(text('.play-btn span')).toBe('Play');
  });
});

describe('the engine settings of a song', () => {
  it('the backing volume is sent clamped, and the click follows the meter\'s own note with the metronome on', async () => {
    const fake = recordingEngine();
    const view = mount(baseProps([song('a', { backingVolume: 2, blocks: [block('x', { bars: 2, sig: [6, 8] })] }), song('b', { backingVolume: Number.NaN })]), { engine: fake });
    await advance(100);
    expect(fake.named('setBackingVolume')).toEqual([[1.5]]);
    expect(fake.named('metroSet')).toEqual([[240, 6, 0]]);
    expect(fake.named('metroEnabled').at(-1)).toEqual([true]);
    fireEvent.click(document.querySelector('.pf-metro-toggle')!);
    expect(fake.named('metroEnabled').at(-1)).toEqual([false]);
    expect(localStorage.getItem('orvenda-performance-metro-v1')).toBe('off');
    fireEvent.click(document.querySelector('.pf-track-next')!);
    await advance(100);
    expect(fake.named('setBackingVolume').at(-1)).toEqual([1]);
    view.unmount();
  });

  // A song the engine could not load plays on the view's clock, and the view sends the click's grid itself:
  // once per block whose grid differs, at the block's start. Its first block is two bars of 4/4 at 120 bpm (4 s).
  it.each([
    { case: 'another tempo', second: { bpm: 90 }, grids: [[120, 4, 0], [90, 4, 4]] },
    { case: 'another meter', second: { sig: [3, 4] as [number, number] }, grids: [[120, 4, 0], [120, 3, 4]] },
    { case: 'another note of the beat', second: { sig: [4, 8] as [number, number] }, grids: [[120, 4, 0], [240, 4, 4]] },
    { case: 'the same grid', second: {}, grids: [[120, 4, 0]] },
  ])('a song the engine could not load clicks each block\'s own grid: $case', async ({ second, grids }) => {
    const fake = recordingEngine();
    const blocks = [block('a-x', { bars: 2 }), block('a-y', { bars: 2, ...second })];
    mount(baseProps([song('a', { blocks })], { loadTrackAudio: async () => null }), { engine: fake });
    await advance(100);
    fireEvent.click(playButton());
    await advance(5000);
    expect(text('.play-btn span')).toBe('Pause');
    expect(fake.named('metroSet')).toEqual(grids);
    expect(fake.named('metroEnabled').at(-1)).toEqual([true]);
  });

  it('a song without blocks the engine could not load has no grid to click: the click stays off', async () => {
    const fake = recordingEngine();
    mount(baseProps([song('a', { blocks: [] })], { loadTrackAudio: async () => null }), { engine: fake });
    await advance(100);
    fireEvent.click(playButton());
    await advance(1000);
    expect(text('.pf-title')).toBe('Song a');
    expect(fake.named('metroSet')).toEqual([]);
    expect(fake.named('metroEnabled').at(-1)).toEqual([false]);
  });

  it('a song the engine holds gets no click grid from the view as it plays into another block: the grids come with its plan', async () => {
    const fake = recordingEngine({ status: () => ({ position: 5, playing: true }) });
    mount(baseProps([song('a', { blocks: [block('a-x', { bars: 2 }), block('a-y', { bars: 2, bpm: 90, sig: [3, 4] })] })]), { engine: fake });
    await advance(100);
    fireEvent.click(playButton());
    await advance(500);
    expect(text('.pf-tempo-line')).toBe('90 BPM · 3/4');
    expect(fake.named('metroSet')).toEqual([[120, 4, 0]]);
  });

  it('a count-in\'s click on a song the engine could not load gives way to the block\'s own grid', async () => {
    const fake = recordingEngine();
    mount(baseProps([song('a', { precount: true, precountClicks: 2, blocks: [block('a-x', { bars: 4, sig: [6, 8] })] })], { loadTrackAudio: async () => null }), { engine: fake });
    await advance(100);
    fireEvent.click(playButton());
    expect(text('.viz-count')).toBe('count-in…');
    await advance(1500);
    expect(document.querySelector('.viz-count')).toBeNull();
    // The count-in clicks the meter's raw tempo, the song its grid in eighths.
    expect(fake.named('metroSet')).toEqual([[240, 6, 0], [120, 6, 0], [240, 6, 0]]);
    expect(fake.named('metroEnabled').at(-1)).toEqual([true]);
  });
});

describe('the companion chip', () => {
  it.each([
    [null, true, 'waiting', 'qlinkStateStarting'],
    [null, false, 'off', 'qlinkStateOffline'],
    [{ ready: false, pluginsReady: false, audioReady: true }, false, 'waiting', 'qlinkStateLoading'],
    [{ ready: true, pluginsReady: true, audioReady: false }, false, 'ready', 'qlinkStateAudio'],
    [{ ready: true, pluginsReady: true, audioReady: true, activeSlot: 'A', programA: 3, programB: 7 }, false, 'ready', 'qlinkStatePrepared'],
    [{ ready: true, pluginsReady: true, audioReady: true, activeSlot: 'B', programA: 0, programB: 7 }, false, 'ready', 'qlinkStateReady'],
  ] as const)('status %j, launching %s: %s, %s', (status, launching, className, word) => {
    const state = companionState({ quorrelStatus: status as PerformViewProps['quorrelStatus'], quorrelLaunching: launching });
    expect([state.className, state.word]).toEqual([className, word]);
    if (word === 'qlinkStatePrepared') expect(state.tip).toEqual({ prepared: 7 });
  });

  it('shows neither the chip nor the companion rows while the companion host is off', async () => {
    const view = mount(baseProps([song('a')], { quorrelEnabled: false, quorrelStatus: { ready: true, parameterRecoveryRejected: true } as never }), { desktop: false });
    await advance(0);
    expect(document.querySelector('.pf-host-status')).toBeNull();
    expect(screen.queryByRole('alert')).toBeNull();
    view.rerender({ quorrelEnabled: true });
    expect(text('.pf-host-status')).toBe('Quorrel Ready');
    expect(screen.getByRole('alert').textContent).toBe('Qlink parameters were not restored. Check the plug-in and sound before starting.');
  });
});

describe('the sound-control mode button', () => {
  it.each([
    { mode: undefined, label: 'Sound control: BY BLOCK', hint: 'Switch to MIDI cues', next: 'midi-script' },
    { mode: 'midi-script' as const, label: 'Sound control: MIDI SCRIPT', hint: 'Switch to manual control', next: 'pedalboard' },
    { mode: 'pedalboard' as const, label: 'Sound control: MANUAL', hint: 'Return to song-block switching', next: 'automatic' },
  ])('$label cycles to $next with the start bank kept or the first bank', async ({ mode, label, hint, next }) => {
    const patches: unknown[][] = [];
    const view = mount(baseProps([song('a', { presetControlMode: mode })], { onPatchTrack: (...args) => void patches.push(args) }), { desktop: false });
    await advance(0);
    const button = screen.getByRole('button', { name: label });
    expect(button.getAttribute('title')).toBe(hint);
    fireEvent.click(button);
    expect(patches).toEqual([['a', { presetControlMode: next, pedalboardStartBankId: 'pb1' }]]);
    view.unmount();
  });

  it('is disabled for a locked track; a controller command cycles too', async () => {
    const patches: unknown[][] = [];
    const props = baseProps([song('a')], { onPatchTrack: (...args) => void patches.push(args), trackLocks: new Set(['a']) });
    const view = mount(props, { desktop: false });
    await advance(0);
    expect(screen.getByRole<HTMLButtonElement>('button', { name: 'Sound control: BY BLOCK' }).disabled).toBe(true);
    view.rerender({ controllerCommand: { id: 'c1', action: 'performance-mode-toggle' } });
    expect(patches).toEqual([['a', { presetControlMode: 'midi-script', pedalboardStartBankId: 'pb1' }]]);
    view.unmount();
  });

  it.each([
    { overrides: { fx1: true }, label: 'mod on', text: 'Delay ON' },
    { overrides: { fx1: false }, label: 'mod off', text: 'Delay OFF' },
  ])('the shown preset names the block modifications in automatic mode ($text), the script label in MIDI-script mode', async ({ overrides, label, text: shown }) => {
    const blocks = [block('b1', { bars: 2, presetId: 'p1', overrides })];
    const view = mount(baseProps([song('a', { blocks })]), { desktop: false });
    await advance(0);
    expect([...document.querySelectorAll('.pf-preset .chip')].map((c) => c.textContent)).toEqual(['Clean']);
    const mods = [...document.querySelectorAll('.pf-preset .pf-mods > span')];
    expect(mods.map((m) => [m.className, m.textContent])).toEqual([[label, shown]]);
    view.rerender({ tracks: [song('a', { blocks, presetControlMode: 'midi-script' })] });
    expect([...document.querySelectorAll('.pf-preset .chip')].length).toBe(1);
    expect(document.querySelector('.pf-mods')).toBeNull();
    view.unmount();
  });

  it('in pedalboard mode the chip names the board\'s choice, not the block\'s preset, and no modification label shows', async () => {
    const blocks = [block('b1', { bars: 2, presetId: 'p1', overrides: { fx1: true } })];
    mount(baseProps([song('a', { blocks, presetControlMode: 'pedalboard' })]), { desktop: false });
    await advance(0);
    expect(text('.pf-preset.manual .chip')).toBe('Clean');
    act(() => document.querySelector<HTMLButtonElement>('[data-slot="B"]')!.click());
    expect(text('.pf-preset.manual .chip')).toBe('Lead');
    expect(document.querySelector('.pf-mods')).toBeNull();
  });
});

describe('the practice strip', () => {
  /** A 36 s song on a lane 360 px wide from x = 0: one pixel is a tenth of a second. */
  const long = (extra: Partial<Track> = {}) => song('a', { blocks: [block('a1', { bars: 9 }), block('a2', { bars: 9 })], ...extra });
  const laneAt = () => {
    const lane = document.querySelector<HTMLElement>('.practice-lane')!;
    lane.getBoundingClientRect = () => ({ left: 0, width: 360, top: 0, height: 60, right: 360, bottom: 60, x: 0, y: 0, toJSON() {} });
    return lane;
  };
  const click = (x: number) => {
    const surface = document.querySelector<HTMLElement>('.practice-lane-surface')!;
    const lane = laneAt();
    fireEvent.pointerDown(surface, { button: 0, pointerId: 1, clientX: x });
    fireEvent.pointerUp(lane, { button: 0, pointerId: 1, clientX: x });
  };
  const stored = () => JSON.parse(localStorage.getItem('tessaro:practice:a') ?? 'null');
  const position = () => Number(document.querySelector('.pf-progress')!.getAttribute('aria-valuenow'));
  const repeat = () => screen.getByRole<HTMLButtonElement>('button', { name: 'Repeat section' });

  beforeEach(() => localStorage.setItem('orvenda-performance-practice-v1', 'on'));

  it('a click at 12.34 s sets the start at 12.3, a second at 20 s the end, a third seeks there', async () => {
    mount(baseProps([long()]), { desktop: false });
    await advance(0);
    click(123.4);
    expect(stored()).toEqual({ marker: null, a: 12.3, b: null });
    expect(repeat().disabled).toBe(true);
    click(200);
    expect(stored()).toEqual({ marker: null, a: 12.3, b: 20 });
    expect(text('.practice-timeline-instruction')).toBe('Section 0:12.3 — 0:20.0');
    click(100);
    expect(stored()).toEqual({ marker: null, a: 12.3, b: 20 });
    expect(position()).toBe(10);
  });

  it('dragging a boundary past the other stops 0.1 s before it; a cancelled drag keeps the points', async () => {
    localStorage.setItem('tessaro:practice:a', JSON.stringify({ a: 10, b: 20 }));
    mount(baseProps([long()]), { desktop: false });
    await advance(0);
    const lane = laneAt();
    fireEvent.pointerDown(document.querySelector('.practice-boundary.a')!, { button: 0, pointerId: 2, clientX: 100 });
    fireEvent.pointerMove(lane, { pointerId: 2, clientX: 300 });
    expect(text('.practice-boundary.a .practice-boundary-label')).toBe('Start 0:19.9');
    fireEvent.pointerCancel(lane, { pointerId: 2 });
    expect(text('.practice-boundary.a .practice-boundary-label')).toBe('Start 0:10.0');
    fireEvent.pointerDown(document.querySelector('.practice-boundary.b')!, { button: 0, pointerId: 3, clientX: 200 });
    fireEvent.pointerMove(lane, { pointerId: 3, clientX: 20 });
    fireEvent.pointerUp(lane, { pointerId: 3, clientX: 20 });
    expect(stored().b).toBeCloseTo(10.1, 9);
  });

  it('keys: Enter marks the play position, arrows seek, and on a boundary they move it', async () => {
    mount(baseProps([long()]), { desktop: false });
    await advance(0);
    const surface = document.querySelector<HTMLElement>('.practice-lane-surface')!;
    fireEvent.keyDown(surface, { key: 'PageUp' });
    fireEvent.keyDown(surface, { key: 'PageUp' });
    expect(position()).toBe(10);
    fireEvent.keyDown(surface, { key: 'Enter' });
    fireEvent.keyDown(surface, { key: 'PageUp' });
    fireEvent.keyDown(surface, { key: 'Enter' });
    expect(stored()).toEqual({ marker: null, a: 10, b: 15 });
    fireEvent.keyDown(document.querySelector('.practice-boundary.b')!, { key: 'End' });
    fireEvent.keyDown(document.querySelector('.practice-boundary.a')!, { key: 'ArrowRight' });
    expect(stored()).toEqual({ marker: null, a: 11, b: 36 });
  });

  it('looping after the end seeks to the start, plays the section over and over, and a seek out of it ends the loop', async () => {
    localStorage.setItem('tessaro:practice:a', JSON.stringify({ a: 10, b: 12 }));
    mount(baseProps([long(), song('b')]), { desktop: false });
    await advance(0);
    fireEvent.keyDown(document.querySelector('.practice-lane-surface')!, { key: 'End' });
    fireEvent.click(repeat());
    expect(position()).toBe(10);
    expect(document.querySelector('.practice-timeline.looping')).not.toBeNull();
    fireEvent.click(document.querySelector('.pf-gear')!);
    expect(screen.getByRole<HTMLButtonElement>('switch', { name: 'Manual advance' }).disabled).toBe(true);
    fireEvent.click(playButton());
    await advance(5000);
    expect(position()).toBeGreaterThanOrEqual(10);
    expect(position()).toBeLessThan(12);
    expect(text('.pf-title')).toBe('Song a');
    fireEvent.keyDown(document.querySelector('.practice-lane-surface')!, { key: 'Home' });
    expect(document.querySelector('.practice-timeline.looping')).toBeNull();
    expect(stored()).toEqual({ a: 10, b: 12 });
    expect(text('.practice-timeline-instruction')).toBe('Section 0:10.0 — 0:12.0');
  });

  it.each([
    ['a seek to the section\'s end ends the loop', ['ArrowRight', 'ArrowRight'], 12, false],
    ['a seek back to the section\'s start keeps it', ['ArrowRight', 'ArrowLeft'], 10, true],
  ])('%s', async (_name, keys, shown, looping) => {
    localStorage.setItem('tessaro:practice:a', JSON.stringify({ a: 10, b: 12 }));
    mount(baseProps([long(), song('b')]), { desktop: false });
    await advance(0);
    fireEvent.click(repeat());
    expect(position()).toBe(10);
    const progress = document.querySelector<HTMLElement>('.pf-progress')!;
    for (const key of keys) fireEvent.keyDown(progress, { key });
    expect(position()).toBe(shown);
    expect(document.querySelector('.practice-timeline.looping') !== null).toBe(looping);
  });

  it('in the engine the plan is cut to the section and looped there', async () => {
    localStorage.setItem('tessaro:practice:a', JSON.stringify({ a: 10, b: 12 }));
    const fake = recordingEngine();
    mount(baseProps([long()]), { engine: fake });
    await advance(200);
    fake.clear();
    fireEvent.click(repeat());
    await advance(100);
    const plan = fake.named('performancePlan').at(-1)?.[0] as { durationSeconds: number; loopStartSeconds: number; blocks: unknown[] };
    expect([plan.durationSeconds, plan.loopStartSeconds, plan.blocks.length]).toEqual([12, 10, 1]);
    expect(fake.named('seek')).toContainEqual([10]);
  });

  const surface = () => document.querySelector<HTMLElement>('.practice-lane-surface')!;
  const clear = () => screen.getByRole<HTMLButtonElement>('button', { name: 'Clear section' });

  it.each<[string, number[], number[] | null]>([
    ['a move of 4 px is still a click: it sets the start', [104], null],
    ['a move of 5 px drags a section', [105], [10, 10.5]],
    ['a drag brought back near its start is still a drag', [150, 102], [10, 10.2]],
  ])('%s', async (_name, moves, section) => {
    mount(baseProps([long()]), { desktop: false });
    await advance(0);
    const lane = laneAt();
    fireEvent.pointerDown(surface(), { button: 0, pointerId: 1, clientX: 100 });
    for (const x of moves) fireEvent.pointerMove(lane, { pointerId: 1, clientX: x });
    // A click previews no end while the button is held.
    expect(document.querySelector('.practice-boundary.b') !== null).toBe(section !== null);
    fireEvent.pointerUp(lane, { pointerId: 1, clientX: moves.at(-1) });
    const { a, b } = stored();
    expect([a, b === null ? null : Math.round(b * 10) / 10]).toEqual(section ? section : [10, null]);
  });

  it('another pointer\'s moves and release are not the press\'s, nor is a press with another button', async () => {
    mount(baseProps([long()]), { desktop: false });
    await advance(0);
    const lane = laneAt();
    fireEvent.pointerDown(surface(), { button: 2, pointerId: 1, clientX: 50 });
    fireEvent.pointerUp(lane, { button: 2, pointerId: 1, clientX: 50 });
    expect(stored()).toBeNull();
    fireEvent.pointerDown(surface(), { button: 0, pointerId: 1, clientX: 100 });
    fireEvent.pointerMove(lane, { pointerId: 2, clientX: 300 });
    fireEvent.pointerUp(lane, { pointerId: 2, clientX: 300 });
    expect(stored()).toBeNull();
    fireEvent.pointerUp(lane, { pointerId: 1, clientX: 100 });
    expect(stored()).toEqual({ marker: null, a: 10, b: null });
  });

  it('Enter with a whole section marked starts a new one at the play position; a key that is no step is left to others', async () => {
    localStorage.setItem('tessaro:practice:a', JSON.stringify({ a: 10, b: 20 }));
    mount(baseProps([long()]), { desktop: false });
    await advance(0);
    fireEvent.keyDown(surface(), { key: 'PageUp' });
    expect(fireEvent.keyDown(surface(), { key: 'KeyX' })).toBe(true);
    expect(fireEvent.keyDown(document.querySelector('.practice-boundary.a')!, { key: 'KeyX' })).toBe(true);
    expect([position(), stored()]).toEqual([5, { a: 10, b: 20 }]);
    fireEvent.keyDown(surface(), { key: 'Enter' });
    expect(stored()).toEqual({ marker: null, a: 5, b: null });
  });

  it.each([
    ['while the song loads', 'loading'],
    ['for a follower', 'follower'],
  ])('takes no press and no key %s', async (_name, when) => {
    localStorage.setItem('tessaro:practice:a', JSON.stringify({ a: 10, b: 20 }));
    const extra: Partial<PerformViewProps> =
      when === 'loading' ? { loadTrackAudio: () => new Promise<number>(() => {}) } : { groupSession: { status: 'connected', master: false, setReady: () => {} } };
    mount(baseProps([long()], extra), { desktop: when === 'loading' });
    await advance(100);
    const lane = laneAt();
    fireEvent.pointerDown(surface(), { button: 0, pointerId: 1, clientX: 300 });
    fireEvent.pointerUp(lane, { button: 0, pointerId: 1, clientX: 300 });
    fireEvent.pointerDown(document.querySelector('.practice-boundary.b')!, { button: 0, pointerId: 2, clientX: 200 });
    fireEvent.pointerMove(lane, { pointerId: 2, clientX: 300 });
    fireEvent.pointerUp(lane, { pointerId: 2, clientX: 300 });
    fireEvent.keyDown(surface(), { key: 'Enter' });
    fireEvent.keyDown(surface(), { key: 'PageUp' });
    fireEvent.keyDown(document.querySelector('.practice-boundary.a')!, { key: 'ArrowRight' });
    expect([stored(), position(), repeat().disabled, clear().disabled]).toEqual([{ a: 10, b: 20 }, 0, true, true]);
  });

  it('the repeat switch waits for a section, is off while a boundary is dragged and in a group; clear waits for a point', async () => {
    const view = mount(baseProps([long()]), { desktop: false });
    await advance(0);
    const lane = laneAt();
    expect([repeat().disabled, clear().disabled]).toEqual([true, true]);
    fireEvent.keyDown(surface(), { key: 'Enter' });
    expect([repeat().disabled, clear().disabled]).toEqual([true, false]);
    fireEvent.keyDown(surface(), { key: 'PageUp' });
    fireEvent.keyDown(surface(), { key: 'Enter' });
    expect(repeat().disabled).toBe(false);
    fireEvent.pointerDown(document.querySelector('.practice-boundary.b')!, { button: 0, pointerId: 1, clientX: 50 });
    fireEvent.pointerMove(lane, { pointerId: 1, clientX: 100 });
    expect(repeat().disabled).toBe(true);
    fireEvent.pointerUp(lane, { pointerId: 1, clientX: 100 });
    expect(repeat().disabled).toBe(false);
    fireEvent.click(clear());
    expect([stored(), clear().disabled]).toEqual([{ marker: null, a: null, b: null }, true]);
    fireEvent.keyDown(surface(), { key: 'Enter' });
    fireEvent.keyDown(surface(), { key: 'PageDown' });
    fireEvent.keyDown(surface(), { key: 'Enter' });
    view.rerender({ groupSession: { status: 'connected', master: true, setReady: () => {} } });
    await advance(0);
    expect(repeat().disabled).toBe(true);
  });

  it.each<[string, string, { a: number; b: number } | null, number]>([
    ['surface', 'ArrowLeft', null, 9],
    ['surface', 'ArrowDown', null, 9],
    ['surface', 'ArrowUp', null, 11],
    ['surface', 'ArrowRight', null, 11],
    ['surface', 'PageDown', null, 5],
    ['a', 'ArrowLeft', { a: 7, b: 20 }, 10],
    ['a', 'ArrowDown', { a: 7, b: 20 }, 10],
    ['a', 'ArrowUp', { a: 9, b: 20 }, 10],
    ['a', 'PageDown', { a: 3, b: 20 }, 10],
    ['a', 'PageUp', { a: 13, b: 20 }, 10],
    ['a', 'Home', { a: 0, b: 20 }, 10],
    ['a', 'Enter', { a: 10, b: 20 }, 10],
    ['b', 'ArrowLeft', { a: 5, b: 19 }, 10],
    ['b', 'Enter', { a: 5, b: 10 }, 10],
  ])('on the %s, %s: points %j, at %d s', async (where, key, points, at) => {
    localStorage.setItem('tessaro:practice:a', JSON.stringify({ a: where === 'a' ? 8 : 5, b: 20 }));
    mount(baseProps([long()]), { desktop: false });
    await advance(0);
    fireEvent.keyDown(surface(), { key: 'PageUp' });
    fireEvent.keyDown(surface(), { key: 'PageUp' });
    fireEvent.keyDown(where === 'surface' ? surface() : document.querySelector(`.practice-boundary.${where}`)!, { key });
    const { a, b } = stored();
    expect([points === null ? null : { a, b }, position()]).toEqual([points, at]);
  });
});

describe('speed and the live mixer', () => {
  it.each([
    { rate: 0.52, press: '−5', stored: 0.5 },
    { rate: 1.2, press: '+5', stored: 1.25 },
    { rate: 1, press: '85%', stored: 0.85 },
  ])('from $rate, $press stores $stored', async ({ rate, press, stored }) => {
    const patches: unknown[][] = [];
    mount(baseProps([song('a', { playbackRate: rate })], { onPatchTrack: (...args) => void patches.push(args) }), { desktop: false });
    await advance(0);
    fireEvent.click(document.querySelector('.pf-speed-trigger')!);
    fireEvent.click(screen.getByRole('button', { name: press }));
    expect(patches).toEqual([['a', { playbackRate: stored }]]);
  });

  it('+5 is disabled at 125 %, −5 at 50 %', async () => {
    const view = mount(baseProps([song('a', { playbackRate: 1.25 })]), { desktop: false });
    await advance(0);
    fireEvent.click(document.querySelector('.pf-speed-trigger')!);
    expect(screen.getByRole<HTMLButtonElement>('button', { name: '+5' }).disabled).toBe(true);
    view.rerender({ tracks: [song('a', { playbackRate: 0.5 })] });
    expect(screen.getByRole<HTMLButtonElement>('button', { name: '−5' }).disabled).toBe(true);
  });

  it('two quick speed presses: only the last sends the click grid again and ends the processing state', async () => {
    const fake = recordingEngine();
    const answers: (() => void)[] = [];
    (fake.engine as { setPlaybackRate: (rate: number) => Promise<null> }).setPlaybackRate = (rate: number) => {
      fake.calls.push(['setPlaybackRate', rate]);
      return new Promise((resolve) => answers.push(() => resolve(null)));
    };
    localStorage.setItem('orvenda-performance-metro-v1', 'on');
    mount(baseProps([song('a')]), { engine: fake });
    await advance(200);
    fireEvent.click(document.querySelector('.pf-speed-trigger')!);
    fake.clear();
    fireEvent.click(screen.getByRole('button', { name: '75%' }));
    fireEvent.click(screen.getByRole('button', { name: '110%' }));
    expect(text('.pf-speed-stepper span')).toBe('processing…');
    expect(text('.pf-playback-status')).toBe('processing…');
    await act(async () => answers[0]());
    expect(fake.named('metroSet')).toEqual([]);
    expect(text('.pf-speed-stepper span')).toBe('processing…');
    await act(async () => answers[1]());
    expect(fake.named('setPlaybackRate')).toEqual([[0.75], [1.1]]);
    expect(fake.named('metroSet')).toEqual([[120, 4, 0]]);
    expect(text('.pf-speed-stepper span')).not.toBe('processing…');
  });

  it('soloing one of three stems sends the plan first, then stores it; the count follows the stems', async () => {
    const stems = ['Drums', 'Bass', 'Keys'].map((name, i) => ({ id: `s${i}`, name, fileName: `${name}.wav`, path: `/m/${name}.wav`, enabled: true, volume: 1 }));
    const order: string[] = [];
    const fake = recordingEngine();
    const plain = fake.engine.performancePlan;
    fake.engine.performancePlan = (plan) => {
      order.push('plan');
      return plain(plan);
    };
    const view = mount(baseProps([song('a', { audioStems: stems })], { onPatchStemState: (...args) => void order.push(`store ${JSON.stringify(args)}`) }), { engine: fake });
    await advance(200);
    fireEvent.click(document.querySelector('.pf-live-mixer')!);
    expect(text('.pf-live-mixer-head')).toBe('Audio tracks3/3');
    order.splice(0);
    fake.clear();
    fireEvent.click(screen.getByRole('button', { name: 'Solo track: Bass' }));
    expect(order).toEqual(['plan', 'store ["a","s1",{"solo":true}]']);
    const plan = fake.named('performancePlan')[0][0] as { blocks: { stems: { id: string; enabled: boolean }[] }[] };
    expect(plan.blocks[0].stems.map((s) => s.enabled)).toEqual([false, true, false]);
    view.rerender({ tracks: [song('a', { audioStems: stems.map((s) => (s.id === 's1' ? { ...s, solo: true } : s)) })] });
    expect(text('.pf-live-mixer-count')).toBe('1/3');
    expect(document.querySelector('.pf-live-stem.solo .pf-live-stem-name')?.textContent).toBe('Bass');
  });
});

describe('steps that overtake each other', () => {
  const precounted = () => song('a', { precount: true, precountClicks: 4, blocks: [block('x', { bars: 10 })] });

  /** A screen whose song counts in when played: auto-advance off, so the view plays it itself. */
  async function countingIn(fake: ReturnType<typeof recordingEngine>, song = precounted()) {
    const view = mount(baseProps([song]), { engine: fake });
    await advance(100);
    fireEvent.click(document.querySelector('.pf-gear')!);
    fireEvent.click(screen.getByRole('switch', { name: 'Auto-advance tracks' }));
    await advance(100);
    fake.clear();
    fireEvent.click(playButton());
    expect(text('.viz-count')).toBe('count-in…');
    return view;
  }

  it.each<[string, (view: ReturnType<typeof mount>, fail: () => void) => void]>([
    ['the engine failed', (view) => view.rerender({ audioEngineError: 'audio device is busy: gone' })],
    ['the output is being reopened', (view) => view.rerender({ audioReconnecting: true })],
    ['the outputs were reopened', (view) => view.rerender({ audioOutputRevision: 2 })],
    ['a status carries an error', (_view, fail) => fail()],
  ])('a reset during a count-in (%s) gives the backing back', async (_name, reset) => {
    let error: string | null = null;
    const fake = recordingEngine({ status: () => ({ error }) });
    const view = await countingIn(fake);
    reset(view, () => (error = 'output stream failed'));
    await advance(100);
    expect(document.querySelector('.viz-count')).toBeNull();
    expect(fake.named('setVolumes')).toEqual([[{ backing: 0 }], [{ backing: 1 }]]);
    // The count-in's own end does not come later.
    await advance(3000);
    expect(fake.named('setVolumes')).toEqual([[{ backing: 0 }], [{ backing: 1 }]]);
  });

  // Two blocks of 4 bars at 120 bpm: the second starts at 8 s.
  it.each<[string, (view: ReturnType<typeof mount>) => void, { seek: number | null }]>([
    ['a click on the second block of the strip ends it, backing back, and plays from there', () => fireEvent.click(document.querySelectorAll('.pf-cell')[1]), { seek: 8 }],
    ['a controller\'s next block does nothing, as the key does not', (view) => view.rerender({ controllerCommand: { id: 'c1', action: 'block-next' } }), { seek: null }],
  ])('during a count-in: %s', async (_name, step, { seek }) => {
    const fake = recordingEngine();
    const view = await countingIn(fake, song('a', { precount: true, precountClicks: 4, blocks: [block('x', { bars: 4 }), block('y', { bars: 4 })] }));
    step(view);
    await advance(100);
    if (seek === null) {
      // Untouched: the count-in runs to its end and gives the backing back then.
      expect(text('.viz-count')).toBe('count-in…');
      expect(fake.named('setVolumes')).toEqual([[{ backing: 0 }]]);
      await advance(2000);
      expect(fake.named('seek')).toEqual([[0], [0]]);
    } else {
      expect(document.querySelector('.viz-count')).toBeNull();
      expect(fake.named('setVolumes')).toEqual([[{ backing: 0 }], [{ backing: 1 }]]);
      expect(fake.named('seek').at(-1)).toEqual([seek]);
      await advance(2000);
      // The count-in's own end no longer comes: nothing seeks back to its start.
      expect(fake.named('seek').at(-1)).toEqual([seek]);
    }
    expect(document.querySelector('.viz-count')).toBeNull();
    expect(fake.named('setVolumes').at(-1)).toEqual([{ backing: 1 }]);
    expect(text('.play-btn span')).toBe('Pause');
  });

  it('turning auto-advance off while a song plays leaves it playing', async () => {
    const fake = recordingEngine();
    mount(baseProps([song('a'), song('b')]), { engine: fake });
    await advance(100);
    fireEvent.click(playButton());
    await advance(100);
    fireEvent.click(document.querySelector('.pf-gear')!);
    fireEvent.click(screen.getByRole('switch', { name: 'Auto-advance tracks' }));
    await advance(100);
    expect(text('.play-btn span')).toBe('Pause');
  });

  it('a count-in clicks on the grid of the song\'s first block', async () => {
    const fake = recordingEngine();
    await countingIn(fake, song('a', { precount: true, precountClicks: 3, blocks: [block('x', { bars: 4, bpm: 60, sig: [3, 4] })] }));
    expect(fake.named('metroSet')[0]).toEqual([60, 3, 0]);
  });

  it('a speed change during a count-in leaves the count-in\'s click alone', async () => {
    const fake = recordingEngine();
    await countingIn(fake, song('a', { precount: true, precountClicks: 4, blocks: [block('x', { bars: 4, bpm: 90, sig: [3, 4] })] }));
    const counted = fake.named('metroSet').length;
    if (!document.querySelector('.pf-speed-pop')) fireEvent.click(document.querySelector('.pf-speed-trigger')!);
    fireEvent.click(screen.getByRole('button', { name: '75%' }));
    await advance(100);
    expect(text('.viz-count')).toBe('count-in…');
    expect(fake.named('metroSet')).toHaveLength(counted);
  });

  it('a pause during a count-in ends it at once, backing back, and its end never plays the song', async () => {
    const fake = recordingEngine();
    await countingIn(fake);
    fireEvent.click(playButton());
    await advance(50);
    expect(document.querySelector('.viz-count')).toBeNull();
    expect(fake.named('setVolumes')).toEqual([[{ backing: 0 }], [{ backing: 1 }]]);
    await advance(3000);
    expect(fake.named('setVolumes')).toEqual([[{ backing: 0 }], [{ backing: 1 }]]);
    expect(text('.play-btn span')).toBe('Play');
  });

  it.each(['press', 'release', 'change'])('a play/pause mapped to fire on %s plays, once', async (trigger) => {
    const fake = recordingEngine();
    const view = mount(baseProps([song('a', { blocks: [block('x', { bars: 10 })] })]), { desktop: false, engine: fake });
    await advance(0);
    view.rerender({ controllerCommand: { id: 'c1', action: 'transport-play-pause', trigger } });
    expect(text('.play-btn span')).toBe('Pause');
    view.rerender({ controllerCommand: { id: 'c1', action: 'transport-play-pause', trigger } });
    expect(text('.play-btn span')).toBe('Pause');
  });

  it('a slot mapped to fire on release selects it on the manual board', async () => {
    const view = mount(baseProps([song('a', { presetControlMode: 'pedalboard' })]), { desktop: false });
    await advance(0);
    view.rerender({ controllerCommand: { id: 'c1', action: 'slot-2', trigger: 'release' } });
    expect(text('.pf-preset.manual .chip')).toBe('Lead');
  });

  it('a seek in flight when the view adopts the engine\'s song stops the poll no longer: the next song change is followed', async () => {
    let reply: Partial<EngineStatus> = { position: 0.5, playing: true, setlist_active: true, setlist_index: 0, track_id: 'a' };
    const { fake, refuse } = refusingFirstSet(() => reply);
    const plainSeek = fake.engine.seek;
    let hold = false;
    fake.engine.seek = (seconds) => (hold ? new Promise(() => fake.calls.push(['seek', seconds])) : plainSeek(seconds));
    mount(baseProps([song('a', { blocks: [block('x', { bars: 10 })] }), song('b'), song('c')]), { engine: fake });
    await advance(100);
    // The musician seeks while the set is being armed; the engine never answers that seek.
    hold = true;
    act(() => {
      const progress = document.querySelector<HTMLElement>('.pf-progress')!;
      progress.focus();
      fireEvent.keyDown(progress, { key: 'PageUp' });
    });
    // The engine's player goes on to the next song by itself and so refuses the set.
    reply = { position: 0.5, playing: true, setlist_active: true, setlist_index: 1, track_id: 'b' };
    await act(async () => refuse());
    await advance(100);
    expect(text('.pf-title')).toBe('Song b');
    reply = { position: 0.2, playing: true, setlist_active: true, setlist_index: 2, track_id: 'c' };
    await advance(100);
    expect(text('.pf-title')).toBe('Song c');
  });

  it.each([
    ['backing with stems', {}, '120 BPM · 4/4'],
    ['no backing', { hasBacking: false }, '120 BPM · 4/4 · Click only'],
    ['backing on but no stems', { audioStems: [] }, '120 BPM · 4/4 · Click only'],
  ] as [string, Partial<Track>, string][])('the tempo line with %s', async (_name, extra, line) => {
    mount(baseProps([song('a', extra)]), { desktop: false });
    await advance(0);
    expect(text('.pf-tempo-line')).toBe(line);
  });
});


describe('the end of a song, in detail', () => {
  // A group's main device without a session to send to runs ends and breaks itself, with the engine holding its songs.
  const master = { status: 'connected' as const, master: true, setReady: () => {} };

  it('a looping song starts over once while the engine still reports its end, and a pause meanwhile keeps it paused', async () => {
    const fake = recordingEngine({ status: () => ({ position: 4, playing: true, end_remaining_ms: 0 }) });
    const told: string[] = [];
    const automation: PerformAutomation = { ...NO_AUTOMATION, markFired: (_context, at) => void told.push(`fired ${at}`), playStarted: () => void told.push('play cues') };
    mount(baseProps([song('a', { loop: true })], { groupSession: master }), { engine: fake, automation });
    await advance(200);
    fireEvent.click(playButton());
    fake.clear();
    told.length = 0;
    fake.hold('seek');
    await advance(400);
    // One start over, its seek unanswered: the end the engine still reports is not a second end.
    expect(fake.named('seek')).toEqual([[0]]);
    expect(told).toEqual(['fired -0.002', 'play cues']);
    fireEvent.click(playButton());
    await act(async () => fake.release('seek'));
    await advance(20);
    expect(fake.named('play')).toEqual([]);
    expect(text('.play-btn span')).toBe('Play');
  });

  it.each([
    { metronome: true, grid: [[120, 4, 0]] },
    { metronome: false, grid: [] },
  ])('a looping song started over sends the first block\'s click grid and switches the click on again with the metronome $metronome', async ({ metronome, grid }) => {
    if (!metronome) localStorage.setItem('orvenda-performance-metro-v1', 'off');
    let position = 1;
    const fake = recordingEngine({ status: () => ({ position, playing: true, end_remaining_ms: 0 }) });
    mount(baseProps([song('a', { loop: true })], { groupSession: master }), { engine: fake });
    await advance(200);
    fireEvent.click(playButton());
    await advance(100);
    fake.clear();
    position = 4;
    await advance(60);
    position = 1;
    await advance(100);
    expect(fake.named('metroSet')).toEqual(grid);
    expect(fake.named('metroEnabled')).toEqual(metronome ? [[true]] : []);
  });

  it('the native player runs the ends of its songs: the view does not end the song itself', async () => {
    let reply: Partial<EngineStatus> = { position: 1, playing: true, setlist_active: true, setlist_index: 0, track_id: 'a' };
    const fake = recordingEngine({ status: () => reply });
    mount(baseProps([song('a', { breakAfterSec: 5 }), song('b')]), { engine: fake });
    await advance(100);
    fireEvent.click(playButton());
    fake.clear();
    reply = { ...reply, position: 4, end_remaining_ms: 0 };
    await advance(300);
    expect(text('.pf-title')).toBe('Song a');
    expect(fake.named('cancelSetlist')).toEqual([]);
  });

  it('a song ending into the next without a break shows no break at all', async () => {
    mount(baseProps([song('a'), song('b')]), { desktop: false });
    await advance(0);
    fireEvent.click(playButton());
    let seen = false;
    for (let t = 0; t < 4200; t += 50) {
      await advance(50);
      seen ||= document.querySelector('.pf-intermission') !== null;
    }
    expect(seen).toBe(false);
    expect(text('.pf-title')).toBe('Song b');
  });

  it('at a break the engine pauses and the click goes off; at its end the engine starts the song by itself, the play cues fire', async () => {
    let ends: number | null = null;
    let position = 0;
    const fake = recordingEngine({ status: () => ({ position, playing: true, end_remaining_ms: ends }) });
    const played: string[] = [];
    const automation: PerformAutomation = { ...NO_AUTOMATION, playStarted: (context) => void played.push(context.track.id) };
    mount(baseProps([song('a', { breakAfterSec: 2 }), song('b')], { groupSession: master }), { engine: fake, automation });
    await advance(200);
    fireEvent.click(playButton());
    played.length = 0;
    fake.clear();
    position = 4;
    ends = 0;
    await advance(100);
    expect(fake.named('pause').length).toBeGreaterThan(0);
    expect(fake.named('metroEnabled')).toContainEqual([false]);
    // Until the next song loads the click stays off.
    expect(fake.calls.slice(0, fake.calls.findIndex(([name]) => name === 'cancelSetlist'))).not.toContainEqual(['metroEnabled', true]);
    await advance(2500);
    expect(document.querySelector('.pf-intermission')).toBeNull();
    expect(fake.named('scheduleStart')).toHaveLength(1);
    expect(fake.named('play')).toEqual([]);
    expect(played).toEqual(['b']);
  });

  // A track change while the pause at the start of a break waits: the set, the song that ends into its break, the button pressed.
  it.each([
    { case: 'on to the next', songs: ['a', 'b', 'c'], from: 'a', button: '.pf-track-next', to: 'b' },
    { case: 'back to the song before', songs: ['a', 'b', 'c'], from: 'b', button: '.pf-track-prev', to: 'a' },
  ])('a track change made while the break\'s pause waits, $case, moves once, to the song chosen', async ({ songs, from, button, to }) => {
    let ends: number | null = null;
    let position = 0;
    const fake = recordingEngine({ status: () => ({ position, playing: true, end_remaining_ms: ends }) });
    const loads: string[] = [];
    const loadTrackAudio = async (t: Track) => (loads.push(t.id), 4);
    const tracks = songs.map((id) => song(id, id === from ? { breakAfterSec: 5 } : {}));
    mount(baseProps(tracks, { groupSession: master, loadTrackAudio, startTrackId: from }), { engine: fake });
    await advance(200);
    fireEvent.click(playButton());
    loads.length = 0;
    fake.hold('pause');
    position = 4;
    ends = 0;
    await advance(60);
    fireEvent.click(document.querySelector(button)!);
    await act(async () => fake.release('pause'));
    await advance(300);
    expect(text('.pf-title')).toBe(`Song ${to}`);
    expect(loads).toEqual([to]);
  });
});

describe('following the engine', () => {
  it('a warning shows; another replaces it; once gone it goes, but not a text shown since', async () => {
    let warning: string | null = null;
    const fake = recordingEngine({ status: () => ({ warning }) });
    mount(baseProps([song('a', { blocks: [block('x', { bars: 10 })] })]), { engine: fake });
    await advance(200);
    warning = 'Quorrel preset missing';
    await advance(100);
    expect(text('.pf-timer .rem-k')).toBe('Quorrel preset missing');
    warning = 'MIDI port closed';
    await advance(100);
    expect(text('.pf-timer .rem-k')).toBe('MIDI port closed');
    warning = null;
    await advance(100);
    expect(text('.pf-timer .rem-k')).not.toBe('MIDI port closed');
    warning = 'MIDI port closed';
    await advance(100);
    // A seek clears the status line; a warning that goes afterwards takes nothing else with it.
    act(() => fireEvent.keyDown(document.querySelector<HTMLElement>('.pf-progress')!, { key: 'PageUp' }));
    fireEvent.click(playButton());
    expect(text('.pf-timer .rem-k')).not.toBe('MIDI port closed');
    warning = null;
    await advance(100);
    expect(text('.pf-timer .rem-k')).not.toBe('MIDI port closed');
  });

  it('at most one status read is out at a time', async () => {
    const fake = recordingEngine();
    mount(baseProps([song('a', { blocks: [block('x', { bars: 10 })] })]), { engine: fake });
    await advance(200);
    fake.clear();
    const status = fake.engine.status;
    let answer: () => void = () => {};
    fake.engine.status = () => (fake.calls.push(['status']), new Promise((resolve) => (answer = () => resolve(status())))) as never;
    await advance(500);
    expect(fake.named('status')).toHaveLength(1);
    fake.engine.status = status;
    await act(async () => answer());
    await advance(100);
    expect(fake.named('status').length).toBeGreaterThan(1);
  });

  it('the board\'s modifications wait while the engine prepares its first preset, also while playing', async () => {
    let preparing = true;
    const fake = recordingEngine({ status: () => ({ pedalboard_preparing: preparing, playing: true }) });
    mount(baseProps([song('a', { presetControlMode: 'pedalboard', blocks: [block('x', { bars: 10, presetId: 'p1' })] })]), { engine: fake });
    await advance(100);
    fireEvent.click(playButton());
    await advance(100);
    expect(screen.getByRole<HTMLButtonElement>('button', { name: /Delay/ }).disabled).toBe(true);
    preparing = false;
    await advance(100);
    expect(screen.getByRole<HTMLButtonElement>('button', { name: /Delay/ }).disabled).toBe(false);
  });

  // A single device's native player: the set of three, the engine at `index` reporting an end.
  it.each([
    { case: 'the last song ended: playing stops', index: 2, playing: false, error: null, label: 'Play' },
    { case: 'a song before the last ended: the break follows, playing stays', index: 1, playing: false, error: null, label: 'Pause' },
    { case: 'an error of the player: playing stops, the error shows', index: 1, playing: false, error: 'song 2 could not be read', label: 'Play' },
  ])('$case', async ({ index, playing, error, label }) => {
    const ids = ['a', 'b', 'c'];
    let reply: Partial<EngineStatus> = { position: 1, playing: true, setlist_active: true, setlist_index: 0, track_id: 'a' };
    const fake = recordingEngine({ status: () => reply });
    mount(baseProps(ids.map((id) => song(id))), { engine: fake });
    await advance(100);
    fireEvent.click(playButton());
    reply = { position: 1, playing: true, setlist_active: true, setlist_index: index, track_id: ids[index] };
    await advance(100);
    reply = { ...reply, position: 4, playing, end_remaining_ms: 0, setlist_error: error };
    await advance(100);
    expect(text('.play-btn span')).toBe(label);
    if (error) expect(text('.pf-timer .rem-k')).toBe(error);
  });

  it('a reply of the native player that names no song moves nothing', async () => {
    let reply: Partial<EngineStatus> = { position: 1, playing: true, setlist_active: true, setlist_index: 0, track_id: 'a' };
    const fake = recordingEngine({ status: () => reply });
    mount(baseProps([song('a'), song('b')]), { engine: fake });
    await advance(100);
    fireEvent.click(playButton());
    await advance(100);
    reply = { position: 1.5, playing: true, setlist_active: true, setlist_index: null };
    await advance(200);
    expect([text('.pf-title'), text('.play-btn span')]).toEqual(['Song a', 'Pause']);
  });

  it('the native player on its song takes no song over again: the cue state stays where it plays', async () => {
    let reply: Partial<EngineStatus> = { position: 1, playing: true, setlist_active: true, setlist_index: 0, track_id: 'a' };
    const fake = recordingEngine({ status: () => reply });
    const fired: number[] = [];
    const automation: PerformAutomation = { ...NO_AUTOMATION, markFired: (_context, at) => void fired.push(at) };
    mount(baseProps([song('a'), song('b')]), { engine: fake, automation });
    await advance(100);
    fireEvent.click(playButton());
    reply = { position: 1, playing: true, setlist_active: true, setlist_index: 1, track_id: 'b' };
    await advance(100);
    expect(text('.pf-title')).toBe('Song b');
    fired.length = 0;
    reply = { ...reply, position: 1.5 };
    await advance(300);
    expect(fired).toEqual([]);
  });

  it('an error of the native player on a single device withdraws no group readiness: it is in no group', async () => {
    const ready: boolean[] = [];
    const session = { status: 'disconnected' as const, master: false, setReady: (on: boolean) => void ready.push(on) };
    let reply: Partial<EngineStatus> = { position: 1, playing: true, setlist_active: true, setlist_index: 0, track_id: 'a' };
    const fake = recordingEngine({ status: () => reply });
    mount(baseProps([song('a'), song('b')], { groupSession: session }), { engine: fake });
    await advance(100);
    fireEvent.click(playButton());
    await advance(100);
    ready.length = 0;
    reply = { ...reply, playing: false, setlist_error: 'song 2 could not be read' };
    await advance(200);
    expect(text('.pf-timer .rem-k')).toBe('song 2 could not be read');
    expect(ready).toEqual([]);
  });

  it('a practice section played on the view\'s clock wraps by what it ran past its end', async () => {
    localStorage.setItem('orvenda-performance-practice-v1', 'on');
    localStorage.setItem('tessaro:practice:a', JSON.stringify({ a: 10, b: 12 }));
    mount(baseProps([song('a', { blocks: [block('a1', { bars: 9 }), block('a2', { bars: 9 })] })]), { desktop: false });
    await advance(0);
    fireEvent.click(screen.getByRole('button', { name: 'Repeat section' }));
    fireEvent.click(playButton());
    await advance(2100);
    expect(Number(document.querySelector('.pf-progress')!.getAttribute('aria-valuenow'))).toBeCloseTo(10.1, 5);
  });
  it('a practice section played on the view\'s clock wraps within itself after a tick that came late by more than the section', async () => {
    localStorage.setItem('orvenda-performance-practice-v1', 'on');
    localStorage.setItem('tessaro:practice:a', JSON.stringify({ a: 10, b: 13 }));
    mount(baseProps([song('a', { blocks: [block('a1', { bars: 9 }), block('a2', { bars: 9 })] })]), { desktop: false, now: () => Date.now() });
    await advance(0);
    fireEvent.click(screen.getByRole('button', { name: 'Repeat section' }));
    fireEvent.click(playButton());
    await advance(1000);
    const position = () => Number(document.querySelector('.pf-progress')!.getAttribute('aria-valuenow'));
    const before = position();
    // The page slept for 5 s (a hidden window's timers wait): the next tick moves 5.05 s of song at once.
    vi.setSystemTime(Date.now() + 5000);
    await advance(50);
    expect(position()).toBeCloseTo(10 + ((before + 5.05 - 13) % 3), 6);
  });

  it('a practice section played on the view\'s clock wraps as soon as it reaches its end, never showing the end itself', async () => {
    localStorage.setItem('orvenda-performance-practice-v1', 'on');
    localStorage.setItem('tessaro:practice:a', JSON.stringify({ a: 10, b: 12 }));
    // At 1.25 times the speed each 50 ms tick moves 0.0625 s of song: exactly onto the section's end.
    mount(baseProps([song('a', { playbackRate: 1.25, blocks: [block('a1', { bars: 9 }), block('a2', { bars: 9 })] })]), { desktop: false });
    await advance(0);
    fireEvent.click(screen.getByRole('button', { name: 'Repeat section' }));
    fireEvent.click(playButton());
    const seen: number[] = [];
    for (let t = 0; t < 2500; t += 50) {
      await advance(50);
      seen.push(Number(document.querySelector('.pf-progress')!.getAttribute('aria-valuenow')));
    }
    expect(Math.max(...seen)).toBeLessThan(12);
    expect(Math.min(...seen)).toBeGreaterThanOrEqual(10);
    expect(seen).toContain(10);
  });
});

describe('a track load overtaken at one of its waits', () => {
  // The load of a song with an offset, playing, auto-advance off: each wait in order.
  const waits = ['pause', 'cancelSetlist', 'load', 'setOffset', 'performancePlan', 'seek', 'arm'];
  // Another track, then closing: the newer load is overtaken too, and nothing brings the older one back.
  const overtakers = ['closing the screen', 'another track', 'another track, then closing the screen'];
  it.each(waits.flatMap((held) => overtakers.map((by) => ({ held, by }))))(
    '$by while it waits for $held: nothing of it follows',
    async ({ held, by }) => {
      const fake = recordingEngine();
      let loaded: () => void = () => {};
      let armed: () => void = () => {};
      const loadTrackAudio = async (t: Track) => {
        if (held === 'load' && t.id === 'a') await new Promise<void>((resolve) => (loaded = resolve));
        return 4;
      };
      const automation: PerformAutomation = {
        ...NO_AUTOMATION,
        armTrack: (context) => (held === 'arm' && context.track.id === 'a' ? new Promise<void>((resolve) => (armed = resolve)) : Promise.resolve()),
      };
      if (!['load', 'arm'].includes(held)) fake.hold(held);
      // A group's main device without a session to send to: the view loads and plays the song itself.
      const group = { status: 'connected' as const, master: true, setReady: () => {} };
      const view = mount(baseProps([song('a', { offsetMs: 111 }), song('b')], { loadTrackAudio, groupSession: group }), { engine: fake, automation });
      await advance(50);
      const since = fake.calls.length;
      if (by !== 'closing the screen') fireEvent.click(document.querySelector('.pf-track-next')!);
      if (by !== 'another track') view.unmount();
      await act(async () => (held === 'load' ? loaded() : held === 'arm' ? armed() : fake.release(held)));
      await advance(200);
      const after = fake.calls.slice(since).map(([name, arg]) => (name === 'setOffset' ? `setOffset ${arg}` : name));
      expect(after).not.toContain('setOffset 111');
      if (by !== 'another track') expect(after.filter((name) => ['setOffset 111', 'performancePlan', 'seek', 'play', 'metroSet'].includes(name))).toEqual([]);
      else expect(text('.pf-title')).toBe('Song b');
    },
  );
});

describe('keys on the screen', () => {
  const two = () => [song('a'), song('b')];
  const press = (target: Window | Element, code: string, extra: KeyboardEventInit = {}) => fireEvent.keyDown(target, { key: code === 'Space' ? ' ' : code, code, ...extra });
  const shown = () => [text('.pf-title'), text('.play-btn span')];
  // What a case adds to the page (a dialog, a field) goes with it.
  afterEach(() => document.body.replaceChildren());

  it.each<[string, Partial<PerformViewProps>, () => Window | Element]>([
    ['while another dialog of the workspace holds the keys', { keyboardBlocked: true }, () => window],
    ['while a modal dialog is open', {}, () => (document.body.appendChild(document.createElement('div')).setAttribute('aria-modal', 'true'), window)],
    ['on a text field', {}, () => document.body.appendChild(document.createElement('input'))],
    ['on a button outside the strip and the transport', {}, () => document.querySelector('.pf-gear')!],
  ])('are left alone %s', async (_name, extra, target) => {
    mount(baseProps(two(), extra), { desktop: false });
    await advance(0);
    const at = target();
    press(at, 'Space');
    press(at, 'ArrowRight');
    await advance(100);
    expect(shown()).toEqual(['Song a', 'Play']);
  });

  it('a key held down or already handled elsewhere does nothing; a handled key is marked handled', async () => {
    mount(baseProps(two()), { desktop: false });
    await advance(0);
    press(window, 'ArrowRight', { repeat: true });
    const handled = new KeyboardEvent('keydown', { key: 'ArrowRight', code: 'ArrowRight', cancelable: true });
    handled.preventDefault();
    window.dispatchEvent(handled);
    await advance(0);
    expect(text('.pf-title')).toBe('Song a');
    // fireEvent answers false when the screen marked the key handled.
    expect(press(window, 'KeyQ')).toBe(true);
    expect(press(window, 'ArrowRight')).toBe(false);
    await advance(0);
    expect(text('.pf-title')).toBe('Song b');
  });

  it.each([
    ['Space on a block-strip button plays', {}, '.pf-cell', 'Space', ['Song a', 'Pause']],
    ['an arrow on a transport button steps to the next track', {}, '.pf-track-prev', 'ArrowRight', ['Song b', 'Play']],
    ['Space bound to another action does nothing on a strip button', { playPause: 'KeyP', nextTrack: 'Space' }, '.pf-cell', 'Space', ['Song a', 'Play']],
    ['Space bound to another action works on the screen', { playPause: 'KeyP', nextTrack: 'Space' }, 'section.perform', 'Space', ['Song b', 'Play']],
  ])('%s', async (_name, keys, selector, code, after) => {
    const shortcuts = { ...performViewProps([]).shortcuts, ...keys };
    mount(baseProps(two(), { shortcuts }), { desktop: false });
    await advance(0);
    press(document.querySelector(selector)!, code);
    await advance(100);
    expect(shown()).toEqual(after);
  });

  it.each([
    ['flips the loop of the song', null, false, ['a']],
    ['leaves a locked song alone', 'a', false, []],
    ['leaves a follower\'s song alone', null, true, []],
  ])('the repeat key %s', async (_name, locked, follower, toggled) => {
    const loops: string[] = [];
    const shortcuts = { ...performViewProps([]).shortcuts, trackRepeat: 'KeyR' };
    const groupSession = follower ? { status: 'connected' as const, master: false, setReady: () => {} } : null;
    mount(baseProps(two(), { shortcuts, groupSession, trackLocks: new Set(locked ? [locked] : []), onToggleLoop: (id) => void loops.push(id) }), { desktop: false });
    await advance(0);
    press(window, 'KeyR');
    expect(loops).toEqual(toggled);
  });
});

describe('the progress slider', () => {
  const progress = () => document.querySelector<HTMLElement>('.pf-progress')!;
  const at = () => Number(progress().getAttribute('aria-valuenow'));
  const scrubbing = () => progress().classList.contains('scrubbing');
  /** A 16 s song on a slider 160 px wide from x = 0. */
  const wide = () => {
    progress().getBoundingClientRect = () => ({ left: 0, width: 160, top: 0, height: 10, right: 160, bottom: 10, x: 0, y: 0, toJSON() {} });
  };
  const sixteen = () => song('a', { blocks: [block('a1', { bars: 4 }), block('a2', { bars: 4 })] });

  it('scrubs with the main button only, and seeks where it is let go', async () => {
    mount(baseProps([sixteen()]), { desktop: false });
    await advance(0);
    wide();
    fireEvent.pointerMove(progress(), { pointerId: 1, clientX: 40 });
    fireEvent.pointerUp(progress(), { pointerId: 1, clientX: 40 });
    expect([scrubbing(), at()]).toEqual([false, 0]);
    fireEvent.pointerDown(progress(), { button: 2, pointerId: 1, clientX: 40 });
    expect(scrubbing()).toBe(false);
    fireEvent.pointerDown(progress(), { button: 0, pointerId: 1, clientX: 40 });
    fireEvent.pointerMove(progress(), { pointerId: 1, clientX: 120 });
    expect([scrubbing(), at()]).toEqual([true, 12]);
    fireEvent.pointerUp(progress(), { pointerId: 1, clientX: 100 });
    expect([scrubbing(), at()]).toEqual([false, 10]);
  });

  it.each<[string, Partial<PerformViewProps>, KeyboardEventInit]>([
    ['while another dialog holds the keys', { keyboardBlocked: true }, { key: 'PageUp' }],
    ['with Alt', {}, { key: 'PageUp', altKey: true }],
    ['with Ctrl', {}, { key: 'PageUp', ctrlKey: true }],
    ['with Meta', {}, { key: 'PageUp', metaKey: true }],
    ['with Shift', {}, { key: 'PageUp', shiftKey: true }],
    ['a key that is no step', {}, { key: 'KeyX' }],
  ])('leaves the position alone %s', async (_name, extra, key) => {
    mount(baseProps([sixteen()], extra), { desktop: false });
    await advance(0);
    expect(fireEvent.keyDown(progress(), key)).toBe(true);
    expect(at()).toBe(0);
  });

  it('Shift+Home on it plays from the start of the block', async () => {
    mount(baseProps([sixteen()]), { desktop: false });
    await advance(0);
    fireEvent.keyDown(progress(), { key: 'PageUp' });
    fireEvent.keyDown(progress(), { key: 'PageUp' });
    expect(fireEvent.keyDown(progress(), { key: 'Home', code: 'Home', shiftKey: true })).toBe(false);
    expect(at()).toBe(8);
  });

  it('takes neither pointer nor keys while the song loads', async () => {
    mount(baseProps([sixteen()], { loadTrackAudio: () => new Promise<number>(() => {}) }));
    await advance(100);
    wide();
    fireEvent.pointerDown(progress(), { button: 0, pointerId: 1, clientX: 120 });
    fireEvent.keyDown(progress(), { key: 'PageUp' });
    expect([scrubbing(), at(), progress().getAttribute('aria-disabled')]).toEqual([false, 0, 'true']);
  });
});

describe('the transport, by button, key and controller', () => {
  // A 16 s song of two 8 s blocks.
  const twoBlocks = (id: string, extra: Partial<Track> = {}) => song(id, { blocks: [block(`${id}1`, { bars: 4 }), block(`${id}2`, { bars: 4 })], ...extra });
  const heard = (fake: ReturnType<typeof recordingEngine>) =>
    fake.calls.filter(([name]) => ['play', 'pause', 'seek', 'setVolumes'].includes(name)).map(([name, arg]) => (arg === undefined ? name : `${name} ${JSON.stringify(arg)}`));
  let commands = 0;
  const command = (view: ReturnType<typeof mount>, action: string) => view.rerender({ controllerCommand: { id: `c${++commands}`, action } });
  const key = (code: string, shiftKey = false) => fireEvent.keyDown(window, { key: code, code, shiftKey });
  const at = () => Number(document.querySelector('.pf-progress')!.getAttribute('aria-valuenow'));

  /** A desktop screen playing nothing yet, auto-advance off, the engine standing at `position` until told to seek. */
  async function desktop(tracks: Track[], position = 0, extra: Partial<PerformViewProps> = {}) {
    let standing = position;
    const fake = recordingEngine({ status: () => ({ position: standing }) });
    const seek = fake.engine.seek;
    fake.engine.seek = (seconds) => ((standing = seconds), seek(seconds));
    const view = mount(baseProps(tracks, extra), { engine: fake });
    // The load's own seek to the top leaves the engine where the test put it.
    await advance(0);
    standing = position;
    await advance(100);
    fireEvent.click(document.querySelector('.pf-gear')!);
    // A follower shows the group's plan, not a switch of its own.
    const auto = screen.queryByRole<HTMLButtonElement>('switch', { name: 'Auto-advance tracks' });
    if (auto && !auto.disabled) fireEvent.click(auto);
    fireEvent.click(document.querySelector('.pf-gear')!);
    await advance(100);
    fake.clear();
    return view;
  }

  it.each<[string, number, (view: ReturnType<typeof mount>) => void, string[], string, number]>([
    ['play, then pause', 0, () => (fireEvent.click(playButton()), fireEvent.click(playButton())), ['play', 'pause'], 'Play', 0],
    ['stop while playing at 5 s: the backing back, paused, at the top', 5, (view) => (fireEvent.click(playButton()), command(view, 'transport-stop')), ['play', 'pause', 'setVolumes {"backing":1}', 'pause', 'seek 0'], 'Play', 0],
    ['play at the very end: from the top', 16, () => fireEvent.click(playButton()), ['seek 0', 'play'], 'Pause', 0],
    ['play 1 ms before the end, which counts as the end: from the top', 16 - 0.001, () => fireEvent.click(playButton()), ['seek 0', 'play'], 'Pause', 0],
    ['the next block, then the next again past the last: one seek', 0, (view) => (command(view, 'block-next'), command(view, 'block-next')), ['seek 8'], 'Play', 8],
    ['the previous block on the first: nothing', 0, (view) => command(view, 'block-prev'), [], 'Play', 0],
    ['the next block on the last: nothing', 9, (view) => command(view, 'block-next'), [], 'Play', 9],
    ['the previous block from the second: its start', 9, (view) => command(view, 'block-prev'), ['seek 0'], 'Play', 0],
    ['the block\'s start by key, in the second block', 10, () => key('Home', true), ['seek 8'], 'Play', 8],
    ['the track\'s start by key', 10, () => key('Home'), ['seek 0'], 'Play', 0],
  ])('%s', async (_name, position, step, calls, label, shown) => {
    const view = await desktop([twoBlocks('a')], position);
    await advance(100);
    view.clear();
    act(() => step(view));
    await advance(50);
    expect(heard(view)).toEqual(calls);
    expect(text('.play-btn span')).toBe(label);
    expect(at()).toBe(shown);
  });

  it.each([
    ['a controller\'s previous track on the first song', 'track-prev', false, 'Song a'],
    ['a controller\'s next track', 'track-next', false, 'Song b'],
    ['a follower\'s controller next track', 'track-next', true, 'Song a'],
  ])('%s', async (_name, action, follower, title) => {
    const group = follower ? { status: 'connected' as const, master: false, setReady: () => {} } : null;
    const view = mount(baseProps([twoBlocks('a'), twoBlocks('b')], { groupSession: group }), { desktop: false });
    await advance(0);
    command(view, action);
    await advance(0);
    expect(text('.pf-title')).toBe(title);
  });

  it('the next track at the last song stays there, where it stands: the song is not loaded again', async () => {
    const view = mount(baseProps([twoBlocks('a'), twoBlocks('b')], { startTrackId: 'b' }), { desktop: false });
    await advance(0);
    fireEvent.keyDown(document.querySelector<HTMLElement>('.pf-progress')!, { key: 'PageUp' });
    expect(at()).toBe(5);
    command(view, 'track-next');
    await advance(0);
    expect([text('.pf-title'), at()]).toEqual(['Song b', 5]);
  });

  it.each([
    ['while the song loads', 'loading'],
    ['during a count-in', 'counting'],
  ])('the track\'s start by key does nothing %s', async (_name, when) => {
    let loaded: (seconds: number) => void = () => {};
    const loadTrackAudio = when === 'loading' ? () => new Promise<number>((resolve) => (loaded = resolve)) : async () => 16;
    const view = await desktop([twoBlocks('a', { precount: true, precountClicks: 4 })], 0, { loadTrackAudio });
    if (when === 'counting') fireEvent.click(playButton());
    view.clear();
    key('Home');
    await advance(50);
    expect(view.named('seek')).toEqual([]);
    loaded(16);
  });

  // The block keys (bound here to N and B) wait out what the controller's block commands do not.
  // A count-in always runs from the first block, where the previous block key has nowhere to go.
  it.each([
    ['next', 'plays from the next block', 0, 'none', ['seek 8']],
    ['next', 'does nothing while the song loads', 0, 'loading', []],
    ['next', 'does nothing during a count-in', 0, 'counting', []],
    ['next', 'does nothing for a follower', 0, 'follower', []],
    ['previous', 'plays from the start of the block before', 9, 'none', ['seek 0']],
    ['previous', 'does nothing while the song loads', 9, 'loading', []],
    ['previous', 'does nothing for a follower', 9, 'follower', []],
  ])('the %s block key %s', async (which, _name, position, when, calls) => {
    let loaded: (seconds: number) => void = () => {};
    const shortcuts = { ...performViewProps([]).shortcuts, nextBlock: 'KeyN', previousBlock: 'KeyB' };
    const extra: Partial<PerformViewProps> = { shortcuts };
    if (when === 'loading') extra.loadTrackAudio = () => new Promise<number>((resolve) => (loaded = resolve));
    if (when === 'follower') extra.groupSession = { status: 'connected', master: false, setReady: () => {} };
    const view = await desktop([twoBlocks('a', { precount: true, precountClicks: 4 })], position, extra);
    if (when === 'counting') fireEvent.click(playButton());
    view.clear();
    key(which === 'next' ? 'KeyN' : 'KeyB');
    await advance(50);
    expect(heard(view).filter((c) => c.startsWith('seek'))).toEqual(calls);
    loaded(16);
  });

  it('an empty set: play, stop, keys, block steps and the loop switch do nothing, and tell the cues nothing', async () => {
    const told: string[] = [];
    const automation: PerformAutomation = { ...NO_AUTOMATION, positionMoved: (_context, seconds) => void told.push(`moved ${seconds}`) };
    const view = mount(baseProps([], { onToggleLoop: (id) => void told.push(`loop ${id}`) }), { desktop: false, automation });
    await advance(0);
    fireEvent.click(playButton());
    key('Home');
    key('Home', true);
    command(view, 'block-next');
    command(view, 'transport-stop');
    command(view, 'track-loop-toggle');
    await advance(100);
    expect(text('.play-btn span')).toBe('Play');
    expect(told).toEqual([]);
  });

  it.each([
    ['a seek', () => fireEvent.keyDown(document.querySelector<HTMLElement>('.pf-progress')!, { key: 'PageUp' }), false],
    ['a count-in', () => fireEvent.click(playButton()), true],
  ])('a song the engine could not load: %s moves the view\'s clock, not the engine', async (_name, step, counts) => {
    const view = await desktop([twoBlocks('a', { precount: true, precountClicks: 4 })], 0, { loadTrackAudio: async () => null });
    act(step);
    await advance(counts ? 2100 : 50);
    expect(view.named('seek')).toEqual([]);
    if (!counts) expect(at()).toBe(5);
  });

  it('a count-in clicks even with the metronome off, and leaves it off after', async () => {
    localStorage.setItem('orvenda-performance-metro-v1', 'off');
    const view = await desktop([twoBlocks('a', { precount: true, precountClicks: 4 })]);
    fireEvent.click(playButton());
    expect(view.named('metroEnabled')).toEqual([[true]]);
    await advance(2100);
    expect(view.named('metroEnabled')).toEqual([[true], [false]]);
  });

  it('a seek and a count-in tell the cues where the song stands: the state there, and what the count-in passed', async () => {
    const told: string[] = [];
    const automation: PerformAutomation = {
      ...NO_AUTOMATION,
      positionMoved: (_context, at) => void told.push(`moved ${at}`),
      markFired: (_context, at) => void told.push(`fired ${at}`),
    };
    const fake = recordingEngine();
    mount(baseProps([twoBlocks('a', { precount: true, precountClicks: 4 })]), { engine: fake, automation });
    await advance(100);
    fireEvent.click(document.querySelector('.pf-gear')!);
    fireEvent.click(screen.getByRole('switch', { name: 'Auto-advance tracks' }));
    await advance(100);
    told.length = 0;
    fireEvent.click(playButton());
    await advance(2100);
    act(() => fireEvent.keyDown(document.querySelector<HTMLElement>('.pf-progress')!, { key: 'PageUp' }));
    expect(told).toEqual(['fired -0.002', 'moved 5']);
  });

  it('play pressed while the song loads plays the engine once it is loaded, not before', async () => {
    let loaded: (seconds: number) => void = () => {};
    const view = await desktop([twoBlocks('a')], 0, { loadTrackAudio: () => new Promise<number>((resolve) => (loaded = resolve)) });
    fireEvent.click(playButton());
    await advance(100);
    expect(view.named('play')).toEqual([]);
    await act(async () => loaded(16));
    await advance(100);
    expect(view.named('play')).toHaveLength(1);
  });
});

describe('guards of the end, the break and the start', () => {
  /** A desktop screen with auto-advance off, so the view, not the native player, ends the song. */
  async function plainDesktop(tracks: Track[], fake: ReturnType<typeof recordingEngine>, extra: Partial<PerformViewProps> = {}) {
    const view = mount(baseProps(tracks, extra), { engine: fake });
    await advance(100);
    fireEvent.click(document.querySelector('.pf-gear')!);
    fireEvent.click(screen.getByRole('switch', { name: 'Auto-advance tracks' }));
    fireEvent.click(document.querySelector('.pf-gear')!);
    await advance(100);
    return view;
  }

  it('a song ends only once the engine reports its end time', async () => {
    let ends: number | null = null;
    const fake = recordingEngine({ status: () => ({ position: 4, playing: true, end_remaining_ms: ends }) });
    await plainDesktop([song('a'), song('b')], fake);
    fireEvent.click(playButton());
    await advance(300);
    expect([text('.pf-title'), text('.play-btn span')]).toEqual(['Song a', 'Pause']);
    ends = 0;
    await advance(100);
    expect([text('.pf-title'), text('.play-btn span')]).toEqual(['Song b', 'Play']);
  });

  it('the break counts from the end the engine reported, not from the moment the view saw it', async () => {
    let ends: number | null = null;
    let position = 0;
    const fake = recordingEngine({ status: () => ({ position, playing: true, end_remaining_ms: ends }) });
    const group = { status: 'connected' as const, master: true, setReady: () => {} };
    const view = mount(baseProps([song('a', { breakAfterSec: 10 }), song('b')], { groupSession: group }), { engine: fake });
    await advance(200);
    fireEvent.click(playButton());
    position = 4;
    ends = 400;
    const seen = Date.now();
    await advance(100);
    const [[target]] = await vi.waitFor(() => {
      const scheduled = view.named('scheduleStart');
      expect(scheduled.length).toBe(1);
      return scheduled;
    });
    expect(Math.abs((target as number) - (seen + 400 + 10_000))).toBeLessThan(60);
  });

  it('a break whose song is still loading when it runs out waits for the load and its armed start', async () => {
    let loaded: (seconds: number) => void = () => {};
    let ends: number | null = null;
    let position = 0;
    const fake = recordingEngine({ status: () => ({ position, playing: true, end_remaining_ms: ends }) });
    const group = { status: 'connected' as const, master: true, setReady: () => {} };
    const loadTrackAudio = async (t: Track) => (t.id === 'b' ? new Promise<number>((resolve) => (loaded = resolve)) : 4);
    mount(baseProps([song('a', { breakAfterSec: 2 }), song('b')], { groupSession: group, loadTrackAudio }), { engine: fake });
    await advance(200);
    fireEvent.click(playButton());
    position = 4;
    ends = 0;
    await advance(2500);
    expect(text('.pf-intermission-small')).toBe('Loading audio tracks');
    expect(document.querySelector('.pf-intermission')).not.toBeNull();
    await act(async () => loaded(4));
    await advance(200);
    expect(fake.named('scheduleStart').length).toBe(1);
    expect(document.querySelector('.pf-intermission')).toBeNull();
  });

  it('a loaded song has the next one fetched ahead, wanted only while it stays the song after the current one; the last fetches nothing', async () => {
    const asked: [string, () => boolean][] = [];
    const prefetchTrackAudio = async (t: Track, stillWanted: () => boolean) => void asked.push([t.id, stillWanted]);
    await plainDesktop([song('a'), song('b'), song('c')], recordingEngine(), { prefetchTrackAudio });
    expect(asked.map(([id, wanted]) => [id, wanted()])).toEqual([['b', true]]);
    fireEvent.click(document.querySelector('.pf-track-next')!);
    await advance(100);
    expect(asked.map(([id, wanted]) => [id, wanted()])).toEqual([['b', false], ['c', true]]);
    fireEvent.click(document.querySelector('.pf-track-next')!);
    await advance(100);
    expect(asked.map(([id]) => id)).toEqual(['b', 'c']);
  });

  it('a break that led to a song gone from the set schedules no start of the song the view falls back to', async () => {
    let ends: number | null = null;
    let position = 0;
    const fake = recordingEngine({ status: () => ({ position, playing: true, end_remaining_ms: ends }) });
    const group = { status: 'connected' as const, master: true, setReady: () => {} };
    const loadTrackAudio = async (t: Track) => (t.id === 'c' ? new Promise<number>(() => {}) : 4);
    const tracks = [song('a'), song('b', { breakAfterSec: 10 }), song('c')];
    const view = mount(baseProps(tracks, { groupSession: group, loadTrackAudio, startTrackId: 'b' }), { engine: fake });
    await advance(200);
    fireEvent.click(playButton());
    position = 4;
    ends = 0;
    await advance(100);
    expect(text('.pf-intermission-next')).toBe('Song c');
    position = 0;
    ends = null;
    view.clear();
    // The song the break leads to leaves the set while it loads: the view falls back to the last song, the one that just ended.
    view.rerender({ tracks: tracks.slice(0, 2) });
    await advance(200);
    expect(text('.pf-intermission-next')).toBe('Song b');
    await advance(11_000);
    expect(fake.named('scheduleStart')).toEqual([]);
    expect(fake.named('play')).toEqual([]);
  });

  it.each([
    // 4 clicks at 120 bpm take 2 s of song: at half speed 4 s of real time.
    { rate: 0.5, first: 0, at: 0.05, counts: true, lasts: 4000 },
    { rate: 1, first: 0, at: 0.05, counts: true, lasts: 2000 },
    { rate: 1, first: 0, at: 0.06, counts: false, lasts: 0 },
    { rate: 1, first: 0, at: 0.07, counts: false, lasts: 0 },
    // The song's first block starts 1.5 s into its audio: the count-in is before that start, not before 0.
    { rate: 1, first: 1.5, at: 1.55, counts: true, lasts: 2000 },
    { rate: 1, first: 1.5, at: 0.02, counts: false, lasts: 0 },
  ])('at rate $rate, play $at s into a song whose first block starts at $first s counts in: $counts, for $lasts ms', async ({ rate, first, at, counts, lasts }) => {
    const fake = recordingEngine({ status: () => ({ position: at }) });
    const blocks = [block('x', { bars: 10, startSec: first }), block('y', { bars: 10 })];
    await plainDesktop([song('a', { precount: true, precountClicks: 4, playbackRate: rate, audioDurSec: 60, blocks })], fake);
    fireEvent.click(playButton());
    expect(document.querySelector('.viz-count') !== null).toBe(counts);
    if (!counts) return;
    await advance(lasts - 50);
    expect(text('.viz-count')).toBe('count-in…');
    await advance(100);
    expect(document.querySelector('.viz-count')).toBeNull();
  });

  it('a song not laid out yet (no blocks) counts in at 120 bpm in four', async () => {
    const fake = recordingEngine();
    await plainDesktop([song('a', { precount: true, precountClicks: 4, blocks: [] })], fake);
    fake.clear();
    fireEvent.click(playButton());
    expect(text('.viz-count')).toBe('count-in…');
    expect(fake.named('metroSet')).toEqual([[120, 4, 0]]);
  });

  describe('a song whose first block starts 1.5 s into its 30 s of audio', () => {
    const late = (id: string, extra: Partial<Track> = {}) =>
      song(id, { audioDurSec: 30, blocks: [block(`${id}-x`, { bars: 4, startSec: 1.5 }), block(`${id}-y`, { bars: 4 })], ...extra });
    it.each<[string, number, ((view: ReturnType<typeof mount>) => void) | null]>([
      ['is loaded there', 0, null],
      ['goes back there on stop', 12, (view) => view.rerender({ controllerCommand: { id: 'c1', action: 'transport-stop' } })],
      ['plays from there when play is pressed at its end', 30, () => fireEvent.click(playButton())],
    ])('%s', async (_name, stands, press) => {
      const fake = recordingEngine({ status: () => ({ position: stands }) });
      const view = await plainDesktop([late('a')], fake);
      if (press) {
        fake.clear();
        act(() => press(view));
        await advance(50);
      }
      expect(fake.named('seek').at(-1)).toEqual([1.5]);
    });

    it('starts over there when it loops in a group: the engine, the click and the group all go back there', async () => {
      let position = 0;
      const fake = recordingEngine({ status: () => ({ position, playing: true, end_remaining_ms: 0 }) });
      const told: unknown[] = [];
      // The group takes no announcement here, so the master plays by itself and only what it tells the group is seen.
      const group = { status: 'connected' as const, master: true, setReady: () => {}, send: (action: unknown) => (told.push((action as { position: number }).position), false) };
      // The cues before the start count as fired again, so a cue ahead of the first block never fires on the way round.
      const fired: number[] = [];
      const automation: PerformAutomation = { ...NO_AUTOMATION, markFired: (_context, at) => void fired.push(at) };
      mount(baseProps([late('a', { loop: true })], { groupSession: group }), { engine: fake, automation });
      await advance(200);
      fireEvent.click(playButton());
      await advance(100);
      fake.clear();
      told.length = 0;
      fired.length = 0;
      position = 30;
      await advance(60);
      position = 1.6;
      await advance(100);
      expect(fake.named('seek')).toEqual([[1.5]]);
      expect(fake.named('metroSet')).toEqual([[120, 4, 1.5]]);
      expect(told).toEqual([1.5]);
      expect(fired).toEqual([1.498]);
    });

    it('starts over there on the view\'s clock when the engine could not load it', async () => {
      const fake = recordingEngine();
      const short = song('a', { loop: true, audioDurSec: 5.5, blocks: [block('a-x', { bars: 2, startSec: 1.5 })] });
      await plainDesktop([short], fake, { loadTrackAudio: async () => null });
      fireEvent.click(playButton());
      await advance(4500);
      expect(text('.play-btn span')).toBe('Pause');
      expect(Number(document.querySelector('.pf-progress')!.getAttribute('aria-valuenow'))).toBeGreaterThanOrEqual(1.5);
      expect(Number(document.querySelector('.pf-progress')!.getAttribute('aria-valuenow'))).toBeLessThan(3);
    });

    it('starts there after a break', async () => {
      let position = 0;
      let ends: number | null = null;
      const fake = recordingEngine({ status: () => ({ position, playing: true, end_remaining_ms: ends }) });
      const group = { status: 'connected' as const, master: true, setReady: () => {} };
      mount(baseProps([song('a', { breakAfterSec: 2 }), late('b')], { groupSession: group }), { engine: fake });
      await advance(200);
      fireEvent.click(playButton());
      position = 4;
      ends = 0;
      await advance(300);
      expect(fake.named('scheduleStart').map(([, seconds]) => seconds)).toEqual([1.5]);
    });
  });

  it('no status is read while a seek waits for the engine; the reading goes on once it is answered', async () => {
    const fake = recordingEngine();
    const plainSeek = fake.engine.seek;
    let answer: () => void = () => {};
    let hold = false;
    fake.engine.seek = (seconds) => (hold ? new Promise((resolve) => (fake.calls.push(['seek', seconds]), (answer = () => resolve(null)))) : plainSeek(seconds));
    await plainDesktop([song('a', { blocks: [block('x', { bars: 10 })] })], fake);
    hold = true;
    act(() => {
      const progress = document.querySelector<HTMLElement>('.pf-progress')!;
      progress.focus();
      fireEvent.keyDown(progress, { key: 'PageUp' });
    });
    fake.clear();
    await advance(300);
    expect(fake.named('status')).toEqual([]);
    await act(async () => answer());
    await advance(100);
    expect(fake.named('status').length).toBeGreaterThan(0);
  });

  // A group's main device runs the break itself (its session takes no announcements here).
  const master = { status: 'connected' as const, master: true, setReady: () => {} };

  /** The master's song a ends into a 2 s break before `b`, which the engine could not load: the break is a second in. */
  async function breakBeforeUnloaded(b: Track) {
    let ends: number | null = null;
    let position = 0;
    const fake = recordingEngine({ status: () => ({ position, playing: true, end_remaining_ms: ends }) });
    const loadTrackAudio = async (t: Track) => (t.id === 'b' ? null : 4);
    mount(baseProps([song('a', { breakAfterSec: 2 }), b], { groupSession: master, loadTrackAudio }), { engine: fake });
    await advance(200);
    fireEvent.click(playButton());
    position = 4;
    ends = 0;
    await advance(1000);
    expect(document.querySelector('.pf-intermission')).not.toBeNull();
    return fake;
  }

  it('a break before a song the engine could not load ends when it runs out, and the song plays on the view\'s clock', async () => {
    const fake = await breakBeforeUnloaded(song('b'));
    await advance(1500);
    expect(document.querySelector('.pf-intermission')).toBeNull();
    expect([text('.pf-title'), text('.play-btn span')]).toEqual(['Song b', 'Pause']);
    expect(fake.named('scheduleStart')).toEqual([]);
  });

  it('the click stays off through a break before a song the engine could not load, and comes back with its grid as the song starts', async () => {
    const fake = await breakBeforeUnloaded(song('b', { blocks: [block('b-a', { bars: 2, sig: [3, 4] })] }));
    expect(fake.named('metroEnabled').at(-1)).toEqual([false]);
    expect(fake.named('metroSet')).not.toContainEqual([120, 3, 0]);
    await advance(1500);
    expect(document.querySelector('.pf-intermission')).toBeNull();
    expect(fake.named('metroSet').at(-1)).toEqual([120, 3, 0]);
    expect(fake.named('metroEnabled').at(-1)).toEqual([true]);
  });

  it('a speed change in a break before a song the engine could not load keeps the click off until the song starts', async () => {
    const fake = await breakBeforeUnloaded(song('b', { blocks: [block('b-a', { bars: 2, sig: [3, 4] })] }));
    fake.clear();
    if (!document.querySelector('.pf-speed-pop')) fireEvent.click(document.querySelector('.pf-speed-trigger')!);
    fireEvent.click(screen.getByRole('button', { name: '75%' }));
    await advance(100);
    expect(fake.named('setPlaybackRate')).toEqual([[0.75]]);
    expect(fake.named('metroEnabled')).toEqual([]);
    await advance(1500);
    expect(document.querySelector('.pf-intermission')).toBeNull();
    expect(fake.named('metroEnabled')).toEqual([[true]]);
  });

  it('Start now in a break before a song the engine could not load starts it on the view\'s clock, not the engine', async () => {
    let ends: number | null = null;
    let position = 0;
    const fake = recordingEngine({ status: () => ({ position, playing: true, end_remaining_ms: ends }) });
    const loadTrackAudio = async (t: Track) => (t.id === 'b' ? null : 4);
    mount(baseProps([song('a', { breakAfterSec: 10 }), song('b')], { groupSession: master, loadTrackAudio }), { engine: fake });
    await advance(200);
    fireEvent.click(playButton());
    position = 4;
    ends = 0;
    await advance(500);
    expect(text('.play-btn span')).toBe('Start now');
    fake.clear();
    fireEvent.click(playButton());
    await advance(100);
    expect([text('.pf-title'), text('.play-btn span')]).toEqual(['Song b', 'Pause']);
    expect(fake.named('play')).toEqual([]);
  });

  it.each([
    { case: 'the engine paused', desktop: true, loads: true },
    { case: 'the engine paused even before a song it could not load', desktop: true, loads: false },
    { case: 'on a plain page no engine told', desktop: false, loads: true },
  ])('auto-advance off during a break ends it and stays off: paused between tracks, $case', async ({ desktop, loads }) => {
    let ends: number | null = null;
    let position = 0;
    const fake = recordingEngine({ status: () => ({ position, playing: true, end_remaining_ms: ends }) });
    const loadTrackAudio = async (t: Track) => (t.id === 'b' && !loads ? null : 4);
    mount(baseProps([song('a', { breakAfterSec: 10 }), song('b')], { groupSession: master, loadTrackAudio }), { engine: fake, desktop });
    await advance(200);
    fireEvent.click(playButton());
    position = 4;
    ends = 0;
    // On a plain page the song runs its 4 s on the view's clock.
    await advance(desktop ? 500 : 4500);
    expect(document.querySelector('.pf-intermission')).not.toBeNull();
    fake.clear();
    fireEvent.click(document.querySelector('.pf-gear')!);
    fireEvent.click(screen.getByRole('switch', { name: 'Auto-advance tracks' }));
    expect(document.querySelector('.pf-intermission')).toBeNull();
    expect([text('.play-btn span'), text('.pf-timer .rem-k')]).toEqual(['Play', 'paused between tracks — press Play for the next one']);
    expect(screen.getByRole('switch', { name: 'Manual advance' }).getAttribute('aria-checked')).toBe('false');
    if (desktop) expect(fake.named('pause').length).toBeGreaterThan(0);
    else expect(fake.calls).toEqual([]);
  });

  it('a break before a song whose audio is missing schedules no start of it: playing went off', async () => {
    let ends: number | null = null;
    let position = 0;
    const fake = recordingEngine({ status: () => ({ position, playing: true, end_remaining_ms: ends }) });
    mount(baseProps([song('a', { breakAfterSec: 2 }), song('b')], { groupSession: master, audioProblemTrackId: 'b' }), { engine: fake });
    await advance(200);
    fireEvent.click(playButton());
    position = 4;
    ends = 0;
    await advance(3000);
    expect(fake.named('scheduleStart')).toEqual([]);
    expect(fake.named('play')).toHaveLength(1);
  });

  // The engine holds the song and reports its end: the view ends the song unless the engine runs past the end itself.
  it.each([
    { case: 'a looping song on a single device: the engine loops it', loop: true, group: false, section: false, ends: false },
    { case: 'a looping song in a group: the group\'s plan does not loop, the view starts it over', loop: true, group: true, section: false, ends: true },
    { case: 'a practice section: the engine loops the section', loop: false, group: false, section: true, ends: false },
  ])('$case', async ({ loop, group, section, ends }) => {
    if (section) {
      localStorage.setItem('orvenda-performance-practice-v1', 'on');
      localStorage.setItem('tessaro:practice:a', JSON.stringify({ a: 1, b: 3 }));
    }
    let position = 0;
    const fake = recordingEngine({ status: () => ({ position, playing: true, end_remaining_ms: 0 }) });
    await plainDesktop([song('a', { loop }), song('b')], fake, group ? { groupSession: master } : {});
    if (section) fireEvent.click(screen.getByRole('button', { name: 'Repeat section' }));
    fireEvent.click(playButton());
    await advance(100);
    fake.clear();
    position = 4;
    await advance(200);
    expect(text('.pf-title')).toBe('Song a');
    expect(text('.play-btn span')).toBe('Pause');
    expect(fake.named('seek').length > 0).toBe(ends);
    if (ends) expect(fake.named('play').length).toBeGreaterThan(0);
  });

  it.each([
    { case: 'a hair before the end goes on', at: 3.998, ends: false },
    { case: 'within a millisecond of the end ends', at: 3.999, ends: true },
  ])('a song the engine reports $at s into: $case', async ({ at, ends }) => {
    const fake = recordingEngine({ status: () => ({ position: at, playing: true, end_remaining_ms: 0 }) });
    await plainDesktop([song('a'), song('b')], fake);
    fireEvent.click(playButton());
    await advance(300);
    expect(text('.pf-title')).toBe(ends ? 'Song b' : 'Song a');
  });

  it.each([
    { case: 'stays', after: 'Quorrel preset missing' },
    { case: 'goes', after: null },
  ])('the end of the set stays on screen while the engine\'s warning $case', async ({ after }) => {
    let warning: string | null = 'Quorrel preset missing';
    let position = 1;
    const fake = recordingEngine({ status: () => ({ position, playing: true, end_remaining_ms: 0, warning }) });
    await plainDesktop([song('a')], fake);
    expect(text('.pf-timer .rem-k')).toBe('Quorrel preset missing');
    fireEvent.click(playButton());
    position = 4;
    await advance(200);
    expect(text('.pf-timer .rem-k')).toBe('program finished');
    warning = after;
    await advance(300);
    expect(text('.pf-timer .rem-k')).toBe('program finished');
  });

  it('a looping song the engine could not load starts over on the view\'s clock: nothing goes to the engine', async () => {
    const fake = recordingEngine();
    await plainDesktop([song('a', { loop: true })], fake, { loadTrackAudio: async () => null });
    fireEvent.click(playButton());
    fake.clear();
    await advance(4500);
    expect(text('.play-btn span')).toBe('Pause');
    expect(Number(document.querySelector('.pf-progress')!.getAttribute('aria-valuenow'))).toBeLessThan(1);
    expect(fake.named('seek')).toEqual([]);
    expect(fake.named('play')).toEqual([]);
  });

  it('a looping song on a single device tells no group it started over, even with a session at hand', async () => {
    const sent: unknown[] = [];
    const session = { status: 'disconnected' as const, master: true, setReady: () => {}, send: (action: unknown) => (sent.push(action), true) };
    mount(baseProps([song('a', { loop: true })], { groupSession: session }), { desktop: false });
    await advance(0);
    fireEvent.click(playButton());
    await advance(4500);
    expect(text('.play-btn span')).toBe('Pause');
    expect(sent).toEqual([]);
  });

  it('a looping song\'s start over stops where the musician paused while its plan was on its way', async () => {
    const fake = recordingEngine({ status: () => ({ position: 4, playing: true, end_remaining_ms: 0 }) });
    mount(baseProps([song('a', { loop: true })], { groupSession: master }), { engine: fake });
    await advance(200);
    fireEvent.click(playButton());
    fake.clear();
    fake.hold('performancePlan');
    await advance(100);
    expect(fake.named('performancePlan')).toHaveLength(1);
    fireEvent.click(playButton());
    await act(async () => fake.release('performancePlan'));
    await advance(20);
    expect(fake.named('seek')).toEqual([]);
    expect(fake.named('play')).toEqual([]);
  });

  it('a looping song whose plan the engine refuses as it starts over shows why', async () => {
    let refuse = false;
    let position = 1;
    const fake = recordingEngine({
      status: () => ({ position, playing: true, end_remaining_ms: 0 }),
      performancePlan: () => (refuse ? Promise.reject(new Error('plan refused')) : Promise.resolve(null)),
    });
    mount(baseProps([song('a', { loop: true })], { groupSession: master }), { engine: fake });
    await advance(200);
    fireEvent.click(playButton());
    await advance(100);
    refuse = true;
    position = 4;
    await advance(60);
    position = 1;
    await advance(100);
    expect(text('.pf-timer .rem-k')).toBe('plan refused');
  });

  it('a song ending into the next without a break goes on to it at once, at no scheduled moment', async () => {
    let ends: number | null = null;
    let position = 0;
    const fake = recordingEngine({ status: () => ({ position, playing: true, end_remaining_ms: ends }) });
    mount(baseProps([song('a'), song('b')], { groupSession: master }), { engine: fake });
    await advance(200);
    fireEvent.click(playButton());
    fake.clear();
    position = 4;
    ends = 0;
    await advance(60);
    position = 0;
    ends = null;
    await advance(300);
    expect([text('.pf-title'), text('.play-btn span')]).toEqual(['Song b', 'Pause']);
    expect(fake.named('scheduleStart')).toEqual([]);
  });

  it('a break on a plain page counts down on the view\'s clock, sends nothing to an engine, and plays the next song when it runs out', async () => {
    const fake = recordingEngine();
    mount(baseProps([song('a', { breakAfterSec: 3 }), song('b')]), { desktop: false, engine: fake });
    await advance(0);
    fireEvent.click(playButton());
    await advance(4100);
    expect(text('.pf-intermission-count')).toBe('0:03');
    await advance(1000);
    expect(text('.pf-intermission-count')).toBe('0:02');
    await advance(2100);
    expect(document.querySelector('.pf-intermission')).toBeNull();
    expect([text('.pf-title'), text('.play-btn span')]).toEqual(['Song b', 'Pause']);
    await advance(500);
    expect(Number(document.querySelector('.pf-progress')!.getAttribute('aria-valuenow'))).toBeGreaterThan(0.5);
    expect(fake.calls).toEqual([]);
  });

  it('a break whose songs all left the set runs out without starting anything, and the clock stands still', async () => {
    const played: string[] = [];
    const automation: PerformAutomation = { ...NO_AUTOMATION, playStarted: (context) => void played.push(String(context.track?.id)) };
    const view = mount(baseProps([song('a', { breakAfterSec: 3 }), song('b')]), { desktop: false, automation });
    await advance(0);
    fireEvent.click(playButton());
    await advance(4500);
    expect(document.querySelector('.pf-intermission')).not.toBeNull();
    played.length = 0;
    view.rerender({ tracks: [] });
    await advance(3000);
    expect(played).toEqual([]);
    // Nothing is left to play: the clock stands still.
    const position = () => document.querySelector('.pf-progress')?.getAttribute('aria-valuenow');
    const before = position();
    expect(before).not.toBeNull();
    await advance(1000);
    expect(position()).toBe(before);
  });

  it('a break that runs out while the engine holds the next song but its start is not armed yet waits for the arming', async () => {
    let ends: number | null = null;
    let position = 0;
    const fake = recordingEngine({ status: () => ({ position, playing: true, end_remaining_ms: ends }) });
    let armed: () => void = () => {};
    const automation: PerformAutomation = {
      ...NO_AUTOMATION,
      armTrack: (context) => (context.track.id === 'b' ? new Promise<void>((resolve) => (armed = resolve)) : Promise.resolve()),
    };
    mount(baseProps([song('a', { breakAfterSec: 2 }), song('b')], { groupSession: master }), { engine: fake, automation });
    await advance(200);
    fireEvent.click(playButton());
    position = 4;
    ends = 0;
    await advance(60);
    position = 0;
    ends = null;
    await advance(2500);
    expect(document.querySelector('.pf-intermission')).not.toBeNull();
    await act(async () => armed());
    await advance(200);
    expect(fake.named('scheduleStart')).toHaveLength(1);
    expect(document.querySelector('.pf-intermission')).toBeNull();
  });

  it('play waits while the native setlist is being armed, and starts once it is', async () => {
    let armed: (generation: number) => void = () => {};
    const fake = recordingEngine({ setlist: () => new Promise<number>((resolve) => (armed = resolve)) });
    mount(baseProps([song('a'), song('b')]), { engine: fake });
    await advance(100);
    fireEvent.click(playButton());
    await advance(100);
    expect(fake.named('play')).toEqual([]);
    await act(async () => armed(1));
    await advance(100);
    expect(fake.named('play')).toHaveLength(1);
  });
});
