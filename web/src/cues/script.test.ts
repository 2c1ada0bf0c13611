import { describe, expect, it } from 'vitest';
import { normalizeMidiCues } from '../model/midiCues';
import type { MidiCue, PresetDestination } from '../model/types';
import { newCueId, parseCueScript, printCue, printCueScript, printTimecode, readTimecode } from './script';

const DESTINATIONS: PresetDestination[] = [
  { id: 'amp', kind: 'midi', name: 'Amp', enabled: true, portName: 'Port A', channel: 3 },
  { id: 'mk', kind: 'midi', name: 'MK-300', enabled: true, portName: 'Port B', deviceProfile: 'mvave-mk300' },
  { id: 'off', kind: 'midi', name: 'Off', enabled: false, portName: 'Port C' },
  { id: 'rack', kind: 'quorrel', name: 'Rack', enabled: true },
];

function ids() {
  let n = 0;
  return () => `new-${++n}`;
}

const parse = (text: string, destinationId = 'amp', destinations: PresetDestination[] | undefined = DESTINATIONS) =>
  parseCueScript(text, destinationId, ids(), destinations);

describe('timecodes', () => {
  it.each([
    [187.06, '03:07.060'],
    [0, '00:00.000'],
    [3723.5, '62:03.500'],
    [59.9996, '01:00.000'],
    [5.5, '00:05.500'],
  ])('print %s s as %s', (seconds, text) => expect(printTimecode(seconds)).toBe(text));

  it.each([
    ['03:07.060', 187.06],
    ['1:02:03.5', 3723.5],
    ['62:03.5', 3723.5],
    ['0:00', 0],
    ['1:75', null],
    ['1:60:00', null],
    ['1.5:00', null],
    ['1', null],
    ['1:2:3:4', null],
  ])('read %s as %s', (text, seconds) => {
    const read = readTimecode(text);
    if (seconds === null) expect(read).toBeNull();
    else expect(read).toBeCloseTo(seconds, 9);
  });
});

