import { describe, expect, it } from 'vitest';
import { createMidiService } from '../services/midi';
import type { MidiPortStatus } from '../services/records/midi';
import { mvaveProgramSysex, unsendableProgramText } from './midiMessages';
import { NOT_ACTIVATED, NOT_PREPARED, SONG_CHANGED, type Caller, nativeSongTransport, scheduleMidiTimeline, schedulePresetTimeline } from './senders';

function recorder(answer: (name: string, args: unknown) => unknown = () => null) {
  const calls: [string, unknown][] = [];
  const call = (async (name: string, args: unknown) => {
    calls.push([name, args]);
    return answer(name, args);
  }) as Caller;
  return { calls, deps: { desktop: true, call, portsSettled: async () => {} } };
}

const song = { trackId: 't1', entryIndex: 2 };
const midiRoute = { kind: 'midi' as const, portName: 'Port A', channel: 3, destinationName: 'Amp' };
const mkRoute = { ...midiRoute, deviceProfile: 'mvave-mk300' as const };
const rack = { kind: 'quorrel' as const, targetId: 'rack-1', destinationName: 'Rack' };

describe('scheduleMidiTimeline', () => {
  it('waits for port synchronisations queued before it, then arms the built cues', async () => {
    const order: string[] = [];
    let release: (statuses: MidiPortStatus[]) => void = () => {};
    const midi = createMidiService({ desktop: true, syncPorts: () => new Promise((resolve) => (release = resolve)) });
    void midi.syncMidiOutputs(['Port A']).then(() => order.push('ports'));
    const { deps, calls } = recorder((name) => {
      order.push(name);
      return null;
    });
    const destinations = [{ id: 'd1', kind: 'midi' as const, name: 'Amp', enabled: true, portName: 'Port A', channel: 2 }];
    const cue = { id: 'c', name: '', destinationId: 'd1', trigger: 'timeline' as const, atSec: 3, messages: [{ kind: 'cc' as const, controller: 1, value: 9 }] };
    const sent = scheduleMidiTimeline({ ...deps, portsSettled: midi.portsSettled }, [cue], destinations);
    await Promise.resolve();
    expect(calls).toEqual([]);
    release([]);
    expect(await sent).toBe(true);
    expect(order).toEqual(['ports', 'audio_schedule_midi_timeline']);
    expect(calls[0][1]).toEqual({ cues: [{ atSec: 3, onPlay: false, portName: 'Port A', messages: [{ kind: 'cc', channel: 1, controller: 1, value: 9 }] }] });
    expect(await scheduleMidiTimeline({ ...deps, desktop: false }, [cue], destinations)).toBe(false);
  });

  it('arms the preset timeline the same way, behind the ports, and clears it with an empty list', async () => {
    let release: (statuses: MidiPortStatus[]) => void = () => {};
    const midi = createMidiService({ desktop: true, syncPorts: () => new Promise((resolve) => (release = resolve)) });
    void midi.syncMidiOutputs(['Port A']);
    const { deps, calls } = recorder();
    const sent = schedulePresetTimeline({ ...deps, portsSettled: midi.portsSettled }, [], true);
    await Promise.resolve();
    expect(calls).toEqual([]);
    release([]);
    expect(await sent).toBe(true);
    expect(calls).toEqual([['audio_schedule_preset_timeline', { blocks: [], replayCurrent: true }]]);
    expect(await schedulePresetTimeline({ ...deps, desktop: false }, [])).toBe(false);
  });
});

