import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { I18nProvider } from '../i18n';
import { storeLang } from '../i18n/lang';
import type { RepertoireDocument } from '../model/types';
import type { KestrinResponse } from '../services/records/kestrin';
import { block, documentFixture, track } from '../test/fixtures';
import { ManualBoardView } from './ManualBoardView';
import { type BoardContext, ManualBoard } from './manualBoard';

beforeEach(() => storeLang('en'));
afterEach(cleanup);

const target = (id: string) => ({ id, ready: true, pluginsReady: true, midiPort: '', name: '', active: false, activeSlot: '' });
const status = (extra: Partial<KestrinResponse> = {}) => ({ protocolVersion: 3, ok: true, ready: true, audioReady: true, targets: [target('rack-2')], ...extra }) as KestrinResponse;

function rackDocument(extra: Partial<RepertoireDocument> = {}): RepertoireDocument {
  const doc = documentFixture();
  doc.presetDestinations.push({ id: 'dq', kind: 'quorrel', name: 'Rack', enabled: true, channel: 1, qlinkTargetId: 'rack-2' } as never);
  doc.presetGroups.push({ id: 'gq', name: 'Rack', targetId: 'dq' });
  doc.presets.push({ id: 'pq', name: 'Rack lead', program: 3, group: 'gq' });
  doc.pedalboardBanks = [{ id: 'bk1', name: 'Songs', presetIds: ['pq', 'p1', 'ghost', null] }];
  return { ...doc, ...extra };
}

function show(doc: RepertoireDocument, loadReply: Partial<KestrinResponse>, extra: Partial<BoardContext> = {}) {
  const sent: string[] = [];
  const transport = {
    sendProgram: async (_route: unknown, program: number | null) => void sent.push(`program ${program}`),
    sendBlock: async () => {},
    prepareBlock: async () => false,
    activatePreparedPreset: async () => false,
  };
  const board = new ManualBoard({
    service: {
      loadBank: async () => status(loadReply),
      activateBankSlot: async (slot) => (sent.push(`slot ${slot}`), status({ activated: true })),
      control: async () => status(),
    },
    claim: async () => true,
    plain: { ...transport, sendControlChange: async (_route, cc, value) => void sent.push(`cc ${cc}=${value}`) },
    songTransport: () => transport,
    operation: () => 0,
    resetAutomation: () => {},
    onStatus: () => {},
    report: () => {},
    t: (key) => key,
  });
  const context: BoardContext = {
    doc,
    track: track('t1', { presetControlMode: 'pedalboard', blocks: [block('b1', { presetId: 'p1' })] }),
    index: 0,
    entryIndex: 0,
    desktop: true,
    engineHeld: false,
    loading: false,
    inBreak: false,
    nativeActive: false,
    preparing: false,
    preload: true,
    quorrelEnabled: true,
    muteInactive: false,
    status: status(),
    recoveryToken: 0,
    outputRevision: 0,
    ...extra,
  };
  const view = render(
    <I18nProvider>
      <ManualBoardView board={board} context={context} />
    </I18nProvider>,
  );
  const command = (id: string, action: string) =>
    view.rerender(
      <I18nProvider>
        <ManualBoardView board={board} context={context} command={{ id, action }} />
      </I18nProvider>,
    );
  return { sent, command };
}

/** A board of plain MIDI presets only: nothing to load, every press sent at once. */
const midiOnly = (doc: RepertoireDocument, extra: Partial<BoardContext> = {}): Parameters<typeof show> => [doc, {}, { quorrelEnabled: false, status: null, ...extra }];

const slot = (letter: string) => document.querySelector<HTMLButtonElement>(`[data-slot="${letter}"]`)!;

