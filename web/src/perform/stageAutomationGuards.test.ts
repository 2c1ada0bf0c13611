// What the stage screen's presets and cues decide at their edges: before the
// screen opens and after it closes, without a track or blocks, when an arming
// is overtaken or fails, when the native setlist hands back, at the exact end
// of a practice section, which cues fire on which step and when a held cue is
// let go. Each case is what reaches the engine, the devices, the controllers
// or the status line.
import { describe, expect, it } from 'vitest';
import type { Track } from '../model/types';
import { block, documentFixture, track } from '../test/fixtures';
import { companionDoc, cue, flush, rig, twoPresets } from '../test/stageAutomationRig';

/** An engine that keeps its answer to the first preset timeline until `answer` is called, and takes the others at once. */
function firstAnswerHeld() {
  let answer!: (ok: boolean) => void;
  const held = new Promise<boolean>((resolve) => (answer = resolve));
  let calls = 0;
  return { schedule: () => (calls++ === 0 ? held : true), answer: (ok: boolean) => answer(ok) };
}

const presetBlocksAt = (r: ReturnType<typeof rig>) =>
  r.commands.filter(([name]) => name === 'audio_schedule_preset_timeline').map(([, args]) => (args.blocks as { atSec: number }[]).map((b) => b.atSec));

describe('the stage automation around its lifetime', () => {
  it('before it opens and after it closes, changes and a second close send nothing', async () => {
    const r = rig();
    r.automation.changed();
    r.automation.close();
    await r.automation.settled();
    expect(r.commands).toEqual([]);
    r.automation.open(r.host);
    await r.automation.armTrack();
    r.automation.close();
    await r.automation.settled();
    const sentOnClose = r.commands.length;
    r.automation.close();
    r.set({ muteInactive: true, playing: true, position: 20 });
    await r.automation.settled();
    expect(r.commands).toHaveLength(sentOnClose);
    // The empty context of the open screen, then the one of its close.
    expect(r.contexts).toEqual([[], []]);
    expect(r.transportCalls).toEqual([]);
  });

  it.each([
    { name: 'the native setlist runs: it keeps both timelines', view: { nativeSetlist: true }, track: twoPresets(), presets: [], midi: [] },
    { name: 'an armed track: both cleared', view: {}, track: twoPresets(), presets: [2, 0], midi: [0, 0] },
    { name: 'a MIDI-script track: the preset timeline is cleared too', view: {}, track: twoPresets({ presetControlMode: 'midi-script' }), presets: [0], midi: [0, 0] },
  ])('closing the screen ($name)', async ({ view, track: t, presets, midi }) => {
    const r = rig({ track: t, view });
    r.automation.open(r.host);
    await r.automation.armTrack();
    await r.automation.armMidiTimeline();
    r.automation.close();
    await r.automation.settled();
    expect(r.presetTimelines().map((p) => p.count)).toEqual(presets);
    expect(r.midiTimelines()).toEqual(midi);
  });
});

describe('a view without a track or without blocks', () => {
  it('no track: nothing armed, prepared or fired; the MIDI timeline is cleared and the controllers get no cues', async () => {
    const r = rig({ track: undefined, view: { track: undefined } });
    r.automation.open(r.host);
    r.set({ playing: true, position: 3 });
    await r.automation.settled();
    expect(r.presetTimelines()).toEqual([]);
    expect(r.midiTimelines()).toEqual([0]);
    expect(r.transportCalls).toEqual([]);
    expect(r.sent).toEqual([]);
    expect(r.contexts).toEqual([[]]);
  });

  it('a track without blocks arms an empty preset timeline and shows no error', async () => {
    const r = rig({ track: track('t1', { blocks: [] }) });
    r.automation.open(r.host);
    await r.automation.armTrack();
    await flush();
    expect(r.presetTimelines().map((p) => p.count)).toEqual([0]);
    expect(r.texts).toEqual([]);
  });

  it.each([
    { position: 0, expected: ['prepare midi 1'] },
    { position: 16, expected: ['prepare midi 12'] },
  ])('blocks that appear while the screen is open at $position s: the current block preset goes out', async ({ position, expected }) => {
    const r = rig({ track: track('t1', { blocks: [] }), view: { desktop: false, engineHeld: false, position } });
    r.automation.open(r.host);
    await r.automation.settled();
    expect(r.transportCalls).toEqual([]);
    r.set({ track: twoPresets() });
    await r.automation.settled();
    expect(r.transportCalls).toEqual(expected);
  });
});

