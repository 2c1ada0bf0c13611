import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { I18nProvider } from '../i18n';
import { storeLang } from '../i18n/lang';
import type { RepertoireDocument } from '../model/types';
import type { PresetSendingService } from '../presets/sending';
import type { KestrinResponse } from '../services/records/kestrin';
import { documentFixture } from '../test/fixtures';
import { type PedalboardMountProps, PedalboardMount } from './PedalboardMount';

beforeEach(() => storeLang('en'));
afterEach(cleanup);

const target = (id: string) => ({ id, ready: true, pluginsReady: true, midiPort: '', name: '', active: false, activeSlot: '' });
const status = (instanceId: string) => ({ protocolVersion: 3, ok: true, ready: true, audioReady: true, instanceId, targets: [target('rack-2')] }) as unknown as KestrinResponse;

function rackDocument(): RepertoireDocument {
  const doc = documentFixture();
  doc.presetDestinations.push({ id: 'dq', kind: 'quorrel', name: 'Rack', enabled: true, channel: 1, qlinkTargetId: 'rack-2' } as never);
  doc.presetGroups.push({ id: 'gq', name: 'Rack', targetId: 'dq' });
  doc.presets.push({ id: 'pq', name: 'Rack lead', program: 3, group: 'gq' });
  doc.pedalboardBanks = [{ id: 'bk1', name: 'Songs', presetIds: ['pq', 'p1', null, null] }];
  return doc;
}

/** The companion host as the service answers it, scripted per command; it records every call with its arguments. */
function fakeHost(activated: () => Partial<KestrinResponse>) {
  const calls: string[] = [];
  const service: PedalboardMountProps['service'] = {
    loadBank: async (bankId, slots) => {
      calls.push(`loadBank ${bankId} ${JSON.stringify(slots)}`);
      return { ...status('q-1'), bankReady: true, bankId } as KestrinResponse;
    },
    activateBankSlot: async (slot, bankId) => {
      calls.push(`activateBankSlot ${slot} ${bankId}`);
      return { ...status('q-1'), ...activated() } as KestrinResponse;
    },
    control: async (targetId, pairs) => {
      calls.push(`control ${targetId} ${JSON.stringify(pairs)}`);
      return status('q-1');
    },
  };
  return { calls, service };
}

function mount(service: PedalboardMountProps['service'], sent: string[], given: Partial<PedalboardMountProps> = {}) {
  const sending: PresetSendingService = {
    sendBlockPresetNow: async (_doc, command) => void sent.push(`send ${command.route?.kind} ${command.program}`),
    sendControlChange: async (route, cc, value) => void sent.push(`cc ${route.kind} ${cc}=${value}`),
  };
  let props: PedalboardMountProps = {
    doc: rackDocument(),
    updateProject: () => {},
    desktop: true,
    quorrelEnabled: true,
    preloadPedalboardBanks: true,
    muteInactive: false,
    status: status('q-1'),
    recoveryToken: 0,
    onStatus: () => {},
    service,
    sending,
    targets: [target('rack-2')],
    onProblem: () => {},
    onClose: () => {},
    ...given,
  };
  const view = render(
    <I18nProvider>
      <PedalboardMount {...props} />
    </I18nProvider>,
  );
  const update = (patch: Partial<PedalboardMountProps>) => {
    props = { ...props, ...patch };
    // The workspace stores an edit and hands the new project back.
    view.rerender(
      <I18nProvider>
        <PedalboardMount {...props} />
      </I18nProvider>,
    );
  };
  return update;
}

const slot = (letter: string) => document.querySelector<HTMLButtonElement>(`[data-slot="${letter}"]`)!;
const KEY = 'bk1:0:pq:rack-2:3:unsupported=1:unavailable=';