describe('a cue script line', () => {
  it.each<[string, string, Partial<MidiCue>]>([
    ['time address with hours', '[midi@1:02:03.5: PC5]', { trigger: 'timeline', atSec: 3723.5, name: 'MIDI · 62:03.500', messages: [{ kind: 'pc', program: 5 }] }],
    ['any case', '[MIDI: cc7.100]', { trigger: 'play', messages: [{ kind: 'cc', controller: 7, value: 100 }] }],
    ['load', '[Load: pc1@16, CC0.0@1]', { trigger: 'load', messages: [{ kind: 'pc', program: 1, channel: 16 }, { kind: 'cc', controller: 0, value: 0, channel: 1 }] }],
    ['block, percent-decoded', '[block#verse%201: PC2]', { trigger: 'block', blockId: 'verse 1' }],
    ['hold with a release', '[hold: CC64.127 => CC64.0]', { trigger: 'manual', manualBehavior: 'hold', releaseMessages: [{ kind: 'cc', controller: 64, value: 0 }] }],
    ['spaces around the colon', '[midi@00:01.000 :  PC3]', { trigger: 'timeline', atSec: 1 }],
    ['PC128 for an M-Vave MK-300', '[midi: PC128] // {"destinationId":"mk"}', { destinationId: 'mk', messages: [{ kind: 'pc', program: 128 }] }],
    ['PC159 for an M-Vave MK-300', '[midi: PC159] // {"destinationId":"mk"}', { destinationId: 'mk', messages: [{ kind: 'pc', program: 159 }] }],
  ])('%s', (_, line, expected) => {
    const { cues, errors } = parse(line);
    expect(errors).toEqual([]);
    expect(cues).toHaveLength(1);
    expect(cues[0]).toMatchObject({ id: 'new-1', destinationId: 'amp', behavior: 'state', ...expected });
  });

  it.each<[string, string, string[], number]>([
    ['timecode on load', '[load@1:00: PC5]', ['Строка 1: таймкод допустим только для midi'], 0],
    ['timecode that does not read', '[midi@1:75: PC5]', ['Строка 1: неверный таймкод «1:75»'], 0],
    ['PC160 for an M-Vave MK-300', '[midi: PC160] // {"destinationId":"mk"}', ['Строка 1: неверная команда «PC160»'], 0],
    ['program above an ordinary device', '[midi: PC128]', ['Строка 1: неверная команда «PC128»'], 0],
    ['channel 17', '[midi: CC1.2@17]', ['Строка 1: неверная команда «CC1.2@17»'], 0],
    ['channel 0', '[midi: PC1@0]', ['Строка 1: неверная команда «PC1@0»'], 0],
    ['controller above 127', '[midi: CC128.0]', ['Строка 1: неверная команда «CC128.0»'], 0],
    ['negative value', '[midi: CC1.-2]', ['Строка 1: неверная команда «CC1.-2»'], 0],
    ['one bad item among good', '[midi: CC1.2, XX]', ['Строка 1: неверная команда «XX»'], 1],
    ['only separators', '[midi: ,]', [], 0],
    ['two spaces before //', '[midi: PC5]  // {}', ['Строка 1: ожидается [midi: ...], [midi@03:07.060: ...], [block#id: ...] или [hold: ... => ...]'], 0],
    ['no closing bracket', '[midi: PC5', ['Строка 1: ожидается [midi: ...], [midi@03:07.060: ...], [block#id: ...] или [hold: ... => ...]'], 0],
    ['unknown keyword', '[send: PC5]', ['Строка 1: ожидается [midi: ...], [midi@03:07.060: ...], [block#id: ...] или [hold: ... => ...]'], 0],
    ['data that is not JSON', '[midi: PC5] // {id:', ['Строка 1: неверные данные события после //'], 0],
    ['data that is an array', '[midi: PC5] // [1]', ['Строка 1: неверные данные события после //'], 0],
    ['data that is null', '[midi: PC5] // null', ['Строка 1: неверные данные события после //'], 0],
    ['unknown destination', '[midi: PC5] // {"destinationId":"gone"}', ['Строка 1: устройство не найдено — выберите его в событии'], 0],
    ['a destination that is not MIDI', '[midi: PC5] // {"destinationId":"rack"}', ['Строка 1: устройство не найдено — выберите его в событии'], 0],
    ['block without an id', '[block: PC5]', ['Строка 1: не указан id блока'], 0],
    ['block with an empty id', '[block#: PC5]', ['Строка 1: не указан id блока'], 0],
    ['block id that does not decode', '[block#%E0%A4%A: PC5]', ['Строка 1: неверный id блока'], 0],
    ['block address on midi', '[midi#b1: PC5]', ['Строка 1: ссылка на блок допустима только для block'], 0],
    ['two arrows in hold', '[hold: CC1.1 => CC1.0 => CC1.2]', ['Строка 1: в hold допускается только одна стрелка =>'], 0],
  ])('%s', (_, line, errors, count) => {
    const result = parse(line);
    expect(result.errors).toEqual(errors);
    expect(result.cues).toHaveLength(count);
  });

  it('takes the destination, id and fields from its data; the command part decides the trigger and time', () => {
    const line =
      '[midi@00:02.000: PC1] // {"id":"c1","name":"Intro","destinationId":"off","trigger":"load","atSec":99,"blockId":"x","behavior":"pulse","pedalId":"p","manualBehavior":"toggle","releaseMessages":[{"kind":"cc","controller":300,"value":1.6,"extra":1}]}';
    const { cues, errors } = parse(line);
    expect(errors).toEqual([]);
    expect(cues).toEqual([
      {
        id: 'c1',
        name: 'Intro',
        destinationId: 'off',
        trigger: 'timeline',
        atSec: 2,
        behavior: 'pulse',
        pedalId: 'p',
        manualBehavior: 'toggle',
        messages: [{ kind: 'pc', program: 1 }],
        releaseMessages: [{ kind: 'cc', controller: 127, value: 2 }],
      },
    ]);
  });

  it('keeps release messages of a hold line from its arrow, never from its data', () => {
    const { cues } = parse('[hold: PC1] // {"releaseMessages":[{"kind":"pc","program":2}]}\n[hold: PC3 =>] // {"id":"h2"}');
    expect(cues[0].releaseMessages).toBeUndefined();
    expect(cues[1].releaseMessages).toEqual([]);
  });

  it('without a destination list, accepts any destination and ordinary programs only', () => {
    const { cues, errors } = parseCueScript('[midi: PC5] // {"destinationId":"anything"}\n[midi: PC128]', '', ids());
    expect(cues.map((c) => c.destinationId)).toEqual(['anything']);
    expect(errors).toEqual(['Строка 2: неверная команда «PC128»']);
  });
});

