import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { I18nProvider } from '../i18n';
import { createMidiService } from '../midi/service';
import type { PresetDestination } from '../model/types';
import type { MidiPortStatus } from '../services/records/midi';
import { DevicesPane, type DevicesPaneProps } from './DevicesPane';
import { deviceStatus, deviceTitle, savedName } from './devicesModel';

afterEach(cleanup);

const dest = (id: string, extra: Partial<PresetDestination> = {}): PresetDestination => ({ id, kind: 'midi', name: '', enabled: true, portName: 'Port A', channel: 1, ...extra });

describe('a device card', () => {
  it.each<[string, Partial<PresetDestination>, string, string]>([
    ['named', { name: ' Amp ' }, 'Amp', 'Amp'],
    ['a model but no name', { deviceProfile: 'kemper-profiler' }, 'Profiler', 'Profiler'],
    ['generic without name: the port', { deviceProfile: 'generic' }, 'Port A', 'Port A'],
    ['nothing at all', { portName: '' }, '', ''],
  ])('%s', (_, fields, title, saved) => {
    expect(deviceTitle(dest('d', fields))).toBe(title);
    expect(savedName(dest('d', fields))).toBe(saved);
  });

  it.each<[string, Partial<PresetDestination>, MidiPortStatus[], string]>([
    ['its port connected', {}, [{ portName: 'Port A', connected: true, error: null }], 'portConnected'],
    ['its port failed', {}, [{ portName: 'Port A', connected: false, error: 'gone' }], 'notConnected'],
    ['no port', { portName: '' }, [], 'devicesChoosePort'],
    ['disabled', { enabled: false }, [], 'portDisabled'],
  ])('status with %s', (_, fields, statuses, expected) => {
    expect(deviceStatus(dest('d', fields), statuses)).toBe(expected);
  });
});

function mount(overrides: Partial<DevicesPaneProps> = {}) {
  // "Gone" does not open; "Left" is open but its device left the graph.
  const syncPorts = vi.fn(async (ports: string[]) =>
    ports.map((portName) => ({ portName, connected: portName !== 'Gone' && portName !== 'Left', error: portName === 'Gone' ? 'MIDI port not found: Gone' : null })),
  );
  const midi = createMidiService({ desktop: true, syncPorts, listPorts: async () => ['Port A', 'Port B'], log: () => {} });
  const props: DevicesPaneProps = {
    desktop: true,
    destinations: [],
    onDestinationsChange: vi.fn(),
    statuses: [],
    midi,
    transport: { sendProgram: vi.fn(async () => {}) },
    companionInUse: false,
    targets: [],
    muteInactive: false,
    onMuteInactiveChange: vi.fn(),
    ...overrides,
  };
  localStorage.setItem('lang', 'en');
  const view = render(
    <I18nProvider>
      <DevicesPane {...props} />
    </I18nProvider>,
  );
  return { props, syncPorts, view };
}

const card = (title: string) => screen.getByText(title, { selector: '.device-card-title' }).closest('li') as HTMLElement;
const field = (scope: HTMLElement, label: string) => within(scope).getByLabelText(label) as HTMLInputElement & HTMLSelectElement;