describe('the standalone pedalboard over the companion host', { timeout: 20_000 }, () => {
  it('loads the bank under its key, switches a slot by that key, and reloads when the host restarts', async () => {
    const host = fakeHost(() => ({ activated: true }));
    const sent: string[] = [];
    const update = mount(host.service, sent);
    await act(async () => {});
    await act(async () => fireEvent.click(slot('A')));
    await act(async () => fireEvent.click(slot('B')));
    expect(host.calls).toEqual([`loadBank ${KEY} [{"slot":0,"targetId":"rack-2","program":3}]`, `activateBankSlot 0 ${KEY}`]);
    expect(sent).toEqual(['send midi 1']);
    update({ status: status('q-2') });
    await act(async () => {});
    expect(host.calls.at(-1)).toBe(`loadBank ${KEY} [{"slot":0,"targetId":"rack-2","program":3}]`);
  });

  it.each([
    { before: 'no status yet', first: null },
    { before: 'a host not ready yet', first: { ...status('q-1'), ready: false, targets: [] } as KestrinResponse },
  ])('a screen opened while there is $before loads the bank as soon as the host is ready', async ({ first }) => {
    const host = fakeHost(() => ({ activated: true }));
    const update = mount(host.service, [], { status: first, targets: [] });
    await act(async () => {});
    expect(host.calls).toEqual([]);
    update({ status: status('q-1'), targets: [target('rack-2')] });
    await act(async () => {});
    expect(host.calls).toEqual([`loadBank ${KEY} [{"slot":0,"targetId":"rack-2","program":3}]`]);
    expect(slot('A').disabled).toBe(false);
  });

  it('a host holding another bank refuses the switch: the selection comes back and the bank is loaded again, so the screen is never stuck', async () => {
    let answer: Partial<KestrinResponse> = { activated: false, error: 'Quorrel pedalboard bank changed before activation' };
    const host = fakeHost(() => answer);
    const sent: string[] = [];
    mount(host.service, sent);
    await act(async () => {});
    await act(async () => fireEvent.click(slot('A')));
    await act(async () => {});
    expect(host.calls.filter((c) => c.startsWith('loadBank'))).toHaveLength(2);
    expect(slot('A').querySelector('img')!.getAttribute('src')).toBe('/assets/pedalboard/footswitch.png');
    answer = { activated: true };
    await act(async () => fireEvent.click(slot('A')));
    expect(host.calls.at(-1)).toBe(`activateBankSlot 0 ${KEY}`);
    expect(slot('A').querySelector('img')!.getAttribute('src')).toBe('/assets/pedalboard/footswitch-active.png');
    expect(sent).toEqual([]);
  });
});

describe('the pedalboard screen\'s controller commands', { timeout: 20_000 }, () => {
  it.each(['press', 'release', 'change'])('a slot mapped to fire on %s selects it once', async (trigger) => {
    const host = fakeHost(() => ({ activated: true }));
    const sent: string[] = [];
    let feed: ((command: { id: string; action: string; trigger?: string }) => void) | null = null;
    const update = mount(host.service, sent);
    update({ controllers: { subscribe: (listener) => ((feed = listener), () => (feed = null)) } });
    await act(async () => {});
    await act(async () => feed?.({ id: '1', action: 'slot-2', trigger }));
    expect(sent).toEqual(['send midi 1']);
    expect(slot('B').querySelector('img')!.getAttribute('src')).toBe('/assets/pedalboard/footswitch-active.png');
  });
});

