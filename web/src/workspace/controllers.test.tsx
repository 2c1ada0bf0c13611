import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { RuntimeContext } from '../app/RuntimeContext';
import { ConfirmationProvider } from '../confirm';
import { I18nProvider } from '../i18n';
import type { ControllerProfile, MidiInputPayload } from '../midi/controllers';
import { createControllerInput } from '../midi/controllerInput';
import type { RepertoireDocument } from '../model/types';
import { createAudioService } from '../services/audio';
import type { AudioFiles } from '../services/library';
import { createMidiService } from '../services/midi';
import { StagePowerClient } from '../services/stagePower';
import { documentFixture } from '../test/fixtures';
import type { CueSending } from '../audio/transport';
import { Workspace } from './Workspace';

const PORT = 'Foot Controller';

beforeEach(() => localStorage.clear());
afterEach(cleanup);

function mount(doc: RepertoireDocument, profiles: ControllerProfile[], cues?: CueSending) {
  localStorage.setItem('orvenda-data-v1', JSON.stringify(doc));
  const calls: [string, unknown][] = [];
  const call = vi.fn(async (name: string, args: unknown) => {
    calls.push([name, args]);
    if (name === 'audio_load_stems') return 32;
    if (name === 'audio_peaks') return [0.1, 0.2];
    if (name === 'audio_status') return { position: 0, error: null };
    return null;
  });
  let handler: ((payload: MidiInputPayload) => void) | null = null;
  const syncs: string[][] = [];
  const controllerInput = createControllerInput(
    {
      desktop: true,
      listInputs: async () => [PORT],
      syncInputs: async (ports) => {
        syncs.push(ports);
        return ports.map((portName) => ({ portName, connected: true, error: null }));
      },
      listen: async (h) => {
        handler = h;
        return () => {
          handler = null;
        };
      },
      save: () => {},
      log: () => {},
    },
    profiles,
  );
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
            controllerInput={controllerInput}
            {...(cues ? { cues } : {})}
            now={() => 1_700_000_000_000}
          />
        </ConfirmationProvider>
      </I18nProvider>
    </RuntimeContext.Provider>,
  );
  const named = (name: string) => calls.filter(([n]) => n === name).map(([, a]) => a);
  const send = (data: number[]) => act(() => handler?.({ portName: PORT, timestamp: 0, data }));
  return { named, send, syncs, listening: () => handler !== null };
}

const pedal = (action: string, trigger: 'press' | 'release' | 'change' = 'press'): ControllerProfile => ({
  id: 'c1',
  name: 'Board',
  enabled: true,
  portName: PORT,
  mappings: [{ id: 'm1', action, trigger, binding: { messageType: 'cc', channel: 1, number: 64 }, supportsRelease: true }],
});

describe('controllers in the workspace', () => {
  it('opens the controller input, and a pedal pressed and released starts the editor once; with the console open it only shows in the monitor', async () => {
    const view = mount(documentFixture(), [pedal('transport-play-pause')]);
    await vi.waitFor(() => expect(view.listening()).toBe(true));
    expect(view.syncs[0]).toEqual([PORT]);
    await vi.waitFor(() => expect(view.named('audio_load_stems')).toHaveLength(1), { timeout: 20_000 });

    fireEvent.keyDown(window, { key: ',', code: 'Comma', ctrlKey: true });
    fireEvent.click(await screen.findByRole('button', { name: 'Педали и кнопки' }, { timeout: 30_000 }));
    await view.send([0xb0, 64, 127]);
    await view.send([0xb0, 64, 0]);
    expect(await screen.findByText(`${PORT} — CC64 — ch 1 — value 0`, {}, { timeout: 10_000 })).toBeTruthy();
    await act(() => new Promise((r) => setTimeout(r, 50)));
    expect(view.named('audio_play')).toHaveLength(0);

    fireEvent.click(screen.getByRole('button', { name: 'Готово' }));
    await view.send([0xb0, 64, 127]);
    await view.send([0xb0, 64, 0]);
    await vi.waitFor(() => expect(view.named('audio_play')).toHaveLength(1), { timeout: 20_000 });
    await act(() => new Promise((r) => setTimeout(r, 50)));
    expect(view.named('audio_play')).toHaveLength(1);
  }, 90_000);

  it('passes a cue binding only for a manual cue of the open track in MIDI-script mode', async () => {
    const doc = documentFixture();
    doc.tracks.t1.presetControlMode = 'midi-script';
    doc.tracks.t1.midiCues = [{ id: 'sus', name: 'Sustain', destinationId: 'd1', trigger: 'manual', manualBehavior: 'press', messages: [{ kind: 'cc', controller: 64, value: 127 }] }];
    const sent: string[] = [];
    const cues: CueSending = { stateAt: () => [], between: () => [], acrossLoop: () => [], send: async (list) => void sent.push(...list.map((c) => c.id)) };
    // The binding of a cue the song lacks is passed over: the next mapping of the same button fires.
    const view = mount(doc, [{ ...pedal('midi-cue:gone'), mappings: [...pedal('midi-cue:gone').mappings, { ...pedal('midi-cue:sus').mappings[0], id: 'm2' }] }], cues);
    await vi.waitFor(() => expect(view.listening()).toBe(true));
    await vi.waitFor(() => expect(view.named('audio_load_stems')).toHaveLength(1), { timeout: 20_000 });
    await view.send([0xb0, 64, 127]);
    await vi.waitFor(() => expect(sent).toEqual(['sus']), { timeout: 20_000 });
    expect(document.querySelector('.preset-notice')).toBeNull();
  }, 90_000);
});