describe('the Devices pane', { timeout: 20_000 }, () => {
  it('adds one unsaved device that saves under its port name once it has a port', async () => {
    const { props } = mount();
    await act(async () => {});
    fireEvent.click(screen.getByRole('button', { name: 'Add device' }));
    expect((screen.getByRole('button', { name: 'Add device' }) as HTMLButtonElement).disabled).toBe(true);
    const c = card('New device');
    expect(within(c).getByText('Choose a port')).toBeDefined();
    const save = within(c).getByRole('button', { name: 'Save device' }) as HTMLButtonElement;
    expect(save.disabled).toBe(true);
    fireEvent.change(field(c, 'MIDI output port'), { target: { value: 'Port B' } });
    fireEvent.change(field(c, 'Channel'), { target: { value: '20' } });
    fireEvent.blur(field(c, 'Channel'));
    fireEvent.click(within(card('Port B')).getByRole('button', { name: 'Save device' }));
    expect(props.onDestinationsChange).toHaveBeenCalledWith([expect.objectContaining({ kind: 'midi', name: 'Port B', portName: 'Port B', channel: 16, deviceProfile: 'generic', pcDisplayBase: 1, enabled: true })]);
    expect((props.onDestinationsChange as ReturnType<typeof vi.fn>).mock.calls[0][0][0].id).toMatch(/^midi-[0-9a-f-]{36}$/);
  });

  it('keeps a port that is not listed, marked missing; M-Vave hides the numbering and the rack choice', async () => {
    const onChange = vi.fn();
    mount({ destinations: [dest('a', { name: 'Amp', portName: 'Old port' })], onDestinationsChange: onChange, companionInUse: true, targets: [{ id: 'rack-1', ready: true, midiPort: 'X' }] });
    await act(async () => {});
    const c = card('Amp');
    expect([...field(c, 'MIDI output port').options].map((o) => o.textContent)).toEqual(['— select a port —', 'Old port (port not found)', 'Port A', 'Port B']);
    expect(within(c).queryByLabelText('Program Change')).not.toBeNull();
    expect(within(c).queryByLabelText('How to switch presets')).not.toBeNull();
    fireEvent.change(field(c, 'Device model'), { target: { value: 'mvave-mk300' } });
    expect(onChange).toHaveBeenCalledWith([expect.objectContaining({ deviceProfile: 'mvave-mk300', pcDisplayBase: 1, qlinkBridgeTargetId: '' })]);
    cleanup();
    mount({ destinations: [dest('a', { name: 'Amp', deviceProfile: 'mvave-mk300' })], companionInUse: true });
    await act(async () => {});
    expect(within(card('Amp')).queryByLabelText('Program Change')).toBeNull();
    expect(within(card('Amp')).queryByLabelText('How to switch presets')).toBeNull();
  });

  it('tests a device: the syncs of the test, then the preset, and the answers', async () => {
    const { props, syncPorts } = mount({ destinations: [dest('a', { name: 'Amp', channel: 3 }), dest('b', { name: 'Fx', portName: 'Port B' }), dest('c', { name: 'Off', enabled: false, portName: 'Port C' })] });
    await act(async () => {});
    const c = card('Amp');
    fireEvent.change(field(c, 'Test preset'), { target: { value: '5' } });
    fireEvent.blur(field(c, 'Test preset'));
    await act(async () => fireEvent.click(within(c).getByRole('button', { name: 'Test' })));
    expect(syncPorts).toHaveBeenLastCalledWith(['Port A', 'Port B'], false);
    expect(props.transport.sendProgram).toHaveBeenCalledWith({ kind: 'midi', portName: 'Port A', channel: 2, destinationName: 'Amp' }, 5);
    expect(within(c).getByRole('status').textContent).toContain('Command sent. Did the preset change?');
    fireEvent.click(within(c).getByRole('button', { name: 'It did not change' }));
    expect(within(c).getByRole('status').textContent).toBe('Check the device MIDI input and channel. If the number differs by 1, change numbering in advanced settings.');
  });

  it.each<[string, Partial<DevicesPaneProps>, PresetDestination, string]>([
    ['outside the desktop', { desktop: false }, dest('a', { name: 'Amp' }), 'MIDI output testing requires the desktop app.'],
    ['a port that does not open', {}, dest('a', { name: 'Amp', portName: 'Gone' }), 'MIDI port not found: Gone'],
    ['a port whose device left', {}, dest('a', { name: 'Amp', portName: 'Left' }), 'Port disconnected. Check the cable and refresh.'],
  ])('a test %s fails with the card saying why', async (_, overrides, d, text) => {
    const { props } = mount({ destinations: [d], ...overrides });
    await act(async () => {});
    await act(async () => fireEvent.click(within(card('Amp')).getByRole('button', { name: 'Test' })));
    expect(within(card('Amp')).getByRole('status').textContent).toBe(text);
    expect(props.transport.sendProgram).not.toHaveBeenCalled();
  });

  it('Refresh lists the ports again and reopens them; an empty list says so; the silent toggle flips the setting', async () => {
    let listed = ['Port A'];
    const syncPorts = vi.fn(async (ports: string[]) => ports.map((portName) => ({ portName, connected: true, error: null })));
    const midi = createMidiService({ desktop: true, syncPorts, listPorts: async () => listed });
    const { props } = mount({ midi, destinations: [dest('a', { name: 'Amp' }), { id: 'q', kind: 'quorrel', name: 'Quorrel', enabled: true }] });
    await act(async () => {});
    expect(screen.queryByText('No MIDI outputs found')).toBeNull();
    listed = [];
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Refresh' })));
    expect(screen.getByText('No MIDI outputs found')).toBeDefined();
    expect(syncPorts).toHaveBeenLastCalledWith(['Port A'], true);
    const toggle = document.querySelector('.midi-silent-toggle') as HTMLButtonElement;
    expect(toggle.getAttribute('aria-pressed')).toBe('false');
    fireEvent.click(toggle);
    expect(props.onMuteInactiveChange).toHaveBeenCalledWith(true);
  });

  it('follows the statuses without Refresh: the card, and the port list with them', async () => {
    let listed = ['Port A'];
    const midi = createMidiService({ desktop: true, syncPorts: async () => [], listPorts: async () => listed });
    const amp = [dest('a', { name: 'Amp' })];
    const { props, view } = mount({ midi, destinations: amp, statuses: [{ portName: 'Port A', connected: true, error: null }] });
    await act(async () => {});
    expect(within(card('Amp')).getByText('connected')).toBeDefined();
    const rerender = async (statuses: MidiPortStatus[]) => {
      view.rerender(
        <I18nProvider>
          <DevicesPane {...props} statuses={statuses} />
        </I18nProvider>,
      );
      await act(async () => {});
    };
    // The device left: not connected, and the list no longer has its port.
    listed = [];
    await rerender([{ portName: 'Port A', connected: false, error: null }]);
    expect(within(card('Amp')).getByText('not connected')).toBeDefined();
    expect(screen.getByText('No MIDI outputs found')).toBeDefined();
    expect([...field(card('Amp'), 'MIDI output port').options].map((o) => o.textContent)).toContain('Port A (port not found)');
    // Back.
    listed = ['Port A'];
    await rerender([{ portName: 'Port A', connected: true, error: null }]);
    expect(within(card('Amp')).getByText('connected')).toBeDefined();
    expect(screen.queryByText('No MIDI outputs found')).toBeNull();
  });
});