describe('the standalone pedalboard in the workspace', { timeout: 20_000 }, () => {
  it('stores every edit of the screen in the project, and auditions and modifications go out through the preset sending', async () => {
    const host = fakeHost(() => ({ activated: true }));
    const sent: string[] = [];
    let doc = rackDocument();
    const stored: string[] = [];
    let update: (patch: Partial<PedalboardMountProps>) => void = () => {};
    const updateProject: PedalboardMountProps['updateProject'] = (change) => {
      const next = change(doc);
      stored.push(Object.keys(next).filter((key) => next[key] !== doc[key]).join(','));
      doc = next;
      update({ doc });
    };
    update = mount(host.service, sent, { updateProject, quorrelEnabled: false });
    await act(async () => {});
    await act(async () => fireEvent.click(slot('B')));
    await act(async () => fireEvent.click(screen.getByRole('button', { name: /^CC 20/ })));
    expect(sent).toEqual(['send midi 1', 'cc midi 20=127']);
    fireEvent.click(screen.getByRole('button', { name: 'Edit' }));
    fireEvent.click(screen.getByRole('button', { name: 'Delete B' }));
    expect(doc.pedalboardBanks?.[0].presetIds).toEqual(['pq', null, null, null]);
    fireEvent.click(slot('C'));
    fireEvent.click(document.querySelector('.preset-picker .picker-audition')!);
    await act(async () => {});
    expect(sent.at(-1)).toMatch(/^send /);
    fireEvent.click(document.querySelector('.preset-picker .picker-none')!);
    fireEvent.click(screen.getByRole('button', { name: 'Classic' }));
    expect(doc.pedalboardMode).toBe('classic');
    fireEvent.click(screen.getByRole('button', { name: 'Delete Clean' }));
    expect(doc.pad).toEqual([]);
    fireEvent.click(screen.getByRole('button', { name: 'A–D banks' }));
    expect(doc.pedalboardMode).toBe('banks');
    fireEvent.click(slot('A'));
    fireEvent.click(document.querySelector('.preset-picker .picker-row:not(.picker-none)')!);
    fireEvent.click(screen.getByRole('button', { name: 'Delete Delay' }));
    expect(doc.padMods).toEqual([]);
    expect(stored).toEqual(['pedalboardBanks', 'pedalboardMode', 'pad', 'pedalboardMode', 'pedalboardBanks', 'padMods']);
  });

  it.each([
    { desktop: true, quorrelEnabled: true, preloadPedalboardBanks: true, loads: true },
    { desktop: false, quorrelEnabled: true, preloadPedalboardBanks: true, loads: false },
    { desktop: true, quorrelEnabled: false, preloadPedalboardBanks: true, loads: false },
    { desktop: true, quorrelEnabled: true, preloadPedalboardBanks: false, loads: false },
  ])('program $desktop, companion host $quorrelEnabled, preloading $preloadPedalboardBanks: the bank is loaded in the host $loads', async ({ loads, ...given }) => {
    const host = fakeHost(() => ({ activated: true }));
    const sent: string[] = [];
    mount(host.service, sent, given);
    await act(async () => {});
    await act(async () => fireEvent.click(slot('A')));
    expect(host.calls.map((call) => call.split(' ')[0])).toEqual(loads ? ['loadBank', 'activateBankSlot'] : []);
    expect(sent).toEqual(loads ? [] : ['send quorrel 3']);
  });

  it('the host\'s every reply becomes the workspace\'s status; a bank it could not load says so on the bank display', async () => {
    const replies: unknown[] = [];
    const refused = { ...status('q-1'), bankReady: false, error: '' } as KestrinResponse;
    const service: PedalboardMountProps['service'] = { loadBank: async () => refused, activateBankSlot: async () => status('q-1'), control: async () => status('q-1') };
    mount(service, [], { onStatus: (reply) => void replies.push(reply) });
    await act(async () => {});
    expect(replies).toEqual([refused]);
    expect(document.querySelector('.pb-bank-display')?.getAttribute('title')).toBe('Loaded bank is unavailable.');
  });

  it('a controller\'s repeat of the same mapping within 60 ms is dropped', async () => {
    const host = fakeHost(() => ({ activated: true }));
    const sent: string[] = [];
    let clock = 1000;
    let feed: ((command: { id: string; action: string; port: string; mappingId: string; value: number }) => void) | null = null;
    mount(host.service, sent, { now: () => clock, controllers: { subscribe: (listener) => ((feed = listener), () => (feed = null)) } });
    await act(async () => {});
    const press = (id: string, action: string, at: number) => act(async () => ((clock = at), feed?.({ id, action, port: 'Pedal', mappingId: 'm1', value: 127 })));
    await press('1', 'slot-2', 1000);
    await press('2', 'slot-1', 1059);
    expect(slot('B').querySelector('img')!.getAttribute('src')).toBe('/assets/pedalboard/footswitch-active.png');
    await press('3', 'slot-1', 1120);
    expect(slot('A').querySelector('img')!.getAttribute('src')).toBe('/assets/pedalboard/footswitch-active.png');
  });
});
