import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { I18nProvider } from '../i18n';
import type { ControllerProfile, MidiInputPayload } from '../midi/controllers';
import { createControllerInput } from '../midi/controllerInput';
import { emptyRepertoire, type RepertoireDocument } from '../model/types';
import { PedalsPane } from './PedalsPane';

afterEach(cleanup);
beforeEach(() => localStorage.setItem('lang', 'en'));

const PORT = 'Foot Controller';

function mount(profiles: ControllerProfile[], project: RepertoireDocument = emptyRepertoire()) {
  let handler: ((payload: MidiInputPayload) => void) | null = null;
  const saved: (readonly ControllerProfile[])[] = [];
  const input = createControllerInput(
    {
      desktop: true,
      listInputs: async () => [PORT, 'Keys'],
      syncInputs: async (ports) => ports.map((portName) => ({ portName, connected: portName === PORT, error: portName === PORT ? null : 'gone' })),
      listen: async (h) => {
        handler = h;
        return () => {};
      },
      save: (list) => saved.push(list),
      log: () => {},
    },
    profiles,
  );
  input.start();
  input.setConsoleOpen(true);
  let clock = 1000;
  const view = render(
    <I18nProvider>
      <PedalsPane controllers={input} project={project} now={() => clock++} />
    </I18nProvider>,
  );
  const send = (data: number[], portName = PORT) => act(() => handler?.({ portName, timestamp: 0, data }));
  return { input, view, saved, send, profiles: () => input.snapshot().profiles };
}

const board = (extra: Partial<ControllerProfile> = {}): ControllerProfile => ({
  id: 'c1',
  name: 'Board',
  enabled: true,
  portName: PORT,
  mappings: [{ id: 'm1', action: 'transport-play-pause', trigger: 'press', supportsRelease: false }],
  ...extra,
});

