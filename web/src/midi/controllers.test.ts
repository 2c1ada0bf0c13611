import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { MidiPortStatus } from '../services/records/midi';
import {
  type ActionFilter,
  type ControllerMapping,
  type ControllerProfile,
  type MidiInputPayload,
  connectionKey,
  mappingConflicts,
  matchControllerAction,
  newSongButton,
  parseMidiInput,
  readControllerProfiles,
  songPedals,
} from './controllers';
import { type ControllerInputDeps, createControllerInput } from './controllerInput';
import { RELEASE_WAIT_MS, startLearning } from './controllerLearning';

const PORT = 'Pedal Port';
const cc64 = { messageType: 'cc' as const, channel: 1, number: 64 };
const pc5 = { messageType: 'programChange' as const, channel: 1, number: 5 };

const mapping = (id: string, action: string, extra: Partial<ControllerMapping> = {}): ControllerMapping => ({
  id,
  action,
  trigger: 'press',
  binding: cc64,
  supportsRelease: false,
  ...extra,
});

const profile = (id: string, mappings: ControllerMapping[], extra: Partial<ControllerProfile> = {}): ControllerProfile => ({
  id,
  name: id,
  enabled: true,
  portName: PORT,
  mappings,
  ...extra,
});

const msg = (data: number[], portName = PORT): MidiInputPayload => ({ portName, timestamp: 0, data });
const parsed = (data: number[], portName = PORT) => parseMidiInput(msg(data, portName))!;
const banks: ActionFilter = { manualCueIds: [] };

describe('reading the stored controller list', () => {
  it.each<[string, unknown, unknown]>([
    ['not an array', { id: 'x' }, []],
    ['a profile without a text id is dropped', [{ name: 'a' }, { id: 3 }], []],
    [
      'blank name, enabled unless exactly false, port defaults to empty',
      [{ id: 'a', name: '  ', enabled: 0, mappings: [] }],
      [{ id: 'a', name: 'MIDI-контроллер 1', enabled: true, portName: '', mappings: [] }],
    ],
    [
      'unknown actions and invalid bindings are dropped, trigger and supportsRelease read strictly',
      [
        {
          id: 'a',
          name: 'Board',
          enabled: false,
          portName: PORT,
          mappings: [
            { id: 'm1', action: 'launch-rockets', trigger: 'press' },
            { id: 'm2', action: 'transport-stop', trigger: 'sometimes', binding: { messageType: 'sysex', channel: 1, number: 2 }, supportsRelease: 'yes' },
            { id: 'm3', action: 'preset:p1', trigger: 'change', binding: { messageType: 'note', channel: 2, number: Number.NaN } },
            { id: 'm4', action: 'song-pedal:m4', trigger: 'release', binding: { messageType: 'note', channel: 2, number: 60 }, supportsRelease: true, name: 'Loop' },
          ],
        },
      ],
      [
        {
          id: 'a',
          name: 'Board',
          enabled: false,
          portName: PORT,
          mappings: [
            { id: 'm2', action: 'transport-stop', trigger: 'press', supportsRelease: false },
            { id: 'm3', action: 'preset:p1', trigger: 'change', supportsRelease: false },
            { id: 'm4', action: 'song-pedal:m4', trigger: 'release', binding: { messageType: 'note', channel: 2, number: 60 }, supportsRelease: true, name: 'Loop' },
          ],
        },
      ],
    ],
  ])('%s', (_, raw, expected) => {
    expect(readControllerProfiles(raw, 1000, () => 0)).toEqual(expected);
  });

  it('reads the older form as one press mapping per known action with a valid binding, with new ids', () => {
    const [read] = readControllerProfiles(
      [{ id: 'old', name: 'Old', portName: PORT, bindings: { 'transport-play-pause': cc64, 'block-next': pc5, 'fly-away': cc64, 'track-next': { messageType: 'cc' } } }],
      1700000000000,
      () => 0.5,
    );
    expect(read.mappings).toEqual([
      { id: 'mapping-1700000000000-iiiii', action: 'transport-play-pause', trigger: 'press', binding: cc64, supportsRelease: false },
      { id: 'mapping-1700000000000-iiiii', action: 'block-next', trigger: 'press', binding: pc5, supportsRelease: false },
    ]);
  });

  it('gives a mapping without an id a new one', () => {
    const [read] = readControllerProfiles([{ id: 'a', mappings: [{ action: 'transport-stop' }] }], 5, () => 0);
    expect(read.mappings[0].id).toBe('mapping-5-00000');
  });
});

