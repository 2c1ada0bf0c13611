import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { RuntimeContext } from '../app/RuntimeContext';
import { ConfirmationProvider } from '../confirm';
import { I18nProvider } from '../i18n';
import type { MidiCue, RepertoireDocument } from '../model/types';
import { createAudioService } from '../services/audio';
import type { AudioFiles } from '../services/library';
import { createMidiService } from '../services/midi';
import { StagePowerClient } from '../services/stagePower';
import { documentFixture } from '../test/fixtures';
import { Workspace } from './Workspace';

// The native side as the program's own MIDI senders reach it: every command
// they call through the bridge is recorded and answered as the shell would.
const bridge = vi.hoisted(() => ({ calls: [] as [string, unknown][] }));
vi.mock('../services/bridge', async (original) => ({
  ...(await original<typeof import('../services/bridge')>()),
  invoke: async (name: string, args: unknown) => {
    bridge.calls.push([name, args]);
    return null;
  },
}));

const PROJECT_KEY = 'orvenda-data-v1';

const cc = (id: string, destinationId: string, controller: number, value: number, fields: Partial<MidiCue> = {}): MidiCue => ({
  id,
  name: id,
  destinationId,
  trigger: 'timeline',
  messages: [{ kind: 'cc', controller, value }],
  ...fields,
});

function mount(doc: RepertoireDocument) {
  localStorage.setItem(PROJECT_KEY, JSON.stringify(doc));
  const engine: string[] = [];
  let position = 0;
  const call = vi.fn(async (name: string) => {
    engine.push(name);
    if (name === 'audio_load_stems') return 32;
    if (name === 'audio_peaks') return [0.1, 0.2];
    if (name === 'audio_status') return { position, error: null };
    return null;
  });
  const files: AudioFiles = { pathExists: async () => true, findLibraryAudio: async () => ({}), copyToFolder: async (p) => p, pickAudio: async () => null };
  render(
    <RuntimeContext.Provider value={{ desktop: true, params: { perform: false, groupCode: '', joinGroup: false, shareToken: null } }}>
      <I18nProvider>
        <ConfirmationProvider>
          <Workspace
            audio={createAudioService({ desktop: true, call: call as never })}
            midi={createMidiService({ desktop: true, syncPorts: async () => [] })}
            stagePowerClient={new StagePowerClient({ desktop: true, perform: async () => null, listen: async () => () => {} })}
            files={files}
            desktop
            now={() => 1_700_000_000_000}
          />
        </ConfirmationProvider>
      </I18nProvider>
    </RuntimeContext.Provider>,
  );
  return {
    engine,
    /** Where the engine reports the playhead from now on. */
    at: (seconds: number) => {
      position = seconds;
    },
  };
}

/** What reached the MIDI ports: the port, then each message's kind, channel, controller and value. */
const sentToPorts = () =>
  bridge.calls
    .filter(([name]) => name === 'midi_send_messages')
    .map(([, args]) => {
      const { portName, messages } = args as { portName: string; messages: { kind: string; channel: number; controller: number; value: number }[] };
      return [portName, ...messages.map((m) => `${m.kind} ${m.channel} ${m.controller}=${m.value}`)].join(' ');
    });

beforeEach(() => {
  localStorage.clear();
  bridge.calls.length = 0;
});
afterEach(cleanup);

describe('the open song\'s MIDI cues in the editor', { timeout: 20_000 }, () => {
  it('sends the load cue on opening, a timeline cue as the playhead passes it, and the next song\'s load cue', async () => {
    const doc = documentFixture();
    doc.tracks.t1.presetControlMode = 'midi-script';
    doc.tracks.t1.midiCues = [cc('volume', 'd1', 7, 100, { trigger: 'load' }), cc('wah', 'd1', 11, 64, { atSec: 5 })];
    doc.tracks.t2.presetControlMode = 'midi-script';
    doc.tracks.t2.midiCues = [cc('reverb', 'd2', 91, 30, { trigger: 'load' })];
    const view = mount(doc);
    // Opening the song sends its load cue.
    await vi.waitFor(() => expect(sentToPorts()).toEqual(['Port A cc 0 7=100']), { timeout: 5000 });
    await vi.waitFor(() => expect(view.engine).toContain('audio_load_stems'), { timeout: 5000 });

    fireEvent.keyDown(document.body, { key: ' ', code: 'Space' });
    await vi.waitFor(() => expect(view.engine).toContain('audio_play'), { timeout: 5000 });
    // The start restores the state at its point: the load cue, not yet the timeline cue at 5 s.
    await vi.waitFor(() => expect(sentToPorts()).toEqual(['Port A cc 0 7=100', 'Port A cc 0 7=100']), { timeout: 5000 });
    await vi.waitFor(() => expect(view.engine).toContain('audio_status'), { timeout: 5000 });
    expect(sentToPorts()).toHaveLength(2);

    // The poll reads the playhead past 5 s: the timeline cue goes out, once.
    view.at(6);
    await vi.waitFor(() => expect(sentToPorts()).toEqual(['Port A cc 0 7=100', 'Port A cc 0 7=100', 'Port A cc 0 11=64']), { timeout: 5000 });
    const polls = view.engine.filter((n) => n === 'audio_status').length;
    await vi.waitFor(() => expect(view.engine.filter((n) => n === 'audio_status').length).toBeGreaterThan(polls + 1), { timeout: 5000 });
    expect(sentToPorts()).toHaveLength(3);

    // Another song opened: playback stops and its own load cue goes out on its destination.
    fireEvent.click(screen.getByText('Second', { selector: '.track-title' }).closest('li')!);
    await vi.waitFor(() => expect(sentToPorts().slice(3)).toEqual(['Port B cc 1 91=30']), { timeout: 5000 });
    await act(async () => {});
  });
});