describe('the engine preset timeline at its edges', () => {
  it('an arming overtaken before it runs sends nothing; each change clears before the arming that counts', async () => {
    const engine = firstAnswerHeld();
    const r = rig({ schedule: engine.schedule });
    r.automation.open(r.host);
    await flush();
    // The first arming waits for the engine; two changes queue behind it.
    r.set({ muteInactive: true });
    r.set({ muteInactive: false });
    engine.answer(true);
    await r.automation.settled();
    expect(r.presetTimelines().map((p) => p.count)).toEqual([2, 0, 0, 2]);
    expect(r.texts).toEqual([]);
  });

  it('after a failed arming, the next change clears the engine timeline before arming again', async () => {
    let calls = 0;
    const r = rig({ schedule: () => calls++ > 0 });
    r.automation.open(r.host);
    await r.automation.armTrack().catch(() => undefined);
    await r.automation.settled();
    expect(r.texts).toEqual([{ text: 'MIDI: engine refused' }]);
    r.set({ muteInactive: true });
    await r.automation.settled();
    expect(r.presetTimelines().map((p) => p.count)).toEqual([2, 0, 2]);
  });

  it('a failure answered after the inputs changed shows nothing and leaves the new arming in place', async () => {
    const engine = firstAnswerHeld();
    const r = rig({ schedule: engine.schedule });
    r.automation.open(r.host);
    await flush();
    r.set({ muteInactive: true });
    engine.answer(false);
    await r.automation.settled();
    await flush();
    expect(r.texts).toEqual([]);
    // The interface's sender stays quiet: the engine holds the new timeline.
    expect(r.transportCalls).toEqual([]);
  });

  it('when the native setlist hands the track back, the screen arms it without clearing a timeline it did not arm', async () => {
    const r = rig({ view: { nativeSetlist: true } });
    r.automation.open(r.host);
    await r.automation.settled();
    r.set({ nativeSetlist: false });
    await r.automation.armTrack();
    expect(r.presetTimelines().map((p) => p.count)).toEqual([2]);
  });

  it.each([
    { name: 'no section', section: null, atSec: [0, 16] },
    { name: 'a section ending inside the first block', section: { start: 0, end: 10 }, atSec: [0] },
    { name: 'a section ending exactly where the second block starts', section: { start: 0, end: 16 }, atSec: [0] },
    { name: 'a section ending just after it', section: { start: 0, end: 16.5 }, atSec: [0, 16] },
  ])('the blocks handed to the engine with $name', async ({ section, atSec }) => {
    const r = rig({ view: { section } });
    r.automation.open(r.host);
    await r.automation.armTrack();
    expect(presetBlocksAt(r)).toEqual([atSec]);
  });
});