describe('parsing controller messages', () => {
  it.each<[string, number[], object | null]>([
    ['control change', [0xb3, 64, 127], { messageType: 'cc', channel: 4, number: 64, value: 127 }],
    ['program change always reads 127', [0xc0, 5], { messageType: 'programChange', channel: 1, number: 5, value: 127 }],
    ['note-on', [0x9f, 60, 100], { messageType: 'note', channel: 16, number: 60, value: 100 }],
    ['note-on at velocity 0 is a release', [0x90, 60, 0], { messageType: 'note', channel: 1, number: 60, value: 0 }],
    ['note-off is a release whatever its velocity', [0x80, 60, 64], { messageType: 'note', channel: 1, number: 60, value: 0 }],
    ['data bytes keep seven bits, missing ones read 0', [0xb0, 0xff], { messageType: 'cc', channel: 1, number: 127, value: 0 }],
    ['pitch bend is ignored', [0xe0, 0, 64], null],
    ['clock is ignored', [0xf8], null],
    ['an empty message is ignored', [], null],
  ])('%s', (_, data, expected) => {
    const result = parseMidiInput(msg(data));
    if (expected === null) expect(result).toBeNull();
    else expect(result).toMatchObject(expected);
  });
});

describe('matching a message to a mapping', () => {
  const fire = (profiles: ControllerProfile[], sequence: number[][], filter = banks) =>
    sequence.map((data) => {
      const m = matchControllerAction(profiles, parsed(data), filter);
      return m ? `${m.mapping.id}/${m.trigger}` : null;
    });
  const down = [0xb0, 64, 127];
  const up = [0xb0, 64, 0];

  it.each<[string, ControllerProfile[], number[][], (string | null)[], ActionFilter?]>([
    ['a press mapping fires on the press only', [profile('p', [mapping('m', 'transport-play-pause')])], [down, up], ['m/press', null]],
    ['a release mapping fires on the release only', [profile('p', [mapping('m', 'transport-stop', { trigger: 'release' })])], [down, up], [null, 'm/release']],
    ['a change mapping fires on both', [profile('p', [mapping('m', 'metronome-toggle', { trigger: 'change' })])], [down, up], ['m/change', 'm/change']],
    ['a song button fires press then release', [profile('p', [mapping('s', 'song-pedal:s', { trigger: 'release' })])], [down, up], ['s/press', 's/release']],
    [
      'a program change fires whatever the trigger',
      [profile('p', [mapping('m', 'block-next', { trigger: 'release', binding: pc5 })])],
      [[0xc0, 5]],
      ['m/release'],
    ],
    [
      'the first profile in the list wins',
      [profile('first', [mapping('a', 'track-next')]), profile('second', [mapping('b', 'track-prev')])],
      [down],
      ['a/press'],
    ],
    [
      'disabled profiles and other ports are skipped',
      [profile('off', [mapping('a', 'track-next')], { enabled: false }), profile('other', [mapping('b', 'track-prev')], { portName: 'Other' }), profile('on', [mapping('c', 'block-next')])],
      [down],
      ['c/press'],
    ],
    ['another channel does not match', [profile('p', [mapping('m', 'transport-stop')])], [[0xb1, 64, 127]], [null]],
    [
      'banks mode drops classic actions and falls through to the next mapping',
      [profile('p', [mapping('classic', 'classic-next'), mapping('slot', 'slot-1')])],
      [down],
      ['slot/press'],
    ],
    [
      'classic mode drops bank and slot actions',
      [profile('p', [mapping('slot', 'slot-1'), mapping('bank', 'bank-next'), mapping('classic', 'classic-next')])],
      [down],
      ['classic/press'],
      { manualCueIds: [], pedalboardMode: 'classic' },
    ],
    ['a cue binding fires only for a reported manual cue', [profile('p', [mapping('cue', 'midi-cue:c1'), mapping('stop', 'transport-stop')])], [down], ['stop/press']],
    ['a reported manual cue fires', [profile('p', [mapping('cue', 'midi-cue:c1')])], [down], ['cue/press'], { manualCueIds: ['c1'] }],
  ])('%s', (_, profiles, sequence, expected, filter) => {
    expect(fire(profiles, sequence, filter)).toEqual(expected);
  });
});

