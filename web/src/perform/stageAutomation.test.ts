// The stage screen's presets and cues against recording senders: when the
// engine's timelines are armed, replayed and cleared, when the interface's
// own sender takes over, and which cues go out on loads, seeks, ticks and
// controller presses.
import { describe, expect, it } from 'vitest';
import type { MidiCue, RepertoireDocument } from '../model/types';
import { block, documentFixture, track } from '../test/fixtures';
import { companionDoc, cue, flush, rig, twoPresets } from '../test/stageAutomationRig';
import { PRESET_TIMELINE_UNAVAILABLE, dueTimelineCues } from './stageAutomation';

describe('the engine preset timeline', () => {
  it.each([
    { name: 'a fresh arming at the first block, its preset already active: not replayed', position: 0, activeFirst: true, replay: false },
    { name: 'a fresh arming at the first block, nothing active: replayed', position: 0, activeFirst: false, replay: true },
    { name: 'starting at the second block: the engine applies the current preset', position: 16, activeFirst: true, replay: true },
  ])('$name', async ({ position, activeFirst, replay }) => {
    const r = rig({ view: { position, engineHeld: false } });
    r.automation.open(r.host);
    await flush();
    if (!activeFirst) r.automation.resetSender();
    r.set({ engineHeld: true });
    await r.automation.armTrack();
    expect(r.presetTimelines()).toEqual([{ count: 2, replay }]);
  });

  it('re-arming the same track replays; a change first clears the old timeline on the same chain', async () => {
    // As on a load: the interface activates block 1 before the engine holds the track.
    const r = rig({ view: { engineHeld: false } });
    r.automation.open(r.host);
    await flush();
    r.set({ engineHeld: true });
    await r.automation.armTrack();
    r.set({ muteInactive: true });
    await r.automation.armTrack();
    expect(r.presetTimelines()).toEqual([
      { count: 2, replay: false },
      { count: 0, replay: false },
      { count: 2, replay: true },
    ]);
    r.automation.close();
    await r.automation.settled();
    expect(r.presetTimelines().at(-1)).toEqual({ count: 0, replay: false });
  });

  it('a new but equal list of companion targets on every tick re-arms nothing', async () => {
    const r = rig({ view: { targets: [] } });
    r.automation.open(r.host);
    await r.automation.armTrack();
    for (let i = 0; i < 5; i += 1) r.set({ targets: [], playing: true, position: i * 0.05 });
    await r.automation.settled();
    expect(r.presetTimelines()).toEqual([{ count: 2, replay: true }]);
  });

  it('the blocks from an active section end on are left out', async () => {
    const r = rig({ view: { section: { start: 0, end: 10 } } });
    r.automation.open(r.host);
    await r.automation.armTrack();
    expect(r.presetTimelines()).toEqual([{ count: 1, replay: true }]);
  });

  it('a companion route while the host has no audio: nothing armed, the interface sender switches, and the load goes on', async () => {
    const doc = companionDoc();
    const t = track('t1', { blocks: [block('b1', { presetId: 'pq' }), block('b2', { presetId: 'p1' })] });
    const r = rig({ doc, track: t, view: { targets: [{ id: 'rack1', ready: true, midiPort: '' }], companionEnabled: true, audioReady: false } });
    r.automation.open(r.host);
    await r.automation.armTrack();
    await r.automation.settled();
    expect(r.presetTimelines()).toEqual([]);
    expect(r.transportCalls).toEqual(['prepare quorrel 5', 'activate quorrel']);
  });

  it.each([
    { name: 'an engine that answers with an error', schedule: () => false },
    { name: 'outside the bridge (no answer)', schedule: null },
  ])('a failed arming ($name) shows the text, falls back to the interface sender and still releases the load', async ({ schedule }) => {
    const r = rig(schedule ? { schedule } : {});
    if (!schedule) (r.automation as unknown as { deps: { senders: { desktop: boolean } } }).deps.senders.desktop = false;
    r.automation.open(r.host);
    await r.automation.armTrack();
    await flush();
    await r.automation.settled();
    const expected = schedule ? 'MIDI: engine refused' : `MIDI: ${PRESET_TIMELINE_UNAVAILABLE}`;
    expect(r.texts).toContainEqual({ text: expected });
    // Block 1's preset goes out through the interface's own sender after the failure.
    expect(r.transportCalls.filter((c) => c.startsWith('prepare'))).toEqual(['prepare midi 1']);
  });

  it('no arming while the native setlist may take over or runs, nor for a track in MIDI-script or manual mode', async () => {
    for (const view of [{ nativeMayTakeOver: true }, { nativeSetlist: true }, { loading: true }]) {
      const r = rig({ view });
      r.automation.open(r.host);
      await r.automation.armTrack();
      expect(r.presetTimelines()).toEqual([]);
    }
    for (const presetControlMode of ['midi-script', 'pedalboard'] as const) {
      const r = rig({ track: twoPresets({ presetControlMode }) });
      r.automation.open(r.host);
      await r.automation.armTrack();
      expect(r.presetTimelines()).toEqual([]);
    }
  });
});