describe('the engine preset timeline: what the arming reads when it runs', () => {
  it('the position when the arming runs, not when it was queued, decides the replay', async () => {
    const engine = firstAnswerHeld();
    const r = rig({ view: { engineHeld: false }, schedule: engine.schedule });
    r.automation.open(r.host);
    await r.automation.settled();
    // Block 1's preset is active through the interface; the engine takes the track.
    r.set({ engineHeld: true });
    await flush();
    r.set({ track: twoPresets({ id: 't2' }) });
    r.set({ position: 20 });
    engine.answer(true);
    await r.automation.settled();
    expect(r.presetTimelines()).toEqual([
      { count: 2, replay: false },
      { count: 0, replay: false },
      { count: 2, replay: true },
    ]);
  });

  it('just before the second block, inside the reach of its start, the block the interface just activated is not replayed', async () => {
    const doc = documentFixture();
    doc.presets.push({ id: 'p3', name: 'Keys', program: 3, group: 'g3' });
    const t = track('t1', { blocks: [block('b1', { presetId: 'p1' }), block('b2', { presetId: 'p3' })] });
    const r = rig({ doc, track: t, view: { engineHeld: false, position: 15.9995 } });
    r.automation.open(r.host);
    await r.automation.settled();
    r.set({ engineHeld: true });
    await r.automation.armTrack();
    expect(r.presetTimelines()).toEqual([{ count: 2, replay: false }]);
  });
});

describe('the interface block presets at their edges', () => {
  it.each([
    { name: 'a track the engine preset timeline holds', track: twoPresets(), view: {} },
    { name: 'a MIDI-script track', track: twoPresets({ presetControlMode: 'midi-script' }), view: { desktop: false, engineHeld: false } },
    { name: 'a pedalboard track', track: twoPresets({ presetControlMode: 'pedalboard' }), view: { desktop: false, engineHeld: false } },
    { name: 'a running native setlist', track: twoPresets(), view: { nativeSetlist: true } },
  ])('the interface sender stays quiet for $name, through a block change', async ({ track: t, view }) => {
    const r = rig({ track: t, view });
    r.automation.open(r.host);
    await r.automation.armTrack();
    r.set({ playing: true, position: 15 });
    r.set({ position: 17 });
    await r.automation.settled();
    expect(r.transportCalls).toEqual([]);
  });

  it('an armed track that loads again: the interface sender takes the current block over', async () => {
    const r = rig();
    r.automation.open(r.host);
    await r.automation.armTrack();
    r.set({ loading: true });
    await r.automation.settled();
    expect(r.presetTimelines().map((p) => p.count)).toEqual([2, 0]);
    expect(r.transportCalls).toEqual(['prepare midi 1']);
  });

  const leadTrack = (extra: Partial<Track> = {}) =>
    track('t1', { blocks: [block('b1', { presetId: 'p1', presetLeadSec: 2 }), block('b2', { presetId: 'p2', presetLeadSec: 2 })], ...extra });

  it.each([
    { name: 'paused within the next block lead', track: leadTrack(), view: { position: 14.5 }, expected: ['prepare midi 1'] },
    { name: 'counting in within it', track: leadTrack(), view: { playing: true, countingIn: true, position: 14.5 }, expected: ['prepare midi 1'] },
    { name: 'playing within it', track: leadTrack(), view: { playing: true, position: 14.5 }, expected: ['prepare midi 1', 'prepare midi 12'] },
    { name: 'playing the last block of a track that does not loop', track: leadTrack(), view: { playing: true, position: 31 }, expected: ['prepare midi 12'] },
    { name: 'playing the last block of a looping track', track: leadTrack({ loop: true }), view: { playing: true, position: 31 }, expected: ['prepare midi 12', 'prepare midi 1'] },
    { name: 'a looping track inside a section, which loops itself', track: leadTrack({ loop: true }), view: { playing: true, position: 31, section: { start: 16, end: 32 } }, expected: ['prepare midi 12'] },
    { name: 'a section ending where the next block starts', track: leadTrack(), view: { playing: true, position: 14.5, section: { start: 0, end: 16 } }, expected: ['prepare midi 1'] },
    {
      name: 'a section ending where a third block starts',
      track: track('t1', { blocks: [block('b1', { presetId: 'p1' }), block('b2', { presetId: 'p2', presetLeadSec: 2 }), block('b3', { presetId: 'p1' })] }),
      view: { playing: true, position: 14.5, section: { start: 0, end: 32 } },
      expected: ['prepare midi 1', 'prepare midi 12'],
    },
    { name: 'just past the end of such a section: its first block comes back', track: leadTrack(), view: { playing: true, position: 16.5, section: { start: 0, end: 16 } }, expected: ['prepare midi 12', 'prepare midi 1'] },
  ])('the block prepared ahead: $name', async ({ track: t, view, expected }) => {
    const r = rig({ track: t, view: { desktop: false, engineHeld: false, ...view } });
    r.automation.open(r.host);
    await r.automation.settled();
    await flush();
    expect(r.transportCalls).toEqual(expected);
  });
});

