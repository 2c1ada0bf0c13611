import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { I18nProvider } from '../i18n';
import { storeLang } from '../i18n/lang';
import type { PedalboardBank, Preset, RepertoireDocument } from '../model/types';
import { normalizeRepertoire } from '../model/normalize';
import type { LoaderAnswer, StandaloneLoader } from '../services/companion/bankLoader';
import { documentFixture } from '../test/fixtures';
import { type PedalboardScreenProps, PedalboardScreen } from './PedalboardScreen';
import { FOOTSWITCH_ACTIVE, createPedalboardCommandFilter } from './boardModel';

beforeEach(() => storeLang('en'));
afterEach(cleanup);

/** The fixture plus a rack destination: `pq`/`pr` play in the companion host, `p1`/`p2` over MIDI; `fxq` goes to the rack, `fx1` to the amp. */
function rackDocument(extra: Partial<RepertoireDocument> = {}): RepertoireDocument {
  const doc = documentFixture();
  doc.presetDestinations.push({ id: 'dq', kind: 'quorrel', name: 'Rack', enabled: true, channel: 1, qlinkTargetId: 'rack-2' } as never);
  doc.presetGroups.push({ id: 'gq', name: 'Rack', targetId: 'dq' });
  doc.presets.push({ id: 'pq', name: 'Rack lead', program: 3, group: 'gq' }, { id: 'pr', name: 'Rack clean', program: 9, group: 'gq' });
  doc.effectGroups.push({ id: 'egq', name: 'Rack switches', targetId: 'dq' });
  doc.effects.push({ id: 'fxq', name: 'Boost', cc: 31, group: 'egq' });
  doc.padMods = ['fx1', 'fxq'];
  doc.pedalboardBanks = [
    { id: 'bk1', name: 'Songs', presetIds: ['pq', 'pr', 'p1', 'ghost'] },
    { id: 'bk2', name: 'Solo', presetIds: ['p2', null, null, null] },
  ];
  return { ...doc, ...extra };
}

interface Harness {
  props: PedalboardScreenProps;
  sent: string[];
  rerender: (patch?: Partial<PedalboardScreenProps>) => void;
}

function show(doc: RepertoireDocument, patch: Partial<PedalboardScreenProps> = {}): Harness {
  const sent: string[] = [];
  let props: PedalboardScreenProps = {
    doc,
    onBanksChange: vi.fn(),
    onPadChange: vi.fn(),
    onPadModsChange: vi.fn(),
    onModeChange: vi.fn(),
    sendPreset: async (preset: Preset) => void sent.push(`preset ${preset.id}`),
    sendControl: async (preset: Preset, cc: number, value: number) => void sent.push(`cc ${cc}=${value} on ${preset.id}`),
    onAudition: vi.fn(),
    loader: null,
    loaderRevision: 'r1',
    onClose: vi.fn(),
    now: () => 1000,
    ...patch,
  };
  const view = render(
    <I18nProvider>
      <PedalboardScreen {...props} />
    </I18nProvider>,
  );
  return {
    get props() {
      return props;
    },
    sent,
    rerender(next = {}) {
      props = { ...props, ...next };
      view.rerender(
        <I18nProvider>
          <PedalboardScreen {...props} />
        </I18nProvider>,
      );
    },
  };
}

const slot = (letter: string) => document.querySelector<HTMLButtonElement>(`[data-slot="${letter}"]`)!;
const isActive = (letter: string) => slot(letter).querySelector('img')!.getAttribute('src') === FOOTSWITCH_ACTIVE;

