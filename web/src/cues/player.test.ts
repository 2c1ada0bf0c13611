import { afterEach, describe, expect, it, vi } from 'vitest';
import type { MidiCue, MidiCueMessage, PresetDestination } from '../model/types';
import {
  TEST_RELEASE_MS,
  blockCuesToTimeline,
  createCueSending,
  createManualCueLatch,
  cueSender,
  cueStateAcrossLoop,
  cueStateAt,
  manualCuesForAction,
  sendCues,
  testMidiCue,
  timelineCuesBetween,
} from './player';

const DESTINATIONS: PresetDestination[] = [
  { id: 'amp', kind: 'midi', name: 'Amp', enabled: true, portName: 'Port A', channel: 3 },
  { id: 'fx', kind: 'midi', name: 'FX', enabled: true, portName: 'Port B' },
  { id: 'off', kind: 'midi', name: 'Off', enabled: false, portName: 'Port C' },
  { id: 'noport', kind: 'midi', name: 'No port', enabled: true },
];

const pc = (program: number): MidiCueMessage => ({ kind: 'pc', program });

function cue(id: string, trigger: MidiCue['trigger'], fields: Partial<MidiCue> = {}): MidiCue {
  return { id, name: id, destinationId: 'amp', trigger, behavior: 'state', messages: [pc(1)], ...fields };
}

const ids = (cues: readonly MidiCue[]) => cues.map((c) => c.id);

describe('the cues a position calls for', () => {
  const cues = [
    cue('t5', 'timeline', { atSec: 5 }),
    cue('load', 'load', { destinationId: 'fx' }),
    cue('t2', 'timeline', { atSec: 2, destinationId: 'fx' }),
    cue('pulse', 'timeline', { atSec: 1, behavior: 'pulse' }),
    cue('play', 'play'),
    cue('man', 'manual'),
    cue('blk', 'block', { blockId: 'b1' }),
    cue('t2b', 'timeline', { atSec: 2 }),
    cue('t10', 'timeline', { atSec: 10 }),
  ];

  it.each([
    [0, ['load', 'play']],
    [1.9985, ['load', 'play']],
    [1.9995, ['load', 't2', 'play', 't2b']],
    [4.9985, ['load', 't2', 'play', 't2b']],
    [5, ['t5', 'play', 't2b', 'load', 't2']],
    [100, ['t5', 'play', 't2b', 't10', 'load', 't2']],
  ])('seek state at %s s: no pulses, grouped by destination in order of first occurrence', (t, expected) => {
    expect(ids(cueStateAt(cues, t))).toEqual(expected);
  });

  it.each([
    [0, 2, ['pulse', 't2', 't2b']],
    [1.9995, 2, []],
    [0.5, 5, ['pulse', 't2', 't2b', 't5']],
    [2, 9.9995, ['t5', 't10']],
    [5, 4, []],
    [10, 10, []],
  ])('timeline cues after %s up to %s s, in time order, pulses too', (a, b, expected) => {
    expect(ids(timelineCuesBetween(cues, a, b))).toEqual(expected);
  });

  it('passes no timeline cue twice when the stretches of one playthrough are walked', () => {
    const seen: string[] = [];
    let last = -0.002;
    for (let p = 0; p <= 12; p += 0.05) {
      seen.push(...ids(timelineCuesBetween(cues, last, p)));
      last = p;
    }
    expect(seen).toEqual(['pulse', 't2', 't2b', 't5', 't10']);
  });

  it('across a loop wrap: the state just before the loop start, then what lies from there to the new position', () => {
    expect(ids(cueStateAcrossLoop(cues, 2, 5.5))).toEqual(['load', 'play', 't2', 't2b', 't5']);
    expect(ids(cueStateAcrossLoop(cues, 5, 5))).toEqual(['load', 't2', 'play', 't2b', 't5']);
  });

  it('turns block cues into timeline cues at their block start, leaving a deleted block alone', () => {
    const blocks = [{ id: 'b0' }, { id: 'b1' }];
    const resolved = blockCuesToTimeline([cue('a', 'block', { blockId: 'b1' }), cue('gone', 'block', { blockId: 'bx' })], blocks, [0, 12.5]);
    expect(resolved[0]).toMatchObject({ trigger: 'timeline', atSec: 12.5 });
    expect(resolved[0].blockId).toBeUndefined();
    expect(resolved[1]).toMatchObject({ trigger: 'block', blockId: 'bx' });
    expect(ids(cueStateAt(resolved, 100))).toEqual(['a']);
  });
});