describe('the interface block presets on a companion route', () => {
  const rackDoc = () => {
    const doc = companionDoc();
    doc.presets.push({ id: 'pq2', name: 'Rack clean', program: 6, group: 'gq' });
    return doc;
  };
  const rackTrack = () => track('t1', { blocks: [block('b1', { presetId: 'pq' }), block('b2', { presetId: 'pq2', presetLeadSec: 2 })] });
  const rackView = { desktop: false, engineHeld: false, targets: [{ id: 'rack1', ready: true, midiPort: '' }], companionEnabled: true };

  it('a tick while the block preset is being activated does not overtake it', async () => {
    const r = rig({ doc: rackDoc(), track: rackTrack(), view: { ...rackView, playing: true, position: 14.5 } });
    r.automation.open(r.host);
    r.set({ position: 14.55 });
    r.set({ position: 14.6 });
    await r.automation.settled();
    await flush();
    expect(r.transportCalls).toEqual(['prepare quorrel 5', 'activate quorrel', 'prepare quorrel 6']);
  });

  it('a break prepares the first block and activates it only when the break ends', async () => {
    const r = rig({ doc: rackDoc(), track: rackTrack(), view: { ...rackView, inBreak: true } });
    r.automation.open(r.host);
    await r.automation.settled();
    expect(r.transportCalls).toEqual(['prepare quorrel 5']);
    r.set({ inBreak: false, playing: true });
    await r.automation.settled();
    await flush();
    expect(r.transportCalls).toEqual(['prepare quorrel 5', 'activate quorrel']);
  });
});

describe('errors on the way to the engine and the devices', () => {
  it.each([
    {
      name: 'the engine refuses to clear the preset timeline',
      options: { schedule: (blocks: unknown[]) => blocks.length > 0 },
      act: (r: ReturnType<typeof rig>) => r.set({ loading: true }),
      text: 'MIDI: engine refused',
    },
    {
      name: 'the engine refuses the MIDI timeline',
      options: { midiSchedule: async () => { throw new Error('no port'); } },
      act: () => undefined,
      text: 'MIDI: Error: no port',
    },
    {
      name: 'a device refuses the block preset',
      options: { view: { desktop: false, engineHeld: false }, transportGate: async () => { throw new Error('port gone'); } },
      act: () => undefined,
      text: 'MIDI: port gone',
    },
  ])('$name: the status line says so', async ({ options, act, text }) => {
    const r = rig(options);
    r.automation.open(r.host);
    await r.automation.armTrack().catch(() => undefined);
    await r.automation.settled();
    act(r);
    await r.automation.settled();
    await flush();
    expect(r.texts).toContainEqual({ text });
  });

  it('the error of a MIDI timeline overtaken by the next one is not shown', async () => {
    let refuse!: () => void;
    const held = new Promise<void>((_, reject) => (refuse = () => reject(new Error('stale'))));
    let calls = 0;
    const r = rig({ track: twoPresets({ presetControlMode: 'midi-script', midiCues: [cue('a', { atSec: 1 })] }), midiSchedule: () => (calls++ === 0 ? held : Promise.resolve()) });
    r.automation.open(r.host);
    await flush();
    r.set({ prepRevision: 2 });
    refuse();
    await r.automation.settled();
    expect(r.texts).toEqual([]);
    expect(r.midiTimelines()).toEqual([1, 1]);
  });
});