/** A loader whose answers the test gives; it records what the screen asked. */
function scriptedLoader(answer: Partial<LoaderAnswer> | Promise<LoaderAnswer>, activated = true) {
  const calls: string[] = [];
  const loader: StandaloneLoader = {
    loadBank: async (bank: PedalboardBank) => {
      calls.push(`load ${bank.id}`);
      return answer instanceof Promise ? answer : { key: bank.id, ready: true, error: '', residentSlots: [], unavailableSlots: [], ...answer };
    },
    activateLoadedSlot: async (n: number) => {
      calls.push(`activate ${n}`);
      return activated;
    },
    sendLoadedControl: async (cc: number, value: number) => {
      calls.push(`loaded cc ${cc}=${value}`);
      return true;
    },
    forgetTarget: () => void calls.push('forget'),
  };
  return { loader, calls };
}

describe('the standalone pedalboard: banks and editing', { timeout: 20_000 }, () => {
  it('steps without wrap on its buttons and with wrap from the controller', () => {
    const h = show(rackDocument());
    const next = screen.getByRole<HTMLButtonElement>('button', { name: 'next bank' });
    const previous = screen.getByRole<HTMLButtonElement>('button', { name: 'previous bank' });
    expect(previous.disabled).toBe(true);
    fireEvent.click(next);
    expect(screen.getByText('Bank 2 / 2')).toBeTruthy();
    expect(next.disabled).toBe(true);
    h.rerender({ command: { id: 'c1', action: 'bank-next' } });
    expect(screen.getByText('Bank 1 / 2')).toBeTruthy();
    h.rerender({ command: { id: 'c2', action: 'bank-prev' } });
    expect(screen.getByText('Bank 2 / 2')).toBeTruthy();
  });

  it('opens in edit mode only when neither the rack nor pinned modifications hold anything', () => {
    show(rackDocument({ pad: [], padMods: [] }));
    expect(screen.getByRole<HTMLButtonElement>('button', { name: 'Edit' }).getAttribute('aria-pressed')).toBe('true');
    cleanup();
    show(rackDocument({ pad: [], padMods: ['fx1'] }));
    expect(screen.getByRole<HTMLButtonElement>('button', { name: 'Edit' }).getAttribute('aria-pressed')).toBe('false');
  });

  it('adds a bank of four empty slots named by its number, and never deletes the last bank', () => {
    const one = rackDocument({ pad: [], padMods: [], pedalboardBanks: [{ id: 'bk1', name: 'Songs', presetIds: ['pq', null, null, null] }] });
    const h = show(one);
    expect(screen.getByRole<HTMLButtonElement>('button', { name: 'Delete bank' }).disabled).toBe(true);
    fireEvent.click(screen.getByRole<HTMLButtonElement>('button', { name: 'Add bank' }));
    const banks = vi.mocked(h.props.onBanksChange).mock.calls[0][0];
    expect(banks).toHaveLength(2);
    expect(banks[1]).toMatchObject({ name: 'Банк 2', presetIds: [null, null, null, null] });
    expect(banks[1].id).toMatch(/^pedal-bank-2-1000-[0-9a-z]{4}$/);
  });

  it('in edit mode a slot opens the picker with its preset, a pick assigns it, and the delete button empties it', () => {
    const h = show(rackDocument({ pad: [], padMods: [] }));
    fireEvent.click(slot('C'));
    const picker = document.querySelector('.preset-picker') as HTMLElement;
    expect(picker).not.toBeNull();
    fireEvent.change(within(picker).getByRole('searchbox'), { target: { value: 'Rack clean' } });
    fireEvent.click(picker.querySelector('.picker-audition')!);
    expect(vi.mocked(h.props.onAudition).mock.calls[0][0].id).toBe('pr');
    fireEvent.click(picker.querySelector('.picker-row:not(.picker-none)')!);
    expect(vi.mocked(h.props.onBanksChange).mock.calls.at(-1)?.[0][0].presetIds).toEqual(['pq', 'pr', 'pr', 'ghost']);
    fireEvent.click(screen.getByRole<HTMLButtonElement>('button', { name: 'Delete B' }));
    expect(vi.mocked(h.props.onBanksChange).mock.calls.at(-1)?.[0][0].presetIds).toEqual(['pq', null, 'p1', 'ghost']);
    expect(h.sent).toEqual([]);
  });

  it('a project of six rack presets and no banks has two banks, the second half empty', () => {
    const doc = documentFixture();
    delete doc.pedalboardBanks;
    doc.pad = ['a', 'b', 'c', 'd', 'e', 'f'];
    const normalized = normalizeRepertoire(doc) as RepertoireDocument;
    expect(normalized.pedalboardBanks).toEqual([
      { id: 'pedal-bank-1', name: 'Банк 1', presetIds: ['a', 'b', 'c', 'd'] },
      { id: 'pedal-bank-2', name: 'Банк 2', presetIds: ['e', 'f', null, null] },
    ]);
  });
});