describe('the interface block presets', () => {
  it('prepares the next block at its lead time while playing and activates it at its start', async () => {
    const t = track('t1', { blocks: [block('b1', { presetId: 'p1' }), block('b2', { presetId: 'p2', presetLeadSec: 2 })] });
    const r = rig({ track: t, view: { desktop: false, engineHeld: false } });
    r.automation.open(r.host);
    await r.automation.settled();
    expect(r.transportCalls).toEqual(['prepare midi 1']);
    r.set({ playing: true, position: 13.9 });
    await r.automation.settled();
    expect(r.transportCalls).toEqual(['prepare midi 1']);
    r.set({ position: 14.0 });
    await r.automation.settled();
    expect(r.transportCalls).toEqual(['prepare midi 1', 'prepare midi 12']);
    r.set({ position: 16.0 });
    await r.automation.settled();
    // The MIDI program went out with the preparation; the block start only mutes the others.
    expect(r.transportCalls).toEqual(['prepare midi 1', 'prepare midi 12']);
  });
});

describe('MIDI cues', () => {
  const destinationOff = (doc: RepertoireDocument) => ({ ...doc, presetDestinations: doc.presetDestinations.map((d) => ({ ...d, enabled: false })) });

  const scripted = (cues: MidiCue[]) => track('t1', { presetControlMode: 'midi-script', blocks: [block('b1'), block('b2')], midiCues: cues });

  it('a seek back restores the state and no timeline cue fires twice for the same pass', async () => {
    const cues = [cue('a', { atSec: 2, messages: [{ kind: 'cc', controller: 1, value: 2 }] }), cue('b', { atSec: 5, behavior: 'pulse', messages: [{ kind: 'cc', controller: 9, value: 5 }] })];
    const t = scripted(cues);
    const r = rig({ track: t, view: { desktop: false, engineHeld: false } });
    r.automation.open(r.host);
    r.automation.trackLoaded({ data: r.view.data, track: t, engineHeld: false }, 0);
    r.set({ playing: true, position: 2.0 });
    r.set({ position: 3 });
    r.set({ position: 5.0005 });
    await r.automation.settled();
    expect(r.sent.map((s) => s.messages[0])).toEqual([cues[0].messages[0], cues[1].messages[0]]);
    r.automation.positionMoved({ data: r.view.data, track: t, engineHeld: false }, 4);
    r.set({ position: 4 });
    r.set({ position: 4.5 });
    r.set({ position: 5 });
    await r.automation.settled();
    // The state at 4 s (cue a; b is a pulse) once, then b again on its next pass.
    expect(r.sent.slice(2).map((s) => s.messages[0])).toEqual([cues[0].messages[0], cues[1].messages[0]]);
  });

  it('nothing fires on ticks while the engine runs the cue timeline for the track it holds', async () => {
    const t = scripted([cue('a', { atSec: 1 }), cue('p', { trigger: 'play' })]);
    const r = rig({ track: t });
    r.automation.open(r.host);
    await r.automation.armMidiTimeline();
    expect(r.midiTimelines()).toEqual([2]);
    r.automation.playStarted({ data: r.view.data, track: t, engineHeld: true });
    r.set({ playing: true, position: 3 });
    await r.automation.settled();
    expect(r.sent).toEqual([]);
    r.automation.close();
    await r.automation.settled();
    expect(r.midiTimelines()).toEqual([2, 0]);
  });

  it.each([
    {
      name: 'a hold cue pressed twice sends once; its release sends the release messages',
      behavior: 'hold' as const,
      presses: [undefined, undefined, 'release'],
      expected: [[{ kind: 'cc', controller: 64, value: 127 }], [{ kind: 'cc', controller: 64, value: 0 }]],
    },
    {
      name: 'a toggle cue alternates on presses and ignores releases',
      behavior: 'toggle' as const,
      presses: [undefined, 'release', undefined],
      expected: [[{ kind: 'cc', controller: 64, value: 127 }], [{ kind: 'cc', controller: 64, value: 0 }]],
    },
    {
      name: 'a press cue sends on every press',
      behavior: 'press' as const,
      presses: [undefined, undefined],
      expected: [[{ kind: 'cc', controller: 64, value: 127 }], [{ kind: 'cc', controller: 64, value: 127 }]],
    },
  ])('$name', async ({ behavior, presses, expected }) => {
    const t = scripted([cue('sus', { trigger: 'manual', pedalId: 'ped1', manualBehavior: behavior, messages: [{ kind: 'cc', controller: 64, value: 127 }], releaseMessages: [{ kind: 'cc', controller: 64, value: 0 }] })]);
    const r = rig({ track: t });
    r.automation.open(r.host);
    for (const trigger of presses) r.automation.manualCue('song-pedal:ped1', trigger);
    await r.automation.settled();
    expect(r.sent.map((s) => s.messages)).toEqual(expected);
    expect(r.contexts.at(-1)).toEqual(['sus']);
  });

  it('stopping playback releases a held cue; a track change reports an empty controller context', async () => {
    const t = scripted([cue('sus', { trigger: 'manual', messages: [{ kind: 'cc', controller: 64, value: 127 }], releaseMessages: [{ kind: 'cc', controller: 64, value: 0 }] })]);
    const r = rig({ track: t });
    r.automation.open(r.host);
    r.set({ playing: true });
    r.automation.manualCue('midi-cue:sus');
    r.set({ playing: false });
    await r.automation.settled();
    expect(r.sent.map((s) => s.messages[0].kind === 'cc' && s.messages[0].value)).toEqual([127, 0]);
    r.set({ track: track('t2') });
    expect(r.contexts).toEqual([['sus'], []]);
  });

  it.each([
    { name: 'a pedal in automatic mode', track: () => track('t1', { midiCues: [cue('m', { trigger: 'manual', pedalId: 'ped1' })] }), doc: (d: RepertoireDocument) => d, trigger: undefined, text: { key: 'midiSongActionUnavailable' } },
    { name: 'its release', track: () => track('t1', { midiCues: [cue('m', { trigger: 'manual', pedalId: 'ped1' })] }), doc: (d: RepertoireDocument) => d, trigger: 'release', text: null },
    { name: 'a pedal no cue names', track: () => scripted([]), doc: (d: RepertoireDocument) => d, trigger: undefined, text: { key: 'midiSongActionUnavailable' } },
    { name: 'a cue whose device is off', track: () => scripted([cue('m', { trigger: 'manual', pedalId: 'ped1' })]), doc: destinationOff, trigger: undefined, text: { key: 'midiSongDeviceUnavailable' } },
  ])('$name shows the right text and sends nothing', async ({ track: makeTrack, doc, trigger, text }) => {
    const r = rig({ track: makeTrack(), doc: doc(documentFixture()) });
    r.automation.open(r.host);
    r.automation.manualCue('song-pedal:ped1', trigger);
    await r.automation.settled();
    expect(r.sent).toEqual([]);
    expect(r.texts).toEqual(text ? [text] : []);
  });

  it('an engine reset drops the sends still queued', async () => {
    const t = scripted([cue('l', { trigger: 'load' })]);
    const r = rig({ track: t, view: { desktop: false, engineHeld: false } });
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    // A first send that hangs keeps the next one queued.
    (r.automation as unknown as { sendChain: Promise<void> }).sendChain = held;
    r.automation.open(r.host);
    r.automation.trackLoaded({ data: r.view.data, track: t, engineHeld: false }, 0);
    r.automation.engineReset();
    release();
    await r.automation.settled();
    expect(r.sent).toEqual([]);
  });

  it('due timeline cues: reached within a millisecond, not fired yet, in order of time', () => {
    const cues = [cue('late', { atSec: 3 }), cue('early', { atSec: 1 }), cue('done', { atSec: 0.5 }), cue('soon', { atSec: 3.0015 }), cue('load', { trigger: 'load' })];
    expect(dueTimelineCues(cues, 3, new Set(['done'])).map((c) => c.id)).toEqual(['early', 'late']);
    expect(dueTimelineCues(cues, 3.0006, new Set(['done'])).map((c) => c.id)).toEqual(['early', 'late', 'soon']);
  });
});