describe('the engine MIDI timeline at its edges', () => {
  const cues = [cue('a', { atSec: 1 }), cue('p', { trigger: 'play' })];

  it.each([
    { name: 'a MIDI-script track the engine holds: its cues', mode: 'midi-script' as const, view: {}, count: 2 },
    { name: 'an automatic track with cues: cleared', mode: 'automatic' as const, view: {}, count: 0 },
    { name: 'a MIDI-script track the engine does not hold: cleared', mode: 'midi-script' as const, view: { engineHeld: false }, count: 0 },
    { name: 'a MIDI-script track outside the desktop: cleared', mode: 'midi-script' as const, view: { desktop: false }, count: 0 },
  ])('$name', async ({ mode, view, count }) => {
    const r = rig({ track: twoPresets({ presetControlMode: mode, midiCues: cues }), view });
    r.automation.open(r.host);
    await r.automation.armMidiTimeline();
    expect(r.midiTimelines()).toEqual([count]);
  });

  it('an active section leaves out the timeline cues from its end on, and keeps the others', async () => {
    const t = twoPresets({
      presetControlMode: 'midi-script',
      midiCues: [cue('a', { atSec: 2 }), cue('end', { atSec: 10 }), cue('after', { atSec: 12 }), cue('p', { trigger: 'play' })],
    });
    const r = rig({ track: t, view: { section: { start: 0, end: 10 } } });
    r.automation.open(r.host);
    await r.automation.armMidiTimeline();
    const scheduled = r.commands.filter(([name]) => name === 'audio_schedule_midi_timeline').map(([, args]) => (args.cues as { atSec: number; onPlay: boolean }[]).map((c) => [c.atSec, c.onPlay]));
    expect(scheduled).toEqual([
      [
        [2, false],
        [0, true],
      ],
    ]);
  });

  it.each([
    { name: 'the engine cannot take the timeline (no bridge)', desktopBridge: false, hold: false },
    { name: 'the timeline is being armed again', desktopBridge: true, hold: true },
  ])('the screen fires the due cues itself while $name', async ({ desktopBridge, hold }) => {
    const t = twoPresets({ presetControlMode: 'midi-script', midiCues: [cue('a', { atSec: 1 }), cue('b', { atSec: 3 })] });
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    let calls = 0;
    const r = rig({ track: t, midiSchedule: () => (hold && calls++ > 0 ? held : Promise.resolve()) });
    if (!desktopBridge) (r.automation as unknown as { deps: { senders: { desktop: boolean } } }).deps.senders.desktop = false;
    r.automation.open(r.host);
    await r.automation.armMidiTimeline();
    r.set({ playing: true, position: 0.5 });
    if (hold) r.set({ prepRevision: 2 });
    await flush();
    r.set({ position: 1.2 });
    await flush();
    expect(r.sent).toHaveLength(1);
    release();
    await r.automation.settled();
    r.set({ position: 3.5 });
    await r.automation.settled();
    // Armed again, the engine fires b; without a bridge the screen does.
    expect(r.sent).toHaveLength(hold ? 1 : 2);
  });

  it('a stale answer does not arm the timeline the screen is waiting on', async () => {
    const t = twoPresets({ presetControlMode: 'midi-script', midiCues: [cue('a', { atSec: 1 })] });
    const gates: (() => void)[] = [];
    const r = rig({ track: t, midiSchedule: () => new Promise<void>((resolve) => gates.push(resolve)) });
    r.automation.open(r.host);
    await flush();
    r.set({ prepRevision: 2 });
    r.set({ playing: true, position: 0.5 });
    gates[0]();
    await flush();
    r.set({ position: 1.2 });
    await flush();
    // The second arming has not answered: the screen sends the cue.
    expect(r.sent).toHaveLength(1);
    gates[1]?.();
    await r.automation.settled();
  });
});