// A loaded machine renders slowly; nothing here waits on real time.
describe('the Pedals pane', { timeout: 30_000 }, () => {
  it('offers one large button without controllers and adds the first one with a play/pause mapping', async () => {
    const p = mount([]);
    expect(screen.getByText('0/0 enabled')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Connect a MIDI controller' }));
    expect(p.profiles()).toHaveLength(1);
    expect(p.profiles()[0]).toMatchObject({ name: 'MIDI-контроллер', enabled: true, portName: '', mappings: [{ action: 'transport-play-pause', trigger: 'press' }] });
    expect(p.saved.at(-1)).toEqual(p.profiles());
    expect(await screen.findByText('port not found')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Add controller' }));
    expect(p.profiles()[1].name).toBe('MIDI-контроллер 2');
    expect(screen.getByText('2/2 enabled')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Remove controller 2' })).toBeTruthy();
  });

  it('learns a pressed and released button into the mapping, showing each step and the monitor', async () => {
    const p = mount([board({ portName: '' })]);
    expect(screen.getByText('Waiting for a controller signal…')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Assign' }));
    expect(screen.getByText('Press a button or pedal…')).toBeTruthy();
    p.send([0xb0, 64, 127]);
    expect(screen.getByText('Release the button…')).toBeTruthy();
    expect(screen.getByText(`${PORT} — CC64 — ch 1 — value 127`)).toBeTruthy();
    expect(document.querySelector('.midi-monitor.receiving')).not.toBeNull();
    p.send([0xb0, 64, 0]);
    expect(screen.getByText('CC64 — ch 1')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Assign' })).toBeTruthy();
    expect(p.profiles()[0]).toMatchObject({ portName: PORT, mappings: [{ binding: { messageType: 'cc', channel: 1, number: 64 }, supportsRelease: true }] });
    // The learned port is offered and its status follows the input sync.
    expect(await screen.findByText('connected')).toBeTruthy();
  });

  it('cancels learning, and a deleted mapping ends it', () => {
    const p = mount([board()]);
    fireEvent.click(screen.getByRole('button', { name: 'Assign' }));
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    p.send([0xb0, 64, 127]);
    expect(p.profiles()[0].mappings[0].binding).toBeUndefined();
    fireEvent.click(screen.getByRole('button', { name: 'Assign' }));
    fireEvent.click(screen.getByRole('button', { name: 'Remove mapping' }));
    p.send([0xb0, 64, 127]);
    expect(p.profiles()[0].mappings).toEqual([]);
  });

  it('warns about a conflict, shows a missing port, and disables the trigger choice of a program change', () => {
    const pc = { messageType: 'programChange' as const, channel: 1, number: 3 };
    mount([
      board({
        portName: 'Unplugged',
        mappings: [
          { id: 'm1', action: 'slot-1', trigger: 'press', binding: pc, supportsRelease: false },
          { id: 'm2', action: 'transport-stop', trigger: 'press', binding: pc, supportsRelease: false },
        ],
      }),
    ]);
    expect(screen.getAllByText('This button has another assignment. Keep one assignment or learn a different button.')).toHaveLength(2);
    expect(screen.getByRole('option', { name: 'Unplugged (port not found)' })).toBeTruthy();
    expect(screen.getByRole('option', { name: '— select a port —' })).toBeTruthy();
    for (const radio of screen.getAllByRole('radio', { hidden: true })) expect((radio as HTMLInputElement).disabled).toBe(true);
    expect(screen.getAllByText('PC3 — ch 1')).toHaveLength(2);
  });

  it('stores the chosen action: song button, presets, effects and legacy cue bindings', () => {
    const project: RepertoireDocument = {
      ...emptyRepertoire(),
      presets: [{ id: 'p1', name: 'Clean' } as never, { id: 'p2', name: 'Lead' } as never],
      effects: [{ id: 'e1', name: '', cc: 20, group: 'g' }],
      tracks: {
        t1: {
          id: 't1',
          title: 'Song',
          midiCues: [{ id: 'cue1', name: '', destinationId: 'd', trigger: 'manual', messages: [] }],
        } as never,
      },
    };
    const p = mount([board()], project);
    const action = () => screen.getByRole('combobox', { name: 'What to do' });
    const mapping = () => p.profiles()[0].mappings[0];
    fireEvent.change(action(), { target: { value: '__preset' } });
    expect(mapping().action).toBe('preset:p1');
    fireEvent.change(screen.getByRole('combobox', { name: 'Activate a specific preset' }), { target: { value: 'p2' } });
    expect(mapping().action).toBe('preset:p2');
    fireEvent.change(action(), { target: { value: '__effect' } });
    expect(mapping().action).toBe('effect:e1');
    expect(screen.getByRole('option', { name: 'CC20 — CC20' })).toBeTruthy();
    fireEvent.change(action(), { target: { value: 'midi-cue:cue1' } });
    expect(mapping().action).toBe('midi-cue:cue1');
    expect(within(action()).getByRole('option', { name: 'Song — MIDI' })).toBeTruthy();
    expect(document.querySelector('.pedals-hint')?.textContent).toBe('On press');
    fireEvent.change(action(), { target: { value: 'song-pedal:' } });
    expect(mapping().action).toBe('song-pedal:m1');
    expect(screen.getByText('Press only')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Add a song button' }));
    expect(p.profiles()[0].mappings[1]).toMatchObject({ name: 'Button 2' });
    expect(p.profiles()[0].mappings[1].action).toBe(`song-pedal:${p.profiles()[0].mappings[1].id}`);
    fireEvent.click(screen.getByRole('button', { name: 'Add mapping' }));
    expect(p.profiles()[0].mappings[2]).toMatchObject({ action: 'transport-play-pause', trigger: 'press' });
  });

  it('shows a disabled controller as disabled without its mappings', () => {
    const p = mount([board()]);
    fireEvent.click(screen.getByRole('checkbox', { name: 'Board' }));
    expect(p.profiles()[0].enabled).toBe(false);
    expect(screen.getByText('disabled')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Assign' })).toBeNull();
    expect(screen.getByText('0/1 enabled')).toBeTruthy();
  });
});

describe('learning that waits for a release', { timeout: 30_000 }, () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('ends after 2.5 s without a release and marks the button press-only', async () => {
    const p = mount([board({ mappings: [{ id: 's', action: 'song-pedal:s', trigger: 'press', name: 'Solo', supportsRelease: true }] })]);
    fireEvent.click(screen.getByRole('button', { name: 'Assign' }));
    p.send([0x90, 60, 100]);
    expect(screen.getByText('Release the button…')).toBeTruthy();
    await act(async () => void (await vi.advanceTimersByTimeAsync(2500)));
    expect(screen.getByText('NOTE60 — ch 1')).toBeTruthy();
    expect(screen.getByText('Press only')).toBeTruthy();
    expect(p.profiles()[0].mappings[0].supportsRelease).toBe(false);
  });
});