describe('manual cues', () => {
  const cues = [
    cue('a', 'manual', { pedalId: 'p1' }),
    cue('b', 'manual', { pedalId: 'p1', destinationId: 'fx' }),
    cue('c', 'manual', { pedalId: 'p2' }),
    cue('t', 'timeline', { pedalId: 'p1', atSec: 1 }),
  ];

  it.each([
    ['song-pedal:p1', ['a', 'b']],
    ['song-pedal:p3', []],
    ['midi-cue:c', ['c']],
    ['midi-cue:t', []],
    ['transport-play-pause', []],
  ])('%s selects %j', (action, expected) => expect(ids(manualCuesForAction(cues, action))).toEqual(expected));

  const on = pc(10);
  const off = pc(20);
  type Step = ['press' | 'release', MidiCueMessage[][]];
  const steps = (behavior: MidiCue['manualBehavior'], release: MidiCueMessage[] | undefined, sequence: ('press' | 'release')[]) => {
    const latch = createManualCueLatch();
    const c = cue('m', 'manual', { manualBehavior: behavior, messages: [on], releaseMessages: release });
    return sequence.map((what): Step => [what, latch.apply([c], what === 'release').map((x) => x.messages)]);
  };

  it.each<[string, MidiCue['manualBehavior'], MidiCueMessage[] | undefined, ('press' | 'release')[], MidiCueMessage[][][]]>([
    ['press sends every time, never its release', 'press', [off], ['press', 'release', 'press', 'release'], [[[on]], [], [[on]], []]],
    ['hold: press, held (no repeat), then release', 'hold', [off], ['press', 'press', 'release', 'release'], [[[on]], [], [[off]], []]],
    ['no behaviour reads as hold', undefined, [off], ['press', 'release'], [[[on]], [[off]]]],
    ['toggle alternates, ignoring releases', 'toggle', [off], ['press', 'release', 'press', 'release', 'press'], [[[on]], [], [[off]], [], [[on]]]],
    ['a release without messages sends nothing', 'toggle', undefined, ['press', 'press', 'press'], [[[on]], [], [[on]]]],
  ])('%s', (_, behavior, release, sequence, expected) => {
    expect(steps(behavior, release, sequence).map(([, sent]) => sent)).toEqual(expected);
  });

  it('lets every held or toggled cue go at once, and forgets them', () => {
    const latch = createManualCueLatch();
    const held = cue('h', 'manual', { manualBehavior: 'hold', releaseMessages: [off] });
    const toggled = cue('t', 'manual', { manualBehavior: 'toggle', releaseMessages: [pc(30)] });
    const pressed = cue('p', 'manual', { manualBehavior: 'press', releaseMessages: [pc(40)] });
    latch.apply([held, toggled, pressed], false);
    expect(latch.releaseAll().map((c) => [c.id, c.messages])).toEqual([
      ['h', [off]],
      ['t', [pc(30)]],
    ]);
    expect(latch.releaseAll()).toEqual([]);
    expect(ids(latch.apply([held], false))).toEqual(['h']);
  });
});

