import { describe, expect, it } from 'vitest';
import type { MidiCue, PresetDestination, Track } from '../model/types';
import { type ActionContext, type ControllerCommand, type ManualCueService, runControllerAction } from './controllerActions';

const cue = (id: string, destinationId: string, pedalId?: string): MidiCue => ({
  id,
  name: id,
  destinationId,
  trigger: 'manual',
  manualBehavior: 'hold',
  ...(pedalId ? { pedalId } : {}),
  messages: [{ kind: 'cc', controller: 64, value: 127 }],
  releaseMessages: [{ kind: 'cc', controller: 64, value: 0 }],
});

const DESTINATIONS: PresetDestination[] = [
  { id: 'amp', kind: 'midi', name: 'Amp', enabled: true, portName: 'Port A' },
  { id: 'off', kind: 'midi', name: 'Off', enabled: false, portName: 'Port B' },
  { id: 'noport', kind: 'midi', name: 'No port', enabled: true },
  { id: 'blank', kind: 'midi', name: 'Blank port', enabled: true, portName: '' },
  // A companion rack is no MIDI device, whatever port its bridge names.
  { id: 'rack', kind: 'quorrel', name: 'Rack', enabled: true, portName: 'Bridge' },
];

const track = (fields: Partial<Track> = {}): Track => ({
  id: 't1',
  title: 'Song',
  hasBacking: false,
  presetControlMode: 'midi-script',
  midiCues: [
    cue('sus', 'amp', 'p1'),
    cue('dead', 'off', 'p2'),
    cue('nowhere', 'noport', 'p3'),
    cue('blank', 'blank', 'p4'),
    cue('rack', 'rack', 'p5'),
    // One pedal, two cues: one of them reaches a device, so both are played.
    cue('first', 'off', 'p6'),
    cue('second', 'amp', 'p6'),
  ],
  blocks: [],
  ...fields,
});

/** A cue module stand-in: cues by pedal or id, and a latch that names what it was given. */
const manual: ManualCueService = {
  forAction: (cues, action) =>
    cues.filter((c) => action === `song-pedal:${c.pedalId}` || action === `midi-cue:${c.id}`),
  createLatch: () => ({
    apply: (cues, release) => cues.map((c) => ({ ...c, id: `${c.id}${release ? ' off' : ' on'}` })),
    releaseAll: () => [],
  }),
};

function run(command: ControllerCommand, fields: Partial<ActionContext> = {}) {
  const did: string[] = [];
  const context: ActionContext = {
    track: track(),
    locked: false,
    covered: false,
    destinations: DESTINATIONS,
    transport: {
      togglePlayback: () => did.push('toggle'),
      stopEditor: () => did.push('stop'),
      toggleMetronome: () => did.push('metronome'),
      stepTrack: (d) => did.push(`track ${d}`),
      stepBlock: (d) => did.push(`block ${d}`),
    },
    toggleLoop: (id) => did.push(`loop ${id}`),
    manual,
    latch: manual.createLatch(),
    sendCues: (cues) => did.push(`send ${cues.map((c) => c.id).join(',')}`),
    notice: (key) => did.push(`notice ${key}`),
    ...fields,
  };
  runControllerAction(command, context);
  return did;
}

describe('controller actions in the editor', () => {
  it.each([
    ['transport-play-pause', {}, ['toggle']],
    ['transport-stop', {}, ['stop']],
    ['metronome-toggle', {}, ['metronome']],
    ['track-prev', {}, ['track -1']],
    ['track-next', {}, ['track 1']],
    ['block-prev', {}, ['block -1']],
    ['block-next', {}, ['block 1']],
    ['track-loop-toggle', {}, ['loop t1']],
    ['track-loop-toggle', { locked: true }, []],
    ['transport-play-pause', { covered: true }, []],
    ['song-pedal:p1', { covered: true }, []],
    ['bank-next', {}, []],
    ['song-pedal:p1', {}, ['send sus on']],
    ['midi-cue:sus', {}, ['send sus on']],
    ['song-pedal:p2', {}, ['notice midiSongDeviceUnavailable']],
    ['song-pedal:p3', {}, ['notice midiSongDeviceUnavailable']],
    ['song-pedal:p4', {}, ['notice midiSongDeviceUnavailable']],
    ['song-pedal:p5', {}, ['notice midiSongDeviceUnavailable']],
    ['song-pedal:p6', {}, ['send first on,second on']],
    ['song-pedal:p9', {}, ['notice midiSongActionUnavailable']],
    ['song-pedal:p1', { track: track({ presetControlMode: 'automatic' }) }, ['notice midiSongActionUnavailable']],
    ['song-pedal:p1', { track: track({ midiCues: [] }) }, ['notice midiSongActionUnavailable']],
    ['song-pedal:p1', { track: null }, ['notice midiSongActionUnavailable']],
  ] as [string, Partial<ActionContext>, string[]][])('%s %o', (action, fields, did) => {
    expect(run({ id: 'm1', action }, fields)).toEqual(did);
  });

  it('a release lets a held cue go, and tells nothing when no cue matches', () => {
    expect(run({ id: 'm1', action: 'song-pedal:p1', trigger: 'release' })).toEqual(['send sus off']);
    expect(run({ id: 'm1', action: 'song-pedal:p9', trigger: 'release' })).toEqual([]);
  });

  // The controller module sends a command only on the trigger its mapping names: each one acts, once.
  it.each([
    ['transport-play-pause', 'release', ['toggle']],
    ['transport-stop', 'release', ['stop']],
    ['block-next', 'release', ['block 1']],
    ['track-prev', 'change', ['track -1']],
    ['metronome-toggle', 'press', ['metronome']],
  ])('%s mapped to fire on %s acts', (action, trigger, did) => {
    expect(run({ id: 'm1', action, trigger })).toEqual(did);
  });
});