describe('the Perform view\'s manual board', { timeout: 20_000 }, () => {
  it('a failed load disables the rack slot with its tooltip, shows the error on the counter, and leaves MIDI slots playing', async () => {
    const { sent } = show(rackDocument(), { bankReady: false, error: '' });
    await act(async () => {});
    expect(slot('A').disabled).toBe(true);
    expect(slot('A').title).toBe('The plug-in for this slot is not loaded.');
    expect(slot('C').disabled && slot('C').title === 'The plug-in for this slot is not loaded.').toBe(true);
    expect(slot('D').textContent).toContain('empty');
    // A slot that plays, and an empty one, say nothing.
    expect([slot('B').title, slot('D').title]).toEqual(['', '']);
    expect(screen.getByText('1/1').getAttribute('title')).toBe('loadedBankUnavailable');
    await act(async () => fireEvent.click(slot('B')));
    expect(sent).toEqual(['program 1', 'program 1']);
    expect(slot('B').className).toContain('active');
  });

  it('a loaded bank switches a slot in the host; the classic layout without rack presets says how to add them', async () => {
    const { sent } = show(rackDocument(), { bankReady: true, bankId: 'bk1:0:pq:rack-2:3:unsupported=1,2:unavailable=2' });
    await act(async () => {});
    await act(async () => fireEvent.click(slot('A')));
    expect(sent).toEqual(['program 1', 'slot 0']);
    cleanup();
    show(rackDocument({ pedalboardMode: 'classic', pad: [] }), {});
    await act(async () => {});
    expect(screen.getByText('Add presets in edit mode')).toBeTruthy();
    expect(screen.getByText('Classic · 0 presets')).toBeTruthy();
  });

  it('the bank bar steps both ways round the banks; a bank without a name reads by its number; only the chosen slot is lit', async () => {
    const doc = documentFixture();
    doc.pedalboardBanks = [
      { id: 'bk1', name: 'Verses', presetIds: ['p1', null, null, null] },
      { id: 'bk2', name: '', presetIds: ['p2', 'p1', null, null] },
      { id: 'bk3', name: 'Solos', presetIds: ['p1', 'p2', null, null] },
    ];
    show(...midiOnly(doc));
    await act(async () => {});
    const shown = () => [document.querySelector('.pf-manual-bank-name')?.textContent, document.querySelector('.pf-manual-bank-count')?.textContent];
    const lit = () => ['A', 'B', 'C', 'D'].filter((letter) => slot(letter).className.includes('active'));
    expect(shown()).toEqual(['Verses', '1/3']);
    expect(lit()).toEqual(['A']);
    const step = (name: string) => act(async () => fireEvent.click(screen.getByRole('button', { name })));
    await step('Next');
    expect(shown()).toEqual(['Bank 2', '2/3']);
    expect(lit()).toEqual(['A']);
    await step('Previous');
    await step('Previous');
    expect(shown()).toEqual(['Solos', '3/3']);
    await step('Next');
    expect(shown()).toEqual(['Verses', '1/3']);
  });

  it('without any bank the bar reads bank 1 of 1 and every slot is empty', async () => {
    show(...midiOnly({ ...documentFixture(), pedalboardBanks: [] }));
    await act(async () => {});
    expect([document.querySelector('.pf-manual-bank-name')?.textContent, document.querySelector('.pf-manual-bank-count')?.textContent]).toEqual(['Bank 1', '1/1']);
    expect(['A', 'B', 'C', 'D'].map((letter) => [slot(letter).disabled, slot(letter).title, slot(letter).textContent])).toEqual(
      ['A', 'B', 'C', 'D'].map((letter) => [true, '', `${letter}empty`]),
    );
  });

  it('the modifications of the chosen preset read their number, name and state; a press switches one and sends it; a preset without any shows no row', async () => {
    const doc = documentFixture();
    doc.effects.push({ id: 'fx2', name: '', cc: 21, group: 'eg1' });
    doc.padMods = ['fx1', 'fx2'];
    doc.presets.push({ id: 'p3', name: 'Keys', program: 5, group: 'g3' });
    doc.pedalboardBanks = [{ id: 'bk1', name: 'Songs', presetIds: ['p1', 'p3', null, null] }];
    const { sent } = show(...midiOnly(doc));
    await act(async () => {});
    const effects = () => [...document.querySelectorAll<HTMLButtonElement>('.pf-manual-effect')];
    const read = () => effects().map((b) => [b.querySelector('.pb-program')?.textContent, b.querySelector('.pb-slot-name')?.textContent, b.querySelector('.pb-mod-state')?.textContent, b.getAttribute('aria-pressed'), b.classList.contains('active')]);
    expect(read()).toEqual([
      ['CC 20', 'Delay', 'off', 'false', false],
      ['CC 21', 'CC 21', 'off', 'false', false],
    ]);
    sent.splice(0);
    await act(async () => fireEvent.click(effects()[0]));
    expect(read()[0]).toEqual(['CC 20', 'Delay', 'on', 'true', true]);
    expect(sent).toEqual(['cc 20=127']);
    await act(async () => fireEvent.click(slot('B')));
    expect(document.querySelector('.pf-manual-effects')).toBeNull();
  });

  it('the classic grid lights the chosen pad preset; a press chooses one, previous and next step round the pad', async () => {
    const doc = documentFixture();
    doc.presets.push({ id: 'p3', name: 'Keys', program: 5, group: 'g1' });
    doc.pedalboardMode = 'classic';
    doc.pad = ['p1', 'p2', 'p3'];
    show(...midiOnly(doc));
    await act(async () => {});
    const lit = () => [...document.querySelectorAll('.pf-manual-classic-grid button.active')].map((b) => b.textContent);
    expect(lit()).toEqual(['Clean']);
    const press = (name: string) => act(async () => fireEvent.click(screen.getByRole('button', { name })));
    await press('Lead');
    expect(lit()).toEqual(['Lead']);
    await press('Next');
    expect(lit()).toEqual(['Keys']);
    await press('Next');
    expect(lit()).toEqual(['Clean']);
    await press('Previous');
    expect(lit()).toEqual(['Keys']);
    cleanup();
    // A song whose first block names no preset: the pad shows, nothing lit.
    show(...midiOnly(doc, { track: track('t2', { presetControlMode: 'pedalboard', blocks: [block('b1')] }) }));
    await act(async () => {});
    expect(document.querySelectorAll('.pf-manual-classic-grid button')).toHaveLength(3);
    expect(lit()).toEqual([]);
  });

  it('a controller command acts once, however often the screen is drawn again with it', async () => {
    const doc = documentFixture();
    doc.pedalboardBanks = [0, 1, 2].map((i) => ({ id: `bk${i}`, name: `Bank ${i}`, presetIds: ['p1', null, null, null] }));
    const board = show(...midiOnly(doc));
    await act(async () => {});
    await act(async () => board.command('c1', 'bank-next'));
    await act(async () => board.command('c1', 'bank-next'));
    expect(document.querySelector('.pf-manual-bank-name')?.textContent).toBe('Bank 1');
    await act(async () => board.command('c2', 'bank-next'));
    expect(document.querySelector('.pf-manual-bank-name')?.textContent).toBe('Bank 2');
  });

  it('shows nothing without a song', async () => {
    show(...midiOnly(documentFixture(), { track: undefined }));
    await act(async () => {});
    expect(document.querySelector('.pf-manual-board')).toBeNull();
  });
});