describe('the standalone pedalboard: slot presses', { timeout: 20_000 }, () => {
  it('without preloading every slot is sent the ordinary way; a missing preset is disabled and marked', () => {
    const h = show(rackDocument());
    fireEvent.click(slot('A'));
    fireEvent.click(slot('C'));
    expect(h.sent).toEqual(['preset pq', 'preset p1']);
    expect(isActive('C') && !isActive('A')).toBe(true);
    expect(slot('D').disabled).toBe(true);
    expect(slot('D').getAttribute('title')).toBe('The plug-in for this slot is not loaded.');
  });

  it('resident slots switch in the host, a MIDI fallback slot is sent, and a refused switch restores the selection', async () => {
    const { loader, calls } = scriptedLoader({ residentSlots: [0, 1], unavailableSlots: [3] }, true);
    const h = show(rackDocument(), { loader });
    await act(async () => {});
    await act(async () => fireEvent.click(slot('A')));
    await act(async () => fireEvent.click(slot('C')));
    expect(calls).toEqual(['load bk1', 'activate 0', 'forget']);
    expect(h.sent).toEqual(['preset p1']);

    const refused = scriptedLoader({ residentSlots: [0, 1], unavailableSlots: [3] }, false);
    h.rerender({ loader: refused.loader });
    await act(async () => {});
    await act(async () => fireEvent.click(slot('A')));
    expect(isActive('C')).toBe(true);
    expect(isActive('A')).toBe(false);
    expect(refused.calls).toEqual(['load bk1', 'activate 0']);
  });

  it('slots wait while the bank loads and take a new bank state only for the latest load', async () => {
    let finish: (answer: LoaderAnswer) => void = () => {};
    const pending = new Promise<LoaderAnswer>((resolve) => (finish = resolve));
    const { loader } = scriptedLoader(pending);
    const h = show(rackDocument(), { loader });
    expect(slot('A').disabled).toBe(true);
    fireEvent.click(slot('A'));
    expect(h.sent).toEqual([]);
    await act(async () => finish({ key: 'k', ready: false, error: 'Loaded bank is unavailable.', residentSlots: [], unavailableSlots: [0, 1, 2] }));
    expect(slot('A').disabled).toBe(true);
    expect(slot('A').getAttribute('title')).toBe('The plug-in for this slot is not loaded.');
    expect(screen.getByTitle('Loaded bank is unavailable.')).toBeTruthy();
    // A new revision (a host restart) makes the old state count as loading until the new answer.
    h.rerender({ loaderRevision: 'r2', loader: scriptedLoader({ residentSlots: [0, 1] }).loader });
    await act(async () => {});
    expect(slot('A').disabled).toBe(false);
  });

  it('modifications go 127 and 0 to the switched rack, and those of another destination go 0 before the next preset', async () => {
    const { loader, calls } = scriptedLoader({ residentSlots: [0, 1], unavailableSlots: [3] });
    const h = show(rackDocument(), { loader });
    await act(async () => {});
    await act(async () => fireEvent.click(slot('A')));
    expect(screen.queryByText('Delay')).toBeNull();
    await act(async () => fireEvent.click(screen.getByRole<HTMLButtonElement>('button', { name: /Boost/ })));
    await act(async () => fireEvent.click(slot('C')));
    expect(calls).toEqual(['load bk1', 'activate 0', 'loaded cc 31=127', 'loaded cc 31=0', 'forget']);
    expect(h.sent).toEqual(['preset p1']);
    await act(async () => fireEvent.click(screen.getByRole<HTMLButtonElement>('button', { name: /Delay/ })));
    await act(async () => fireEvent.click(screen.getByRole<HTMLButtonElement>('button', { name: /Delay/ })));
    expect(h.sent).toEqual(['preset p1', 'cc 20=127 on p1', 'cc 20=0 on p1']);
  });
});