describe('a cue script', () => {
  it('refuses a repeated id and numbers lines among the non-empty ones, reporting every error in order', () => {
    const text = [
      '[midi: PC1] // {"id":"a"}',
      '',
      '   ',
      '[midi: PC2] // {"id":"a"}',
      '[load@1:00: PC5]',
      '[midi: PC3, YY] // {"id":"b"}',
    ].join('\r\n');
    const { cues, errors } = parse(text);
    expect(errors).toEqual(['Строка 2: повторяется ID события', 'Строка 3: таймкод допустим только для midi', 'Строка 4: неверная команда «YY»']);
    expect(cues.map((c) => c.id)).toEqual(['a', 'b']);
  });

  it('gives new ids to lines without one', () => {
    const { cues } = parseCueScript('[midi: PC1]\n[midi: PC2] // {"id":""}', 'amp', undefined, DESTINATIONS);
    expect(cues.map((c) => c.id)).toEqual([expect.stringMatching(/^midi-\d+-[0-9a-z]{5}$/), expect.stringMatching(/^midi-\d+-[0-9a-z]{5}$/)]);
    expect(newCueId(() => 42, () => 0.999999)).toBe('midi-42-zzzzz');
  });

  it('prints each cue as its command part, " // " and the cue without its messages', () => {
    const cues: MidiCue[] = [
      { id: 'a', name: '', destinationId: 'amp', trigger: 'timeline', atSec: 187.06, behavior: 'state', messages: [{ kind: 'cc', controller: 43, value: 0, channel: 1 }] },
      { id: 'b', name: 'Pad', destinationId: 'amp', trigger: 'manual', manualBehavior: 'hold', messages: [{ kind: 'pc', program: 78, channel: 1 }], releaseMessages: [{ kind: 'cc', controller: 43, value: 0 }] },
    ];
    expect(printCue(cues[0])).toBe('[midi@03:07.060: CC43.0@1]');
    expect(printCueScript(cues).split('\n')).toEqual([
      '[midi@03:07.060: CC43.0@1] // {"id":"a","name":"","destinationId":"amp","trigger":"timeline","atSec":187.06,"behavior":"state"}',
      '[hold: PC78@1 => CC43.0] // {"id":"b","name":"Pad","destinationId":"amp","trigger":"manual","behavior":"state","manualBehavior":"hold","releaseMessages":[{"kind":"cc","controller":43,"value":0}]}',
    ]);
  });

  it('reads back what it printed, times rounded to the millisecond', () => {
    const stored = [
      { id: 'l', name: 'On load', destinationId: 'amp', trigger: 'load', messages: [{ kind: 'pc', program: 3 }, { kind: 'cc', controller: 7, value: 90, channel: 2 }] },
      { id: 'p', name: '', destinationId: 'mk', trigger: 'play', behavior: 'pulse', messages: [{ kind: 'pc', program: 150 }], releaseMessages: [{ kind: 'pc', program: 1 }] },
      { id: 't', name: 'Solo', destinationId: 'amp', trigger: 'timeline', atSec: 3723.50049, messages: [{ kind: 'cc', controller: 1, value: 2 }] },
      { id: 'b', name: 'Chorus', destinationId: 'off', trigger: 'block', blockId: 'ch/1 #a:b]', messages: [{ kind: 'pc', program: 0, channel: 16 }] },
      { id: 'h', name: 'Boost', destinationId: 'amp', trigger: 'manual', pedalId: 'ped', manualBehavior: 'toggle', messages: [{ kind: 'cc', controller: 64, value: 127 }], releaseMessages: [{ kind: 'cc', controller: 64, value: 0 }] },
      { id: 'k', name: 'Tap', destinationId: 'amp', trigger: 'manual', messages: [{ kind: 'cc', controller: 80, value: 1 }] },
    ];
    const normalised = normalizeMidiCues({ midiCues: stored });
    const { cues, errors } = parse(printCueScript(stored), 'amp');
    expect(errors).toEqual([]);
    expect(cues).toEqual(normalised.map((cue) => (cue.id === 't' ? { ...cue, atSec: 3723.5 } : cue)));
  });
});