describe('conflicting mappings', () => {
  const conflicts = (a: ControllerMapping, b: ControllerMapping) => mappingConflicts([profile('Board', [a, b])], 'Board', a.id);

  it.each<[string, ControllerMapping, ControllerMapping, string[]]>([
    ['slot-1 against classic-next is no conflict', mapping('a', 'slot-1'), mapping('b', 'classic-next'), []],
    ['slot-1 against transport-stop on press conflicts', mapping('a', 'slot-1'), mapping('b', 'transport-stop'), ['Board — transport-stop']],
    ['press against release does not conflict', mapping('a', 'track-next'), mapping('b', 'track-prev', { trigger: 'release' }), []],
    ['a change trigger conflicts with either', mapping('a', 'track-next'), mapping('b', 'track-prev', { trigger: 'change' }), ['Board — track-prev']],
    ['a song button conflicts with anything, by its name', mapping('a', 'track-next'), mapping('b', 'song-pedal:b', { trigger: 'release', name: 'Solo' }), ['Board — Solo']],
    ['two cue bindings never conflict', mapping('a', 'midi-cue:x'), mapping('b', 'midi-cue:y'), []],
    ['a program change conflicts whatever the triggers', mapping('a', 'track-next', { binding: pc5 }), mapping('b', 'track-prev', { binding: pc5, trigger: 'release' }), ['Board — track-prev']],
    ['another button never conflicts', mapping('a', 'track-next'), mapping('b', 'track-prev', { binding: pc5 }), []],
  ])('%s', (_, a, b, expected) => {
    expect(conflicts(a, b)).toEqual(expected);
  });

  it('counts other enabled profiles on the same port, and nothing for a profile without a port or disabled', () => {
    const list = [profile('A', [mapping('a', 'track-next')]), profile('B', [mapping('b', 'transport-stop')]), profile('C', [mapping('c', 'block-next')], { enabled: false })];
    expect(mappingConflicts(list, 'A', 'a')).toEqual(['B — transport-stop']);
    expect(mappingConflicts([{ ...list[0], portName: '' }, list[1]], 'A', 'a')).toEqual([]);
    expect(mappingConflicts(list, 'C', 'c')).toEqual([]);
  });
});

describe('song buttons for the cue editor', () => {
  it('labels, readiness and release support per profile', () => {
    const board = profile('Board', [mapping('m1', 'song-pedal:m1', { name: 'Solo', supportsRelease: true }), mapping('t', 'transport-stop'), mapping('m2', 'song-pedal:m2', { name: '', binding: undefined })]);
    const off = profile('Off', [mapping('m3', 'song-pedal:m3')], { enabled: false });
    expect(songPedals([board, off])).toEqual([
      { id: 'm1', label: 'Board — Solo', ready: true, supportsRelease: true },
      { id: 'm2', label: 'Board — Кнопка 2', ready: false, supportsRelease: false },
      { id: 'm3', label: 'Off — Кнопка 1', ready: false, supportsRelease: false },
    ]);
  });

  it('numbers a new song button after the profile’s others and points its action at itself', () => {
    const b = newSongButton(profile('p', [mapping('s', 'song-pedal:s')]), 7, () => 0);
    expect(b).toEqual({ id: 'mapping-7-00000', action: 'song-pedal:mapping-7-00000', trigger: 'press', name: 'Button 2', supportsRelease: false });
  });
});