describe('MIDI cues at their edges', () => {
  const cc = (value: number) => [{ kind: 'cc' as const, controller: 1, value }];
  const scriptCues = () => [cue('l', { trigger: 'load' }, cc(10)), cue('p', { trigger: 'play' }, cc(20)), cue('a', { atSec: 2 }, cc(30)), cue('b', { atSec: 6 }, cc(31))];
  const scripted = (extra: Partial<Track> = {}) => twoPresets({ presetControlMode: 'midi-script', midiCues: scriptCues(), ...extra });
  const values = (r: ReturnType<typeof rig>) => r.sent.map((s) => (s.messages[0].kind === 'cc' ? s.messages[0].value : -1));
  const context = (r: ReturnType<typeof rig>) => ({ data: r.view.data, track: r.view.track as Track, engineHeld: r.view.engineHeld });

  it.each([
    { name: 'a load in MIDI script mode: its load cues', track: scripted(), view: {}, act: 'load', expected: [10] },
    { name: 'a load in automatic mode: nothing', track: scripted({ presetControlMode: 'automatic' }), view: {}, act: 'load', expected: [] },
    { name: 'a start outside the desktop: its play cues', track: scripted(), view: { desktop: false, engineHeld: false }, act: 'play', expected: [20] },
    { name: 'a start in the desktop on a track the engine does not hold: its play cues', track: scripted(), view: { engineHeld: false }, act: 'play', expected: [20] },
    { name: 'a start on a track the engine holds: the engine fires them', track: scripted(), view: {}, act: 'play', expected: [] },
    { name: 'a load, a start and a press after the screen closed: nothing', track: scripted(), view: {}, act: 'closed', expected: [] },
  ])('$name', async ({ track: t, view, act, expected }) => {
    const r = rig({ track: t, view });
    r.automation.open(r.host);
    await r.automation.settled();
    if (act === 'closed') {
      r.automation.close();
      r.automation.trackLoaded(context(r), 0);
      r.automation.playStarted(context(r));
      r.automation.manualCue('song-pedal:ped1');
    }
    if (act === 'load') r.automation.trackLoaded(context(r), 0);
    if (act === 'play') r.automation.playStarted(context(r));
    await r.automation.settled();
    expect(values(r)).toEqual(expected);
    expect(r.texts).toEqual([]);
  });

  it.each([
    { name: 'paused', view: { playing: false }, expected: [] },
    { name: 'counting in', view: { playing: true, countingIn: true }, expected: [] },
    { name: 'in a break', view: { playing: true, inBreak: true }, expected: [] },
    { name: 'in automatic mode', view: { playing: true, track: scripted({ presetControlMode: 'automatic' }) }, expected: [] },
    { name: 'playing', view: { playing: true }, expected: [30] },
  ])('a tick past a timeline cue fires it only while playing in MIDI script mode: $name', async ({ view, expected }) => {
    const r = rig({ track: scripted(), view: { desktop: false, engineHeld: false } });
    r.automation.open(r.host);
    r.set({ ...view, position: 3 });
    await r.automation.settled();
    expect(values(r)).toEqual(expected);
  });

  it('a track switched to MIDI script while playing sends the cues it has passed, once', async () => {
    const r = rig({ track: scripted({ presetControlMode: 'automatic' }), view: { desktop: false, engineHeld: false, playing: true } });
    r.automation.open(r.host);
    r.set({ position: 3 });
    r.set({ position: 7 });
    r.set({ track: scripted() });
    r.set({ position: 7.05 });
    await r.automation.settled();
    expect(values(r)).toEqual([30, 31]);
  });

  it('a load at a cue time fires that cue on the first tick; a seek to a millisecond before a cue sends it once', async () => {
    const t = twoPresets({ presetControlMode: 'midi-script', midiCues: [cue('a', { atSec: 2 }, cc(30)), cue('c', { atSec: 4 + 0.001 }, cc(40))] });
    const r = rig({ track: t, view: { desktop: false, engineHeld: false } });
    r.automation.open(r.host);
    r.automation.trackLoaded(context(r), 2);
    r.set({ playing: true, position: 2 });
    await r.automation.settled();
    expect(values(r)).toEqual([30]);
    r.automation.positionMoved(context(r), 4);
    r.set({ position: 4 });
    r.set({ position: 4.001 });
    r.set({ position: 4.05 });
    await r.automation.settled();
    // The state at 4 s (a, then c within its millisecond), and no tick sends c again.
    expect(values(r)).toEqual([30, 30, 40]);
  });

  it('cues marked as fired up to a time stay quiet on the ticks after it', async () => {
    const r = rig({ track: scripted(), view: { desktop: false, engineHeld: false } });
    r.automation.open(r.host);
    r.automation.markFired(context(r), 6.5);
    r.set({ playing: true, position: 6.5 });
    r.set({ position: 7 });
    await r.automation.settled();
    expect(values(r)).toEqual([]);
  });

  it('a loop wrap sends the cues across the wrap and the next pass fires each again', async () => {
    const t = twoPresets({ presetControlMode: 'midi-script', midiCues: [cue('a', { atSec: 2 }, cc(30)), cue('b', { atSec: 6, behavior: 'pulse' }, cc(31))] });
    const r = rig({ track: t, view: { desktop: false, engineHeld: false, playing: true } });
    r.automation.open(r.host);
    r.set({ position: 3 });
    r.set({ position: 7 });
    r.automation.loopWrapped(context(r), 1, 2.5);
    r.set({ position: 2.5 });
    r.set({ position: 6.1 });
    await r.automation.settled();
    expect(values(r)).toEqual([30, 31, 30, 31]);
  });

  const hold = () => twoPresets({ presetControlMode: 'midi-script', midiCues: [cue('sus', { trigger: 'manual', messages: cc(127), releaseMessages: cc(0) })] });

  it.each([
    { name: 'a tick while playing keeps it held', view: { playing: true }, then: { position: 1 }, expected: [127] },
    { name: 'a tick while paused keeps it held', view: {}, then: { position: 1 }, expected: [127] },
    { name: 'a track change releases it', view: { playing: true }, then: { track: twoPresets({ id: 't2', presetControlMode: 'midi-script', midiCues: [] }) }, expected: [127, 0] },
    { name: 'another controller connection releases it', view: { playing: true }, then: { controllerConnectionKey: 'pedal-2' }, expected: [127, 0] },
  ])('a held manual cue: $name', async ({ view, then, expected }) => {
    const r = rig({ track: hold(), view });
    r.automation.open(r.host);
    r.automation.manualCue('midi-cue:sus');
    r.set(then);
    await r.automation.settled();
    expect(values(r)).toEqual(expected);
  });

  it.each([
    { name: 'an automatic track with manual cues: none', track: twoPresets({ midiCues: [cue('m', { trigger: 'manual' })] }), expected: [] },
    { name: 'a MIDI-script track: its manual cues only', track: twoPresets({ presetControlMode: 'midi-script', midiCues: [cue('m', { trigger: 'manual' }), cue('a', { atSec: 1 }), cue('p', { trigger: 'play' })] }), expected: ['m'] },
  ])('the cues a controller may fire: $name', ({ track: t, expected }) => {
    const r = rig({ track: t });
    r.automation.open(r.host);
    expect(r.contexts).toEqual([expected]);
  });
});

