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

function show(doc: RepertoireDocument, loadReply: Partial<KestrinResponse>) {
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
    plain: { ...transport, sendControlChange: async () => {} },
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
  };
  render(
    <I18nProvider>
      <ManualBoardView board={board} context={context} />
    </I18nProvider>,
  );
  return sent;
}

const slot = (letter: string) => document.querySelector<HTMLButtonElement>(`[data-slot="${letter}"]`)!;

describe('the Perform view\'s manual board', { timeout: 20_000 }, () => {
  it('a failed load disables the rack slot with its tooltip, shows the error on the counter, and leaves MIDI slots playing', async () => {
    const sent = show(rackDocument(), { bankReady: false, error: '' });
    await act(async () => {});
    expect(slot('A').disabled).toBe(true);
    expect(slot('A').title).toBe('The plug-in for this slot is not loaded.');
    expect(slot('C').disabled && slot('C').title === 'The plug-in for this slot is not loaded.').toBe(true);
    expect(slot('D').textContent).toContain('empty');
    expect(screen.getByText('1/1').getAttribute('title')).toBe('loadedBankUnavailable');
    await act(async () => fireEvent.click(slot('B')));
    expect(sent).toEqual(['program 1', 'program 1']);
    expect(slot('B').className).toContain('active');
  });

  it('a loaded bank switches a slot in the host; the classic layout without rack presets says how to add them', async () => {
    const sent = show(rackDocument(), { bankReady: true, bankId: 'bk1:0:pq:rack-2:3:unsupported=1,2:unavailable=2' });
    await act(async () => {});
    await act(async () => fireEvent.click(slot('A')));
    expect(sent).toEqual(['program 1', 'slot 0']);
    cleanup();
    show(rackDocument({ pedalboardMode: 'classic', pad: [] }), {});
    await act(async () => {});
    expect(screen.getByText('Add presets in edit mode')).toBeTruthy();
    expect(screen.getByText('Classic · 0 presets')).toBeTruthy();
  });
});