function harness(profiles: ControllerProfile[], over: Partial<ControllerInputDeps> = {}) {
  let clock = 0;
  let handler: ((payload: MidiInputPayload) => void) | null = null;
  const saved: (readonly ControllerProfile[])[] = [];
  const deps: ControllerInputDeps = {
    desktop: true,
    listInputs: async () => [PORT],
    syncInputs: async (ports) => ports.map((portName) => ({ portName, connected: true, error: null })),
    listen: async (h) => {
      handler = h;
      return () => {
        handler = null;
      };
    },
    save: (list) => saved.push(list),
    now: () => clock,
    log: () => {},
    ...over,
  };
  const input = createControllerInput(deps, profiles);
  const actions: string[] = [];
  input.onAction((e) => actions.push(`${e.id}:${e.action}/${e.trigger}`));
  input.start();
  return {
    input,
    actions,
    saved,
    send: (data: number[], port = PORT) => handler?.(msg(data, port)),
    advance: (ms: number) => {
      clock += ms;
    },
  };
}

describe('the controller input', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('drops the same button and value within 60 ms and fires it again at 60 ms', async () => {
    const h = harness([profile('p', [mapping('m', 'metronome-toggle', { trigger: 'change' })])]);
    await vi.advanceTimersByTimeAsync(0);
    h.send([0xb0, 64, 127]);
    h.advance(59);
    h.send([0xb0, 64, 127]);
    h.advance(1);
    h.send([0xb0, 64, 127]);
    h.advance(61);
    h.send([0xb0, 64, 127]);
    // Another value is another key: a release right after the press fires.
    h.send([0xb0, 64, 0]);
    expect(h.actions).toEqual(['1:metronome-toggle/change', '2:metronome-toggle/change', '3:metronome-toggle/change', '4:metronome-toggle/change']);
  });

  it('feeds only the monitor while the console is open', async () => {
    const h = harness([profile('p', [mapping('m', 'transport-play-pause')])]);
    await vi.advanceTimersByTimeAsync(0);
    h.input.setConsoleOpen(true);
    h.send([0xb0, 64, 127]);
    h.send([0xe0, 0, 0]);
    expect(h.actions).toEqual([]);
    expect(h.input.snapshot().monitor).toMatchObject({ id: 1, message: { portName: PORT, messageType: 'cc', number: 64, value: 127 } });
    h.input.setConsoleOpen(false);
    h.send([0xb0, 64, 127]);
    expect(h.actions).toEqual(['1:transport-play-pause/press']);
  });

  it('keeps the ports open: at once, then every second, never two syncs at a time, statuses replaced only when they change', async () => {
    const calls: string[][] = [];
    let connected = true;
    let hold: (() => void) | null = null;
    const h = harness([profile('a', []), profile('b', [], { portName: 'Keys' }), profile('c', [], { portName: PORT }), profile('d', [], { portName: '' }), profile('e', [], { portName: 'Off', enabled: false })], {
      syncInputs: async (ports) => {
        calls.push(ports);
        if (hold === null && calls.length === 3) await new Promise<void>((resolve) => (hold = resolve));
        return ports.map((portName) => ({ portName, connected, error: connected ? null : 'gone' }));
      },
    });
    const seen: (readonly MidiPortStatus[])[] = [];
    h.input.subscribe(() => seen.push(h.input.snapshot().statuses));
    await vi.advanceTimersByTimeAsync(0);
    expect(calls).toEqual([[PORT, 'Keys']]);
    expect(h.input.snapshot().connectionKey).toBe(`${PORT}:true|Keys:true`);
    expect(seen).toHaveLength(1);
    seen.length = 0;
    await vi.advanceTimersByTimeAsync(1000);
    expect(calls).toHaveLength(2);
    expect(seen).toHaveLength(0); // unchanged statuses are not published again
    await vi.advanceTimersByTimeAsync(1000); // the third call hangs
    await vi.advanceTimersByTimeAsync(2000);
    expect(calls).toHaveLength(3);
    connected = false;
    hold!();
    await vi.advanceTimersByTimeAsync(1000);
    expect(calls).toHaveLength(4);
    expect(h.input.snapshot().connectionKey).toBe(`${PORT}:false|Keys:false`);
    // A new list restarts the repetition with its own ports.
    h.input.setProfiles([profile('z', [], { portName: 'Z' })]);
    await vi.advanceTimersByTimeAsync(0);
    expect(calls.at(-1)).toEqual(['Z']);
    expect(h.saved.at(-1)).toEqual([profile('z', [], { portName: 'Z' })]);
    h.input.stop();
  });

  it('gives every port the failure text when a sync fails, and the browser text outside the desktop', async () => {
    const failing = harness([profile('p', [])], { syncInputs: () => Promise.reject(new Error('MIDI system unavailable')) });
    await vi.advanceTimersByTimeAsync(0);
    expect(failing.input.snapshot().statuses).toEqual([{ portName: PORT, connected: false, error: 'MIDI system unavailable' }]);
    const page = harness([profile('p', [])], { desktop: false });
    await vi.advanceTimersByTimeAsync(0);
    expect(page.input.snapshot().statuses).toEqual([{ portName: PORT, connected: false, error: 'browser: n/a' }]);
    expect(await page.input.listInputs()).toEqual([]);
    const unlisted = harness([], { listInputs: () => Promise.reject(new Error('no')) });
    expect(await unlisted.input.listInputs()).toEqual([]);
    expect(connectionKey([])).toBe('');
  });
});