describe('errors of the interface sender and the cue sends', () => {
  const rackDoc = () => {
    const doc = companionDoc();
    doc.presets.push({ id: 'pq2', name: 'Rack clean', program: 6, group: 'gq' });
    return doc;
  };
  const rackView = { desktop: false, engineHeld: false, targets: [{ id: 'rack1', ready: true, midiPort: '' }], companionEnabled: true };

  it.each([
    {
      name: 'the companion host refuses to activate the block preset',
      options: { doc: rackDoc(), track: track('t1', { blocks: [block('b1', { presetId: 'pq' })] }), view: rackView, transportGate: async (call: string) => { if (call.startsWith('activate')) throw new Error('rack busy'); } },
      act: () => undefined,
      text: 'MIDI: rack busy',
    },
    {
      name: 'a device refuses the block prepared ahead once the current one is active',
      options: {
        track: track('t1', { blocks: [block('b1', { presetId: 'p1' }), block('b2', { presetId: 'p2', presetLeadSec: 2 })] }),
        view: { desktop: false, engineHeld: false, playing: true, position: 14.5 },
        transportGate: async (call: string) => { if (call === 'prepare midi 12') throw new Error('port gone'); },
      },
      act: () => undefined,
      text: 'MIDI: port gone',
    },
    {
      name: 'a device refuses the block preset prepared during a break',
      options: { view: { desktop: false, engineHeld: false, inBreak: true }, transportGate: async () => { throw new Error('port gone'); } },
      act: () => undefined,
      text: 'MIDI: port gone',
    },
    {
      name: 'a cue send fails',
      options: { track: twoPresets({ presetControlMode: 'midi-script', midiCues: [cue('l', { trigger: 'load' })] }), view: { desktop: false, engineHeld: false }, sendCueGate: async () => { throw new Error('port closed'); } },
      act: (r: ReturnType<typeof rig>) => r.automation.trackLoaded({ data: r.view.data, track: r.view.track as Track, engineHeld: false }, 0),
      text: 'MIDI: port closed',
    },
  ])('$name: the status line says so', async ({ options, act, text }) => {
    const r = rig(options);
    r.automation.open(r.host);
    act(r);
    await r.automation.settled();
    await flush();
    expect(r.texts).toEqual([{ text }]);
  });
});