describe('sending cues', () => {
  function recorder(fail: string[] = []) {
    const sent: [string, MidiCueMessage[]][] = [];
    const send = vi.fn(async (destination: PresetDestination, messages: readonly MidiCueMessage[]) => {
      sent.push([destination.id, [...messages]]);
      if (fail.includes(destination.id)) throw new Error(`${destination.id} failed`);
    });
    return { sent, send };
  }

  it('sends each usable cue in one call, in list order, skipping those without an enabled port', async () => {
    const { sent, send } = recorder();
    const cues = [cue('a', 'load', { messages: [pc(1), pc(2)] }), cue('x', 'load', { destinationId: 'off' }), cue('y', 'load', { destinationId: 'noport' }), cue('z', 'load', { destinationId: 'quorrel' }), cue('b', 'play', { destinationId: 'fx' })];
    await sendCues(cues, DESTINATIONS, send);
    expect(sent).toEqual([
      ['amp', [pc(1), pc(2)]],
      ['fx', [pc(1)]],
    ]);
  });

  it('goes on after a failing cue and reports the first failure', async () => {
    const { sent, send } = recorder(['amp']);
    const sending = createCueSending(() => DESTINATIONS, send);
    await expect(sending.send([cue('a', 'load'), cue('b', 'load', { destinationId: 'fx' }), cue('c', 'load')])).rejects.toThrow('amp failed');
    expect(sent.map(([d]) => d)).toEqual(['amp', 'fx', 'amp']);
  });

  it('reaches "midi_send_messages" through the MIDI service, channels from the destination, a program above 127 left out and named', async () => {
    const calls: unknown[] = [];
    const send = cueSender({ desktop: true, midi: { waitForPortSync: async () => {} }, call: (async (name: string, args: unknown) => void calls.push([name, args])) as never });
    await expect(
      sendCues([cue('a', 'load', { messages: [pc(10), { kind: 'pc', program: 10, channel: 16 }, pc(140), { kind: 'cc', controller: 7, value: 90 }] })], DESTINATIONS, send),
    ).rejects.toThrow(/program 141/);
    expect(calls).toEqual([
      [
        'midi_send_messages',
        {
          portName: 'Port A',
          messages: [
            { kind: 'pc', channel: 2, program: 10 },
            { kind: 'pc', channel: 15, program: 10 },
            { kind: 'cc', channel: 2, controller: 7, value: 90 },
          ],
        },
      ],
    ]);
  });
});

describe('testing a cue', () => {
  afterEach(() => vi.useRealTimers());

  function rig(failFirst = false) {
    const log: string[] = [];
    let calls = 0;
    const send = async (destination: PresetDestination, messages: readonly MidiCueMessage[]) => {
      calls += 1;
      log.push(`${Date.now()} ${destination.id} ${messages.map((m) => m.program).join(',')}`);
      if (failFirst && calls === 1) throw new Error('MIDI port not connected: Port A');
    };
    return { log, deps: { desktop: true, send, desktopOnlyText: 'desktop only' } };
  }

  it('sends a held cue, then its release 350 ms later', async () => {
    vi.useFakeTimers({ now: 0 });
    const { log, deps } = rig();
    const done = testMidiCue(cue('h', 'manual', { manualBehavior: 'hold', messages: [pc(1)], releaseMessages: [pc(2)] }), DESTINATIONS, deps);
    await vi.advanceTimersByTimeAsync(TEST_RELEASE_MS - 1);
    expect(log).toEqual(['0 amp 1']);
    await vi.advanceTimersByTimeAsync(1);
    await done;
    expect(log).toEqual(['0 amp 1', '350 amp 2']);
  });

  it.each([
    ['a press cue', cue('p', 'manual', { manualBehavior: 'press', releaseMessages: [pc(2)] })],
    ['a timeline cue', cue('t', 'timeline', { atSec: 3, releaseMessages: [pc(2)] })],
  ])('sends %s once, never its release', async (_, c) => {
    vi.useFakeTimers({ now: 0 });
    const { log, deps } = rig();
    await testMidiCue(c, DESTINATIONS, deps);
    await vi.advanceTimersByTimeAsync(1000);
    expect(log).toEqual(['0 amp 1']);
  });

  it('sends the release at once when the press fails, and reports the failure', async () => {
    vi.useFakeTimers({ now: 0 });
    const { log, deps } = rig(true);
    await expect(testMidiCue(cue('t', 'manual', { manualBehavior: 'toggle', releaseMessages: [pc(2)] }), DESTINATIONS, deps)).rejects.toThrow('MIDI port not connected: Port A');
    expect(log).toEqual(['0 amp 1', '0 amp 2']);
  });

  it.each([
    ['a disabled destination', 'off', true, 'Устройство выключено или MIDI-порт не выбран. Проверьте Настройки → Устройства.'],
    ['a destination without a port', 'noport', true, 'Устройство выключено или MIDI-порт не выбран. Проверьте Настройки → Устройства.'],
    ['an unknown destination', 'gone', true, 'Устройство выключено или MIDI-порт не выбран. Проверьте Настройки → Устройства.'],
    ['a plain web page', 'amp', false, 'desktop only'],
  ])('refuses %s', async (_, destinationId, desktop, text) => {
    const { log, deps } = rig();
    await expect(testMidiCue(cue('c', 'load', { destinationId }), DESTINATIONS, { ...deps, desktop })).rejects.toThrow(text);
    expect(log).toEqual([]);
  });
});