describe('nativeSongTransport', () => {
  it.each([
    [midiRoute, 128, [[7, 1]], [{ kind: 'pc', channel: 3, program: 127 }, { kind: 'cc', channel: 3, controller: 7, value: 1 }]],
    [midiRoute, 0.6, [], [{ kind: 'pc', channel: 3, program: 0 }]],
    [mkRoute, 150, [], [{ kind: 'sysex', data: mvaveProgramSysex(150) }]],
    [midiRoute, null, [[1, 2]], [{ kind: 'cc', channel: 3, controller: 1, value: 2 }]],
  ] as const)('sends %j program %s with %j as the song\'s manual MIDI', async (route, program, pairs, messages) => {
    const { deps, calls } = recorder(() => true);
    await nativeSongTransport(deps, song).sendBlock(route, program, pairs as unknown as [number, number][]);
    expect(calls).toEqual([['audio_manual_midi', { trackId: 't1', entryIndex: 2, portName: 'Port A', messages }]]);
  });

  it('never masks a program above 128 onto another preset: the rest is sent and the program named', async () => {
    const { deps, calls } = recorder(() => true);
    const transport = nativeSongTransport(deps, song);
    await expect(transport.sendBlock(midiRoute, 129, [[7, 1]])).rejects.toThrow(unsendableProgramText(129));
    await expect(transport.sendProgram(midiRoute, 200)).rejects.toThrow(unsendableProgramText(200));
    expect(calls).toEqual([['audio_manual_midi', { trackId: 't1', entryIndex: 2, portName: 'Port A', messages: [{ kind: 'cc', channel: 3, controller: 7, value: 1 }] }]]);
    expect(unsendableProgramText(129)).not.toMatch(/^MIDI: /);
  });

  it('fails when the song is no longer current and sends nothing outside the desktop', async () => {
    const { deps, calls } = recorder(() => false);
    await expect(nativeSongTransport(deps, song).sendProgram(midiRoute, 3)).rejects.toThrow(SONG_CHANGED);
    const page = recorder(() => true);
    await nativeSongTransport({ ...page.deps, desktop: false }, song).sendProgram(midiRoute, 3);
    expect(page.calls).toEqual([]);
    expect(calls).toHaveLength(1);
  });

  it('prepares then activates a companion preset, and only controls without a program', async () => {
    const { deps, calls } = recorder((name) => (name === 'kestrin_prepare' ? { protocolVersion: 3, prepared: true, generation: 41 } : { protocolVersion: 3, activated: true }));
    const transport = nativeSongTransport(deps, song);
    await transport.sendBlock(rack, 200, [[20, 127]]);
    await transport.sendBlock(rack, null, [[21, 0]]);
    const expected = { expectedTrackId: 't1', expectedEntryIndex: 2 };
    expect(calls).toEqual([
      ['kestrin_prepare', { targetId: 'rack-1', program: 128, ccs: [{ cc: 20, value: 127 }], ...expected }],
      ['kestrin_activate', { targetId: 'rack-1', generation: 41, ...expected }],
      ['kestrin_control', { targetId: 'rack-1', ccs: [{ cc: 21, value: 0 }], ...expected }],
    ]);
  });

  it('keeps a prepared generation per target until it is activated once', async () => {
    const { deps, calls } = recorder((name) => (name === 'kestrin_prepare' ? { protocolVersion: 3, prepared: true, generation: 7 } : { protocolVersion: 3, activated: true }));
    const transport = nativeSongTransport(deps, song);
    expect(await transport.prepareBlock(rack, 5, [])).toBe(true);
    expect(await transport.prepareBlock(rack, null, [])).toBe(false);
    expect(await transport.activatePreparedPreset(rack)).toBe(true);
    expect(await transport.activatePreparedPreset(rack)).toBe(false);
    expect(await transport.prepareBlock(midiRoute, 2, [])).toBe(false);
    // A MIDI block went out when it was "prepared": nothing waits for it, so the caller never takes it as activated.
    expect(await transport.activatePreparedPreset(midiRoute)).toBe(false);
    expect(calls.map(([name]) => name)).toEqual(['kestrin_prepare', 'kestrin_activate', 'audio_manual_midi']);
  });

  it('a preparation the host refuses answers false, and the generation an older one left is not activated after it', async () => {
    const replies = [
      { protocolVersion: 3, prepared: true, generation: 7 },
      { protocolVersion: 3, prepared: false, generation: 0, error: '' },
      { protocolVersion: 3, prepared: true, generation: 9 },
    ];
    const { deps, calls } = recorder((name) => (name === 'kestrin_prepare' ? replies.shift() : { protocolVersion: 3, activated: true }));
    const transport = nativeSongTransport(deps, song);
    expect(await transport.prepareBlock(rack, 5, [])).toBe(true);
    expect(await transport.prepareBlock(rack, 6, [])).toBe(false);
    expect(await transport.activatePreparedPreset(rack)).toBe(false);
    expect(await transport.prepareBlock(rack, 7, [])).toBe(true);
    expect(await transport.activatePreparedPreset(rack)).toBe(true);
    expect(calls.filter(([name]) => name === 'kestrin_activate').map(([, args]) => (args as { generation: number }).generation)).toEqual([9]);
  });

  it.each([
    [{ protocolVersion: 3, prepared: false, generation: 0, error: '' }, NOT_PREPARED],
    [{ protocolVersion: 3, prepared: true, generation: 3, activated: false }, NOT_ACTIVATED],
    [{ prepared: true, generation: 3, activated: true }, 'Incompatible Quorrel protocol 0; expected 3'],
  ])('refuses a reply %j with %s', async (reply, text) => {
    const { deps } = recorder(() => reply);
    await expect(nativeSongTransport(deps, song).sendProgram(rack, 4)).rejects.toThrow(text);
  });
});