describe('a seek while a block preset is being activated', () => {
  it('the block it had looked ahead to before the seek is not prepared after it', async () => {
    const t = track('t1', { blocks: [block('b1', { presetId: 'p1', presetLeadSec: 2 }), block('b2', { presetId: 'p2', presetLeadSec: 2 })] });
    const r = rig({ track: t, view: { desktop: false, engineHeld: false, playing: true, position: 14.5 } });
    r.automation.open(r.host);
    // Back to the top before the device has answered block 1.
    r.set({ position: 0.5 });
    await r.automation.settled();
    await flush();
    expect(r.transportCalls).toEqual(['prepare midi 1']);
    r.set({ position: 14.5 });
    await r.automation.settled();
    await flush();
    expect(r.transportCalls).toEqual(['prepare midi 1', 'prepare midi 12']);
  });
});

describe('a block change while the block preset before it is being activated', () => {
  it('the overtaken activation prepares nothing ahead, and the new block is activated', async () => {
    const doc = companionDoc();
    doc.presets.push({ id: 'pq2', name: 'Rack clean', program: 6, group: 'gq' }, { id: 'pq3', name: 'Rack solo', program: 7, group: 'gq' });
    // Block 2 lasts 4 s; block 3's lead of 10 s begins before block 2 does.
    const t = track('t1', { blocks: [block('b1', { presetId: 'pq' }), block('b2', { presetId: 'pq2', bars: 2 }), block('b3', { presetId: 'pq3', presetLeadSec: 10 })] });
    const r = rig({ doc, track: t, view: { desktop: false, engineHeld: false, targets: [{ id: 'rack1', ready: true, midiPort: '' }], companionEnabled: true, playing: true, position: 15 } });
    r.automation.open(r.host);
    r.set({ position: 16.01 });
    await r.automation.settled();
    await flush();
    expect(r.transportCalls).toEqual(['prepare quorrel 6', 'activate quorrel', 'prepare quorrel 7']);
  });
});