describe('the standalone pedalboard: classic rack and controller commands', { timeout: 20_000 }, () => {
  it('steps through stations with wrap; with none selected previous takes the last, and the selected one pressed again sends nothing', () => {
    const h = show(rackDocument({ pedalboardMode: 'classic', pad: ['p1', 'pq', 'pr'] }));
    h.rerender({ command: { id: 'c1', action: 'classic-prev' } });
    expect(h.sent).toEqual(['preset pr']);
    h.rerender({ command: { id: 'c2', action: 'classic-next' } });
    expect(h.sent).toEqual(['preset pr', 'preset p1']);
    fireEvent.click(screen.getByRole<HTMLButtonElement>('button', { name: /Clean/ }));
    expect(h.sent).toHaveLength(2);
    expect(screen.getByText('3 presets')).toBeTruthy();
  });

  it('bank, slot, preset and effect commands act only outside edit mode where the table says', async () => {
    const h = show(rackDocument());
    h.rerender({ command: { id: 'c1', action: 'slot-3' } });
    h.rerender({ command: { id: 'c2', action: 'preset:p2' } });
    h.rerender({ command: { id: 'c3', action: 'effect:fx1' } });
    h.rerender({ command: { id: 'c4', action: 'effect:fxq' } });
    await act(async () => {});
    expect(h.sent).toEqual(['preset p1', 'preset p2', 'cc 20=127 on p2']);
    fireEvent.click(screen.getByRole<HTMLButtonElement>('button', { name: 'Edit' }));
    h.rerender({ command: { id: 'c5', action: 'slot-1' } });
    h.rerender({ command: { id: 'c6', action: 'preset:pq' } });
    expect(h.sent).toHaveLength(3);
  });

  it.each([
    ['a slot command in the banks layout passes', [['slot-1', 'p', 'm1', 127, 0, false]], [true]],
    ['bank and slot commands are dropped in the classic layout', [['bank-next', 'p', 'm1', 127, 0, true], ['slot-2', 'p', 'm2', 127, 0, true]], [false, false]],
    ['classic commands are dropped in the banks layout', [['classic-next', 'p', 'm1', 127, 0, false]], [false]],
    ['a repeat of the same port, mapping and value within 60 ms is dropped', [['bank-next', 'p', 'm1', 127, 0, false], ['bank-next', 'p', 'm1', 127, 59, false], ['bank-next', 'p', 'm1', 127, 119, false]], [true, false, true]],
    ['another value, port or mapping is no repeat', [['bank-next', 'p', 'm1', 127, 0, false], ['bank-next', 'p', 'm1', 0, 1, false], ['bank-next', 'q', 'm1', 127, 2, false], ['bank-next', 'p', 'm2', 127, 3, false]], [true, true, true, true]],
    ['preset and effect commands pass in both layouts', [['preset:p1', 'p', 'm1', 1, 0, true], ['effect:fx1', 'p', 'm2', 1, 0, false]], [true, true]],
  ] as const)('%s', (_, commands, expected) => {
    let clock = 0;
    const pass = createPedalboardCommandFilter(() => clock);
    const got = commands.map(([action, port, mappingId, value, at, classic]) => {
      clock = at;
      return pass({ action, port, mappingId, value }, classic);
    });
    expect(got).toEqual(expected);
  });
});