describe('learning a binding', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function learn(profiles: ControllerProfile[]) {
    const h = harness(profiles);
    h.input.setConsoleOpen(true);
    const phases: string[] = [];
    const cancel = startLearning(h.input, { profileId: profiles[0].id, mappingId: profiles[0].mappings[0].id }, (p) => phases.push(p), () => phases.push('end'));
    const learned = () => h.input.snapshot().profiles[0];
    return { ...h, phases, cancel, learned };
  }

  it.each<[string, number[][], number, object, string[]]>([
    ['press and release: the button reports releases', [[0xb0, 20, 0], [0xb2, 20, 127], [0xb2, 21, 0], [0xb2, 20, 90], [0xb2, 20, 0]], 0, { binding: { messageType: 'cc', channel: 3, number: 20 }, supportsRelease: true }, ['press', 'release', 'end']],
    ['a pedal that never releases ends after 2.5 s', [[0x90, 60, 100]], RELEASE_WAIT_MS, { binding: { messageType: 'note', channel: 1, number: 60 }, supportsRelease: false }, ['press', 'release', 'end']],
    ['a note-on at velocity 0 is the release', [[0x90, 60, 100], [0x90, 60, 0]], 0, { binding: { messageType: 'note', channel: 1, number: 60 }, supportsRelease: true }, ['press', 'release', 'end']],
    ['a program change ends it at once', [[0xc4, 9]], 0, { binding: { messageType: 'programChange', channel: 5, number: 9 }, supportsRelease: false }, ['press', 'end']],
  ])('%s', async (_, sequence, wait, expected, phases) => {
    const l = learn([profile('p', [mapping('m', 'transport-stop', { binding: undefined })], { portName: '' })]);
    for (const data of sequence) l.send(data, 'Foot');
    await vi.advanceTimersByTimeAsync(wait);
    expect(l.phases).toEqual(phases);
    expect(l.learned().portName).toBe('Foot');
    expect(l.learned().mappings[0]).toMatchObject(expected);
  });

  it('is still waiting for the release just before 2.5 s', async () => {
    const l = learn([profile('p', [mapping('m', 'transport-stop')])]);
    l.send([0xb0, 30, 127]);
    await vi.advanceTimersByTimeAsync(RELEASE_WAIT_MS - 1);
    expect(l.phases).toEqual(['press', 'release']);
    l.send([0xb0, 30, 0]);
    expect(l.phases).toEqual(['press', 'release', 'end']);
    expect(l.learned().mappings[0].supportsRelease).toBe(true);
  });

  it('ignores another port once the profile has one, and ends on cancel without learning', () => {
    const l = learn([profile('p', [mapping('m', 'transport-stop')])]);
    l.send([0xb0, 1, 127], 'Elsewhere');
    expect(l.learned().mappings[0].binding).toEqual(cc64);
    l.cancel();
    l.send([0xb0, 2, 127]);
    expect(l.phases).toEqual(['press', 'end']);
    expect(l.learned().mappings[0].binding).toEqual(cc64);
  });
});
