// The stage screen's own reactions, against a recording engine on fake
// timers: which change resets the engine, what a set emptied and filled
// again opens, when a practice section moves the play position, what the
// practice and loop switches end, how a speed change finishes, and which
// status text a board send that went out may take away.
import { act, fireEvent, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import type { Track } from '../model/types';
import type { SetlistSongInput } from '../services/records/audio';
import type { BoardDeps } from '../pedalboard/manualBoard';
import { block, track } from '../test/fixtures';
import { companionDoc, cue, rig } from '../test/stageAutomationRig';
import { advance, groupStageTests, mount, props as baseProps, text } from '../test/groupStage';
import { recordingEngine } from '../test/performEngine';
import { type AutomationHost, type PerformAutomation, NO_AUTOMATION } from './automation';
import type { PerformViewProps } from './types';

/** A 4 s song: one block of two bars at 120 bpm 4/4. */
function song(id: string, extra: Partial<Track> = {}): Track {
  return track(id, { blocks: [block(`${id}-a`, { bars: 2, presetId: null, overrides: {} })], ...extra });
}

/** A 36 s song of two blocks, the second from 18 s. */
const long = (extra: Partial<Track> = {}) => song('a', { blocks: [block('a1', { bars: 9 }), block('a2', { bars: 9 })], ...extra });

const caption = () => text('.pf-timer .rem-k');
const playButton = () => document.querySelector<HTMLButtonElement>('.play-btn')!;

groupStageTests();

describe('the engine coming back', () => {
  it.each<[string, Partial<PerformViewProps>, Partial<PerformViewProps>]>([
    ['the output reopened', { audioReconnecting: true }, { audioReconnecting: false }],
    ['the engine error cleared', { audioEngineError: 'audio device is busy: gone' }, { audioEngineError: null }],
  ])('%s: resets nothing again, and play plays', async (_name, lost, back) => {
    const fake = recordingEngine();
    const view = mount(baseProps([song('a', { blocks: [block('x', { bars: 10 })] })]), true, fake);
    await advance(100);
    view.rerender(lost);
    expect(fake.named('cancelScheduledStart')).toHaveLength(1);
    fake.clear();
    view.rerender(back);
    await advance(100);
    expect([fake.named('pause'), fake.named('cancelScheduledStart'), fake.named('metroEnabled')]).toEqual([[], [], []]);
    fireEvent.click(playButton());
    expect(text('.play-btn span')).toBe('Pause');
  });
});

describe('a set that empties', () => {
  it('and fills again opens its first song', async () => {
    const view = mount(baseProps([song('a'), song('b')], { startTrackId: 'b' }), false);
    await advance(0);
    expect(text('.pf-title')).toBe('Song b');
    view.rerender({ tracks: [] });
    await advance(0);
    view.rerender({ tracks: [song('c')] });
    await advance(0);
    expect(text('.pf-title')).toBe('Song c');
  });
});

describe('the manual board\'s status text', () => {
  it('a send that goes out takes away the board\'s own failure only, not a plain text shown since', async () => {
    let host: AutomationHost | null = null;
    const automation: PerformAutomation = { ...NO_AUTOMATION, open: (h) => void (host = h) };
    let refuse = true;
    const send = () => (refuse ? Promise.reject(new Error('port gone')) : Promise.resolve());
    const plain = { sendProgram: send, sendBlock: send, prepareBlock: async () => false, activatePreparedPreset: async () => false, sendControlChange: send } as unknown as BoardDeps['plain'];
    mount(baseProps([song('a', { presetControlMode: 'pedalboard' })]), false, undefined, { plain }, automation);
    await advance(0);
    const press = async (slot: string) => {
      act(() => document.querySelector<HTMLButtonElement>(`[data-slot="${slot}"]`)!.click());
      await advance(50);
    };
    await press('B');
    expect(caption()).toBe('MIDI: port gone');
    act(() => host!.report({ text: 'MIDI: cue refused' }));
    refuse = false;
    await press('A');
    expect(caption()).toBe('MIDI: cue refused');
  });

  it('a modification sent after the board\'s failure was cleared by a seek leaves the block\'s caption', async () => {
    let refuse = true;
    const send = () => (refuse ? Promise.reject(new Error('port gone')) : Promise.resolve());
    const plain = { sendProgram: send, sendBlock: send, prepareBlock: async () => false, activatePreparedPreset: async () => false, sendControlChange: send } as unknown as BoardDeps['plain'];
    mount(baseProps([song('a', { presetControlMode: 'pedalboard' })]), false, undefined, { plain });
    await advance(0);
    act(() => document.querySelector<HTMLButtonElement>('[data-slot="B"]')!.click());
    await advance(50);
    expect(caption()).toBe('MIDI: port gone');
    fireEvent.click(document.querySelector('.pf-cell')!);
    expect(caption()).toBe('to next track');
    refuse = false;
    act(() => document.querySelector<HTMLButtonElement>('.pf-manual-effect')!.click());
    await advance(50);
    expect(caption()).toBe('to next track');
  });
});

describe('a practice section looped in the engine', () => {
  const repeat = () => screen.getByRole<HTMLButtonElement>('button', { name: 'Repeat section' });
  const position = () => Number(document.querySelector('.pf-progress')!.getAttribute('aria-valuenow'));
  const lastPlan = (fake: ReturnType<typeof recordingEngine>) => {
    const plan = fake.named('performancePlan').at(-1)?.[0] as { durationSeconds: number; loopStartSeconds?: number | null } | undefined;
    return plan && [plan.durationSeconds, plan.loopStartSeconds ?? null];
  };

  /** Practice mode on, with the section 10–20 s kept for song a. */
  const practiceSection = () => {
    localStorage.setItem('orvenda-performance-practice-v1', 'on');
    localStorage.setItem('tessaro:practice:a', JSON.stringify({ a: 10, b: 20 }));
  };
  /** An engine that has played to `at` and goes where it is sent; `moveTo` plays it on. */
  const engineGoingWhereSent = (at: number, script: Parameters<typeof recordingEngine>[0] = {}) => {
    let where = at;
    const fake = recordingEngine({ ...script, status: () => ({ position: where }) });
    const seek = fake.engine.seek;
    fake.engine.seek = (seconds: number) => {
      where = seconds;
      return seek(seconds);
    };
    return { fake, moveTo: (seconds: number) => void (where = seconds) };
  };

  /** Section 10–20 s of a 36 s song in the engine, which has played to `at` and goes where it is sent. */
  async function section(at: number) {
    practiceSection();
    const { fake, moveTo } = engineGoingWhereSent(at);
    const view = mount(baseProps([long()]), true, fake);
    await advance(200);
    /** The engine plays on to `seconds`; the view follows. */
    const playTo = async (seconds: number) => {
      moveTo(seconds);
      await advance(100);
      expect(position()).toBe(seconds);
    };
    await playTo(at);
    fake.clear();
    return { view, playTo };
  }

  it.each([
    { at: 5, seeks: [[10]] },
    { at: 10, seeks: [] },
    { at: 15, seeks: [] },
    { at: 20, seeks: [[10]] },
    { at: 30, seeks: [[10]] },
  ])('the loop switched on at $at s seeks $seeks', async ({ at, seeks }) => {
    const { view } = await section(at);
    fireEvent.click(repeat());
    await advance(200);
    expect(view.named('seek')).toEqual(seeks);
    expect(lastPlan(view)).toEqual([20, 10]);
    // The engine's player let go of the set once, not again.
    expect(view.named('cancelSetlist')).toHaveLength(1);
    fireEvent.click(document.querySelector('.pf-gear')!);
    expect(screen.getByRole('switch', { name: 'Manual advance' }).getAttribute('aria-checked')).toBe('false');
  });

  it.each([
    { at: 5, shown: 10 },
    { at: 10, shown: 10 },
    { at: 15, shown: 15 },
    { at: 20, shown: 10 },
  ])('on a plain page, paused at $at s, the loop switched on stands at $shown s', async ({ at, shown }) => {
    practiceSection();
    mount(baseProps([long()]), false);
    await advance(0);
    const progress = document.querySelector('.pf-progress')!;
    for (let left = at; left > 0; left -= 5) fireEvent.keyDown(progress, { key: 'PageUp' });
    expect(position()).toBe(at);
    fireEvent.click(repeat());
    await advance(0);
    expect(position()).toBe(shown);
  });

  it.each([
    { edit: 'the start moved onto the play position', at: 15, boundary: 'a', key: 'Enter', plan: [20, 15], seeks: [] },
    { edit: 'the start moved past the play position', at: 12, boundary: 'a', key: 'PageUp', plan: [20, 15], seeks: [[15]] },
    { edit: 'the end moved onto the play position', at: 15, boundary: 'b', key: 'Enter', plan: [15, 10], seeks: [[10]] },
    { edit: 'the end moved, the play position still inside', at: 12, boundary: 'b', key: 'PageDown', plan: [15, 10], seeks: [] },
  ])('$edit while looping: the plan follows, seeks $seeks', async ({ at, boundary, key, plan, seeks }) => {
    const { view, playTo } = await section(10);
    fireEvent.click(repeat());
    await advance(200);
    await playTo(at);
    view.clear();
    fireEvent.keyDown(document.querySelector(`.practice-boundary.${boundary}`)!, { key });
    await advance(200);
    expect(lastPlan(view)).toEqual(plan);
    expect(view.named('seek')).toEqual(seeks);
  });
  // The start moved past the play position (12 s) sends the section's plan, which lands late; before it lands the
  // workspace hands the set over again (one more change stored) and the engine refuses the plan of that copy.
  it.each([
    { case: 'the same song, its copy\'s plan refused: the section\'s plan still brings the play position into it', change: () => [long()], seeks: [[15]] },
    { case: 'another song in its place: nothing of the section before', change: () => [song('b', { blocks: [block('b1', { bars: 9 })] })], seeks: [] },
  ])('$case', async ({ change, seeks }) => {
    practiceSection();
    let refuse = false;
    const { fake } = engineGoingWhereSent(12, {
      performancePlan: () => (refuse ? Promise.reject(new Error('unknown audio output id: side')) : Promise.resolve(null)),
    });
    const view = mount(baseProps([long()]), true, fake);
    await advance(200);
    fireEvent.click(repeat());
    await advance(200);
    fake.clear();
    fake.hold('performancePlan');
    fireEvent.keyDown(document.querySelector('.practice-boundary.a')!, { key: 'PageUp' });
    await advance(0);
    refuse = true;
    view.rerender({ tracks: change() });
    await advance(0);
    refuse = false;
    fake.release('performancePlan');
    await advance(200);
    // A song that comes in its place is loaded at its start (0 s).
    expect(fake.named('seek').filter(([at]) => at !== 0)).toEqual(seeks);
  });

  const gearSwitch = (name: string) => {
    if (!document.querySelector('.pf-set-pop')) fireEvent.click(document.querySelector('.pf-gear')!);
    fireEvent.click(screen.getByRole('switch', { name }));
  };

  it.each<[string, () => void, (number | null)[]]>([
    ['the loop switch off ends it', () => fireEvent.click(repeat()), [36, null]],
    ['practice mode off ends it', () => gearSwitch('Practice'), [36, null]],
    ['another setting leaves it looping', () => gearSwitch('Show track notes'), [20, 10]],
  ])('%s', async (_name, step, plan) => {
    const { view } = await section(15);
    fireEvent.click(repeat());
    await advance(200);
    view.clear();
    step();
    await advance(200);
    expect(lastPlan(view) ?? [20, 10]).toEqual(plan);
    expect(view.named('seek')).toEqual([]);
    // Nothing went wrong on the way: the caption is the block's.
    expect(caption()).toBe('to next block');
    if (!document.querySelector('.practice-timeline')) gearSwitch('Practice');
    expect(repeat().getAttribute('aria-pressed')).toBe(String(plan[0] === 20));
  });
});

describe('the screen\'s first frame', () => {
  // The screen draws its state once before it opens and takes the song up: every word the status
  // showed, that frame's first, as the page was changed.
  it.each([
    { where: 'in the program', desktop: true, words: ['paused', 'loading…', 'paused'] },
    { where: 'on a plain page', desktop: false, words: ['paused'] },
  ])('$where the status says $words from the first frame on, never that it is processing', async ({ desktop, words }) => {
    const changes: MutationRecord[] = [];
    const watch = new MutationObserver((records) => void changes.push(...records));
    watch.observe(document.body, { subtree: true, childList: true, characterData: true, characterDataOldValue: true });
    mount(baseProps([long()]), desktop);
    await advance(200);
    changes.push(...watch.takeRecords());
    watch.disconnect();
    const inStatus = (node: Node | null) => !!node?.parentElement?.closest('.pf-playback-status');
    const shown = changes.flatMap((r) => {
      if (r.type === 'characterData') return inStatus(r.target) ? [r.oldValue] : [];
      return [...r.removedNodes].filter((n) => n.nodeType === Node.TEXT_NODE && (r.target as Element).closest?.('.pf-playback-status')).map((n) => n.textContent);
    });
    expect([...shown, text('.pf-playback-status')]).toEqual(words);
  });

  it('on a plain page, where no engine ever reports a preset being prepared, the board\'s effect switches work at once', async () => {
    const sent: unknown[][] = [];
    const send = async () => {};
    const plain = { sendProgram: send, sendBlock: send, prepareBlock: async () => false, activatePreparedPreset: async () => false, sendControlChange: async (...args: unknown[]) => void sent.push(args) } as unknown as BoardDeps['plain'];
    mount(baseProps([song('a', { presetControlMode: 'pedalboard' })]), false, undefined, { plain });
    await advance(0);
    act(() => document.querySelector<HTMLButtonElement>('[data-slot="A"]')!.click());
    await advance(50);
    act(() => document.querySelector<HTMLButtonElement>('.pf-manual-effect')!.click());
    await advance(50);
    expect(sent).toHaveLength(1);
  });
});

describe('a speed change', () => {
  const speed = (name: string) => {
    if (!document.querySelector('.pf-speed-pop')) fireEvent.click(document.querySelector('.pf-speed-trigger')!);
    fireEvent.click(screen.getByRole('button', { name }));
  };
  const status = () => text('.pf-playback-status');

  it.each<{ case: string; desktop: boolean; metronome: 'on' | 'off'; song: Track; at: number; sent: unknown[][] }>([
    { case: 'on a plain page tells no engine anything', desktop: false, metronome: 'on', song: long(), at: 0, sent: [] },
    { case: 'with the click off sends the rate only', desktop: true, metronome: 'off', song: long(), at: 20, sent: [['setPlaybackRate', 0.75]] },
    {
      case: 'with the click on sends the grid of the block it stands in, from that block\'s start',
      desktop: true,
      metronome: 'on',
      song: long({ blocks: [block('a1', { bars: 9 }), block('a2', { bars: 9, bpm: 90, sig: [3, 8] })] }),
      at: 20,
      sent: [['setPlaybackRate', 0.75], ['metroSet', 180, 3, 18], ['metroEnabled', true]],
    },
    { case: 'of a song not laid out yet sends no grid', desktop: true, metronome: 'on', song: song('a', { blocks: [] }), at: 0, sent: [['setPlaybackRate', 0.75]] },
  ])('$case, and ends processing', async ({ desktop, metronome, song: played, at, sent }) => {
    localStorage.setItem('orvenda-performance-metro-v1', metronome);
    const fake = recordingEngine({ status: () => ({ position: at }) });
    const view = mount(baseProps([played]), desktop, fake);
    await advance(200);
    fake.clear();
    speed('75%');
    await advance(100);
    expect(view.calls.filter(([name]) => ['setPlaybackRate', 'metroSet', 'metroEnabled'].includes(name))).toEqual(sent);
    expect(status()).not.toBe('processing…');
  });

  it('an older change finishing while a newer one waits for the engine leaves processing on', async () => {
    localStorage.setItem('orvenda-performance-metro-v1', 'on');
    const fake = recordingEngine();
    mount(baseProps([song('a')]), true, fake);
    await advance(200);
    fake.hold('metroSet');
    speed('75%');
    await advance(0);
    fake.hold('setPlaybackRate');
    speed('110%');
    await advance(0);
    fake.release('metroSet');
    await advance(0);
    expect(status()).toBe('processing…');
    fake.release('setPlaybackRate');
    await advance(0);
    expect(status()).not.toBe('processing…');
  });

  it('pressed once the set emptied under the open speed popover changes nothing', async () => {
    const patches: unknown[][] = [];
    const view = mount(baseProps([song('a')], { onPatchTrack: (...args) => void patches.push(args) }), false);
    await advance(0);
    fireEvent.click(document.querySelector('.pf-speed-trigger')!);
    view.rerender({ tracks: [] });
    await advance(0);
    speed('75%');
    await advance(0);
    expect([patches, status()]).toEqual([[], 'paused']);
  });
});

describe('controller commands of the song', () => {
  it.each([
    { case: 'a song', tracks: [song('a', { presetControlMode: 'automatic' })], loops: ['a'], patches: [['a', { presetControlMode: 'midi-script', pedalboardStartBankId: 'pb1' }]] },
    { case: 'an empty set', tracks: [], loops: [], patches: [] },
  ])('in $case: the loop switch and the sound-control mode', async ({ tracks, loops, patches }) => {
    const toggled: string[] = [];
    const patched: unknown[][] = [];
    const view = mount(baseProps(tracks, { onToggleLoop: (id) => void toggled.push(id), onPatchTrack: (...args) => void patched.push(args) }), false);
    await advance(0);
    view.rerender({ controllerCommand: { id: 'c1', action: 'track-loop-toggle' } });
    view.rerender({ controllerCommand: { id: 'c2', action: 'performance-mode-toggle' } });
    await advance(0);
    expect([toggled, patched]).toEqual([loops, patches]);
  });
});

describe('a controller\'s song buttons', () => {
  const UNAVAILABLE = 'This button has no action in the current song. Select MIDI script mode and assign the button to a cue.';
  const pedal = cue('c1', { trigger: 'manual', pedalId: 'p1', manualBehavior: 'press' }, [{ kind: 'cc', controller: 64, value: 127 }]);
  const scripted = () => song('a', { presetControlMode: 'midi-script', midiCues: [pedal] });

  it.each([
    { case: 'a cue button in MIDI-script mode sends its cue', track: scripted, action: 'midi-cue:c1', trigger: 'press', sent: [[{ kind: 'cc', controller: 64, value: 127 }]], shown: 'to next track' },
    { case: 'a song button in MIDI-script mode sends the cue bound to it', track: scripted, action: 'song-pedal:p1', trigger: 'press', sent: [[{ kind: 'cc', controller: 64, value: 127 }]], shown: 'to next track' },
    { case: 'a song button of a song played by block says it has no action here', track: () => song('a', { midiCues: [pedal] }), action: 'song-pedal:p1', trigger: 'press', sent: [], shown: UNAVAILABLE },
    { case: 'the release of that button says nothing', track: () => song('a', { midiCues: [pedal] }), action: 'song-pedal:p1', trigger: 'release', sent: [], shown: 'to next track' },
  ])('$case', async ({ track, action, trigger, sent, shown }) => {
    const r = rig();
    const view = mount(baseProps([track()]), false, undefined, {}, r.automation);
    await advance(0);
    view.rerender({ controllerCommand: { id: 'c1', action, trigger } });
    await advance(50);
    expect([r.sent.map(({ messages }) => messages), caption()]).toEqual([sent, shown]);
  });
});

describe('a controller\'s click switch', () => {
  it('each press flips the stored setting, and the engine\'s click follows', async () => {
    const fake = recordingEngine();
    const view = mount(baseProps([song('a')]), true, fake);
    await advance(200);
    const press = async (id: string) => {
      fake.clear();
      view.rerender({ controllerCommand: { id, action: 'metronome-toggle' } });
      await advance(50);
      return [localStorage.getItem('orvenda-performance-metro-v1'), fake.named('metroEnabled').at(-1)];
    };
    expect(await press('m1')).toEqual(['off', [false]]);
    expect(await press('m2')).toEqual(['on', [true]]);
  });
});

describe('a controller\'s block step', () => {
  /** Two blocks of two bars at 120 bpm: the second from 4 s. */
  const twoBlocks = (id: string, extra: Partial<Track> = {}) => song(id, { blocks: [block(`${id}1`, { bars: 2 }), block(`${id}2`, { bars: 2 })], ...extra });
  const position = () => Number(document.querySelector('.pf-progress')!.getAttribute('aria-valuenow'));

  it.each([
    { case: 'while playing goes to the next block', desktop: false, tracks: () => [twoBlocks('a')], wait: 1000, shown: null, at: 4 },
    { case: 'in a count-in waits it out', desktop: true, tracks: () => [twoBlocks('a', { precount: true, precountClicks: 4 })], wait: 100, shown: 'count-in…', at: 0 },
    { case: 'in a break waits it out', desktop: false, tracks: () => [song('a', { breakAfterSec: 5 }), twoBlocks('b')], wait: 4100, shown: 'Break', at: 0 },
  ])('$case', async ({ desktop, tracks, wait, shown, at }) => {
    const fake = recordingEngine();
    const view = mount(baseProps(tracks()), desktop, fake);
    await advance(200);
    if (desktop) {
      // Auto-advance off: the view plays the song itself, and counts in.
      fireEvent.click(document.querySelector('.pf-gear')!);
      fireEvent.click(screen.getByRole('switch', { name: 'Auto-advance tracks' }));
      await advance(100);
    }
    fireEvent.click(playButton());
    await advance(wait);
    if (shown) expect(text(desktop ? '.viz-count' : '.pf-playback-status')).toBe(shown);
    fake.clear();
    view.rerender({ controllerCommand: { id: 'b1', action: 'block-next' } });
    await advance(0);
    expect(position()).toBeCloseTo(at, 1);
    expect(fake.named('seek').filter(([seconds]) => seconds === 4)).toEqual(desktop && at === 4 ? [[4]] : []);
  });
});

describe('the set handed to the engine\'s own player', () => {
  const bass = { id: 'st2', name: 'Bass', fileName: 'bass.wav', path: '/music/bass.wav', enabled: true, volume: 1 };
  it.each<[string, Partial<PerformViewProps>]>([
    ['a stem of the playing song switched off', { tracks: [song('a', { audioStems: [{ id: 'st1', name: 'Drums', fileName: 'drums.wav', path: '/music/drums.wav', enabled: false, volume: 1 }, bass] }), song('b')] }],
    ['the outputs changed', { audioOutputs: [{ id: 'output-2', name: 'Side', device: 'side', mode: 'stereo', channels: [0, 1] }] as PerformViewProps['audioOutputs'] }],
  ])('%s: the player is handed the set again, and no plan of the view\'s own', async (_name, change) => {
    const fake = recordingEngine();
    const view = mount(baseProps([song('a'), song('b')]), true, fake);
    await advance(200);
    expect(fake.named('setlist')).toHaveLength(1);
    fake.clear();
    view.rerender(change);
    await advance(200);
    expect([fake.named('performancePlan'), fake.named('setlist').length]).toEqual([[], 1]);
  });

  /** A pedalboard song starting on a bank of one companion preset, and a plain song after it. */
  function bankSongs() {
    const data = companionDoc();
    data.pedalboardBanks = [{ id: 'pbq', name: 'Rack bank', presetIds: ['pq', null, null, null] }];
    const tracks = [song('a', { presetControlMode: 'pedalboard', pedalboardStartBankId: 'pbq', blocks: [block('a1', { bars: 2, presetId: 'pq' })] }), song('b')];
    return { data, tracks };
  }
  const ready = { ready: true, audioReady: true, targets: [{ id: 'rack1', ready: true, midiPort: '' }] } as PerformViewProps['quorrelStatus'];
  const inert = { sendProgram: async () => {}, sendBlock: async () => {}, prepareBlock: async () => false, activatePreparedPreset: async () => false };

  it.each([
    { case: 'preloading on and the companion host in use: the first song carries its bank', preload: true, companion: true, banks: [true, false] },
    { case: 'preloading off: no song carries a bank', preload: false, companion: true, banks: [false, false] },
    { case: 'the companion host not in use: no song carries a bank', preload: true, companion: false, banks: [false, false] },
  ])('$case', async ({ preload, companion, banks }) => {
    const { data, tracks } = bankSongs();
    const fake = recordingEngine();
    const board = { claim: async () => true, songTransport: () => inert, plain: { ...inert, sendControlChange: async () => {} }, service: { loadBank: async () => ready, activateBankSlot: async () => ready, control: async () => ready } };
    mount(baseProps(tracks, { data, preloadPedalboardBanks: preload, quorrelEnabled: companion, quorrelStatus: ready }), true, fake, board as never);
    await advance(200);
    const [[songs]] = fake.named('setlist') as [[SetlistSongInput[]]];
    expect(songs.map((s) => s.presets.some((p) => p.bank !== undefined))).toEqual(banks);
    expect(caption()).toBe('to next track');
  });
});

describe('the view\'s own plan', () => {
  it('sent again for a stem switched in the workspace and refused by the engine shows why', async () => {
    let refuse = false;
    const fake = recordingEngine({ performancePlan: () => (refuse ? Promise.reject(new Error('plan refused')) : Promise.resolve(null)) });
    const view = mount(baseProps([song('a')]), true, fake);
    await advance(200);
    // Auto-advance off: the view, not the engine's player, holds the song.
    fireEvent.click(document.querySelector('.pf-gear')!);
    fireEvent.click(screen.getByRole('switch', { name: 'Auto-advance tracks' }));
    await advance(100);
    refuse = true;
    fake.clear();
    // Its files stay: the drums switched off, the bass as it was.
    const [drums, bass] = song('a').audioStems!;
    view.rerender({ tracks: [song('a', { audioStems: [{ ...drums, enabled: false }, bass] })] });
    await advance(100);
    expect([fake.named('performancePlan').length, caption()]).toEqual([1, 'plan refused']);
  });
});

describe('the live mixer', () => {
  it('a song of one stem: muting it sends the plan without it, then stores it', async () => {
    const only = [{ id: 'st1', name: 'Drums', fileName: 'drums.wav', path: '/music/drums.wav', enabled: true, volume: 1 }];
    const stored: unknown[][] = [];
    const fake = recordingEngine();
    mount(baseProps([song('a', { audioStems: only })], { onPatchStemState: (...args) => void stored.push(args) }), true, fake);
    await advance(200);
    fake.clear();
    fireEvent.click(document.querySelector('.pf-live-mixer')!);
    fireEvent.click(screen.getByRole('button', { name: 'Mute track: Drums' }));
    const plan = fake.named('performancePlan').at(-1)?.[0] as { blocks: { stems: { id: string; enabled: boolean }[] }[] } | undefined;
    expect([plan?.blocks[0].stems.map(({ id, enabled }) => ({ id, enabled })), stored]).toEqual([[{ id: 'st1', enabled: false }], [['a', 'st1', { enabled: false }]]]);
  });
});
