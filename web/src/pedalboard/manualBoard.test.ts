import { describe, expect, it } from 'vitest';
import type { RepertoireDocument, Track } from '../model/types';
import type { PresetRoute } from '../presets/library';
import type { KestrinResponse } from '../services/records/kestrin';
import { block, documentFixture, track } from '../test/fixtures';
import { type BoardContext, type BoardDeps, ManualBoard } from './manualBoard';

const t = (key: string) => `<${key}>`;
const target = (id: string) => ({ id, ready: true, pluginsReady: true, midiPort: '', name: '', active: false, activeSlot: '' });
const hostStatus = (extra: Partial<KestrinResponse> = {}) =>
  ({ protocolVersion: 3, ok: true, ready: true, audioReady: true, instanceId: 'q-1', targets: [target('rack-2')], bankReady: false, bankId: '', ...extra }) as KestrinResponse;

/** Rack presets `pq`/`pr` (companion host), MIDI presets `p1`/`p2`; `fxq` goes to the rack, `fx1` to the amp. */
function rackDocument(banks: (string | null)[][]): RepertoireDocument {
  const doc = documentFixture();
  doc.presetDestinations.push({ id: 'dq', kind: 'quorrel', name: 'Rack', enabled: true, channel: 1, qlinkTargetId: 'rack-2' } as never);
  doc.presetGroups.push({ id: 'gq', name: 'Rack', targetId: 'dq' });
  doc.presets.push({ id: 'pq', name: 'Rack lead', program: 3, group: 'gq' }, { id: 'pr', name: 'Rack clean', program: 9, group: 'gq' });
  doc.effectGroups.push({ id: 'egq', name: 'Rack switches', targetId: 'dq' });
  doc.effects.push({ id: 'fxq', name: 'Boost', cc: 31, group: 'egq' });
  doc.padMods = ['fx1', 'fxq'];
  doc.pad = ['p1', 'pq', 'pr'];
  doc.pedalboardBanks = banks.map((presetIds, i) => ({ id: `bk${i + 1}`, name: `B${i + 1}`, presetIds }));
  return doc;
}

const song = (first: string | null, extra: Partial<Track> = {}) => track('t1', { presetControlMode: 'pedalboard', blocks: [block('b1', { presetId: first }), block('b2')], ...extra });

const settle = async () => {
  for (let i = 0; i < 20; i++) await new Promise((resolve) => setTimeout(resolve, 0));
};

interface Rig {
  board: ManualBoard;
  calls: string[];
  context: BoardContext;
  update: (patch: Partial<BoardContext>) => void;
  host: { loadBank: (bankId: string) => Promise<Partial<KestrinResponse>> };
  claims: boolean[];
  operation: { value: number };
  /** What the board put in the screen's status line: a failure, or null for a send that went out. */
  reports: (string | null)[];
}

const routeName = (route: PresetRoute | null) => (route ? (route.kind === 'midi' ? `midi:${route.portName}` : `rack:${route.targetId}`) : '-');

function rig(doc: RepertoireDocument, extra: Partial<BoardContext> = {}): Rig {
  const calls: string[] = [];
  const claims: boolean[] = [];
  const reports: (string | null)[] = [];
  const operation = { value: 0 };
  const host = { loadBank: async (bankId: string): Promise<Partial<KestrinResponse>> => ({ bankReady: true, bankId }) };
  const transport = (name: string) => ({
    sendProgram: async (route: PresetRoute, program: number | null) => void calls.push(`${name} program ${routeName(route)} ${program}`),
    sendBlock: async (route: PresetRoute, program: number | null, pairs: readonly [number, number][]) =>
      void calls.push(`${name} block ${routeName(route)} ${program} ${JSON.stringify(pairs)}`),
    prepareBlock: async () => false,
    activatePreparedPreset: async () => false,
  });
  // Every reply tells which bank the host holds, as the host does.
  let held: Partial<KestrinResponse> = {};
  const deps: BoardDeps = {
    service: {
      loadBank: async (bankId, slots, entry) => {
        calls.push(`loadBank ${bankId} ${JSON.stringify(slots.map((s) => s.slot))} ${entry ? entry.entryIndex : '-'}`);
        const reply = await host.loadBank(bankId);
        held = { bankReady: reply.bankReady, bankId: reply.bankId };
        return hostStatus(reply);
      },
      activateBankSlot: async (slot, bankId, entry) => {
        calls.push(`activateBankSlot ${slot} ${bankId} ${entry ? entry.entryIndex : '-'}`);
        return hostStatus({ ...held, activated: true });
      },
      control: async (targetId, pairs, entry) => {
        calls.push(`control ${targetId} ${JSON.stringify(pairs)} ${entry ? entry.entryIndex : '-'}`);
        return hostStatus(held);
      },
    },
    claim: async (trackId, entryIndex) => {
      calls.push(`claim ${trackId} ${entryIndex}`);
      return claims.length > 0 ? (claims.shift() as boolean) : true;
    },
    plain: { ...transport('plain'), sendControlChange: async (route, cc, value) => void calls.push(`plain cc ${routeName(route)} ${cc}=${value}`) },
    songTransport: (entry) => transport(`song#${entry.entryIndex}`),
    operation: () => operation.value,
    resetAutomation: () => {},
    // The workspace takes every reply as the host's current status.
    onStatus: (reply) => queueMicrotask(() => apply({ status: reply })),
    report: (problem) => void reports.push(problem),
    t,
  };
  const board = new ManualBoard(deps);
  const apply = (patch: Partial<BoardContext>) => {
    // Outside a group plan the entry the engine checks is the song's place in the set.
    context = { ...context, ...('index' in patch && !('entryIndex' in patch) ? { entryIndex: patch.index } : {}), ...patch };
    board.update(context);
  };
  let context: BoardContext = {
    doc,
    track: song('pq'),
    index: 0,
    entryIndex: extra.index ?? 0,
    desktop: true,
    engineHeld: false,
    loading: false,
    inBreak: false,
    nativeActive: false,
    preparing: false,
    preload: true,
    quorrelEnabled: true,
    muteInactive: false,
    status: hostStatus(),
    recoveryToken: 0,
    outputRevision: 0,
    ...extra,
  };
  board.update(context);
  return {
    board,
    calls,
    get context() {
      return context;
    },
    update: apply,
    host,
    claims,
    operation,
    reports,
  };
}

const KEY_Q_MIDI = 'bk1:0:pq:rack-2:3|1:pr:rack-2:9:unsupported=2:unavailable=';

describe('the manual board: the bank in the companion host', () => {
  it('a bank of MIDI presets only falls back without asking the host, and a slot goes straight out over MIDI', async () => {
    const r = rig(rackDocument([['p1', 'p2', null, null]]), { track: song('p1') });
    await settle();
    expect(r.board.state.bank).toMatchObject({ status: 'fallback', error: '<loadedBankRoutingFallback>' });
    r.board.selectSlot(1);
    await settle();
    expect(r.calls).toEqual(['plain program midi:Port A 1', 'plain program midi:Port A 12']);
  });

  it('two rack presets and a MIDI one: loaded as a partial bank, rack slots switch in the host, the MIDI slot is sent', async () => {
    const r = rig(rackDocument([['pq', 'pr', 'p1', null]]));
    await settle();
    expect(r.board.state.bank).toMatchObject({ status: 'partial', error: '<loadedBankRoutingFallback>', residentSlots: [0, 1], key: KEY_Q_MIDI });
    r.board.selectSlot(1);
    await settle();
    r.board.selectSlot(2);
    await settle();
    expect(r.calls).toEqual([
      `loadBank ${KEY_Q_MIDI} [0,1] -`,
      `activateBankSlot 0 ${KEY_Q_MIDI} -`,
      `activateBankSlot 1 ${KEY_Q_MIDI} -`,
      'plain program midi:Port A 1',
    ]);
  });

  it('a failed load makes every rack slot unavailable and puts the musician\'s text in the counter\'s tooltip', async () => {
    const r = rig(rackDocument([['pq', 'pr', 'p1', null]]), { track: song('p1') });
    r.host.loadBank = async () => ({ bankReady: false, error: 'Resource temporarily unavailable (os error 11)' });
    r.update({ recoveryToken: 1 });
    await settle();
    expect(r.board.state.bank).toMatchObject({ status: 'fallback', error: '<kestrinResponseTimeout>', unavailableSlots: [0, 1] });
    expect([0, 1, 2].map((slot) => r.board.slotUnavailable(slot))).toEqual([true, true, false]);
    r.board.selectSlot(0);
    await settle();
    expect(r.calls.filter((c) => c.startsWith('activate'))).toEqual([]);
  });

  it('only the newest load sets the state: an older reply that comes late changes nothing', async () => {
    const r = rig(rackDocument([['pq', null, null, null], ['pr', null, null, null]]));
    const replies: ((value: Partial<KestrinResponse>) => void)[] = [];
    r.host.loadBank = (bankId) => new Promise((resolve) => replies.push(() => resolve({ bankReady: true, bankId })));
    r.update({ recoveryToken: 1 });
    await settle();
    r.board.stepBank(1);
    await settle();
    expect(replies.length).toBeGreaterThanOrEqual(2);
    replies.at(-1)?.({});
    await settle();
    const newest = r.board.state.bank;
    expect(newest).toMatchObject({ status: 'ready', key: 'bk2:0:pr:rack-2:9:unsupported=:unavailable=' });
    replies[0]({});
    await settle();
    expect(r.board.state.bank).toBe(newest);
  });

  it('while the engine plays the song, the load claims the song first; a refused claim ends in fallback', async () => {
    const r = rig(rackDocument([['pq', null, null, null]]), { engineHeld: true, index: 4 });
    await settle();
    expect(r.calls.slice(0, 2)).toEqual(['claim t1 4', 'loadBank bk1:0:pq:rack-2:3:unsupported=:unavailable= [0] 4']);
    r.claims.push(false);
    r.update({ recoveryToken: 1 });
    await settle();
    expect(r.board.state.bank).toMatchObject({ status: 'fallback', error: 'pedalboard song changed', unavailableSlots: [0] });
  });

  it('while a native setlist owns the song nothing is loaded or sent until the musician uses the board', async () => {
    const r = rig(rackDocument([['pq', 'pr', null, null]]), { nativeActive: true, engineHeld: true });
    await settle();
    expect(r.board.state.bank.status).toBe('loading');
    const key = 'bk1:0:pq:rack-2:3|1:pr:rack-2:9:unsupported=:unavailable=';
    r.update({ status: hostStatus({ bankReady: true, bankId: key }) });
    await settle();
    expect(r.board.state.bank).toMatchObject({ status: 'ready', residentSlots: [0, 1] });
    expect(r.calls).toEqual([]);
    r.board.selectSlot(1);
    await settle();
    expect(r.calls).toEqual(['claim t1 0', `activateBankSlot 1 ${key} 0`]);
  });
});

describe('the manual board: sending the selection and modifications', () => {
  it('with the engine playing another song, a press sends nothing', async () => {
    const r = rig(rackDocument([['p1', 'p2', null, null]]), { engineHeld: true, track: song('p1') });
    await settle();
    r.claims.push(false);
    r.board.selectSlot(1);
    await settle();
    expect(r.calls.filter((c) => !c.startsWith('claim'))).toEqual(['song#0 program midi:Port A 1']);
  });

  it('routes a modification: to the loaded slot\'s rack, bound to the song while the engine plays it, else the ordinary way', async () => {
    const doc = rackDocument([['pq', 'p1', null, null]]);
    const loaded = rig(doc);
    await settle();
    loaded.board.toggleModification('fxq');
    await settle();
    expect(loaded.calls.at(-1)).toBe('control rack-2 [[31,127]] -');

    const held = rig(doc, { engineHeld: true, track: song('p1'), preload: false });
    await settle();
    held.board.toggleModification('fx1');
    await settle();
    expect(held.calls.slice(-2)).toEqual(['claim t1 0', 'song#0 block midi:Port A null [[20,127]]']);

    const plain = rig(doc, { track: song('p1'), preload: false });
    await settle();
    plain.board.toggleModification('fx1');
    plain.board.toggleModification('fx1');
    await settle();
    expect(plain.calls.slice(-2)).toEqual(['plain cc midi:Port A 20=127', 'plain cc midi:Port A 20=0']);
  });

  it('a claim refused or a seek meanwhile drops the modification', async () => {
    const r = rig(rackDocument([['p1', null, null, null]]), { engineHeld: true, track: song('p1'), preload: false });
    await settle();
    const before = r.calls.length;
    r.claims.push(false);
    r.board.toggleModification('fx1');
    await settle();
    const slow: BoardDeps['claim'] = async () => {
      r.operation.value += 1;
      return true;
    };
    (r.board as unknown as { deps: BoardDeps }).deps.claim = slow;
    r.board.toggleModification('fx1');
    await settle();
    expect(r.calls.slice(before).filter((c) => !c.startsWith('claim'))).toEqual([]);
  });

  it('a modification of the previous preset that the new one lacks goes 0 on the previous route first', async () => {
    const r = rig(rackDocument([['pq', 'p1', null, null]]), { preload: false });
    await settle();
    r.board.toggleModification('fxq');
    await settle();
    r.board.selectSlot(1);
    await settle();
    expect(r.calls.slice(-3)).toEqual(['plain cc rack:rack-2 31=127', 'plain cc rack:rack-2 31=0', 'plain program midi:Port A 1']);
    expect(r.board.state.overrides).toEqual({});
  });
});

describe('the manual board: stepping and controller commands', () => {
  it('steps banks with wrap, selecting the first existing preset; an empty bank only changes the bank', async () => {
    const r = rig(rackDocument([['p1', null, null, null], [null, 'ghost', null, null], ['p2', null, null, null]]), { track: song('p1'), preload: false });
    await settle();
    r.board.command('bank-prev');
    expect([r.board.shownIndex, r.board.state.presetId]).toEqual([2, 'p2']);
    r.board.command('bank-next');
    r.board.command('bank-next');
    expect([r.board.shownIndex, r.board.state.presetId]).toEqual([1, 'p1']);
  });

  it('classic previous without a selection takes the last rack preset; a preset outside every bank is ignored', async () => {
    const doc = { ...rackDocument([['p1', null, null, null]]), pedalboardMode: 'classic' as const };
    const r = rig(doc, { track: song(null), preload: false });
    await settle();
    r.board.command('classic-prev');
    expect(r.board.state.presetId).toBe('pr');
    r.board.command('preset:p2');
    expect(r.board.state.presetId).toBe('pr');
    r.board.command('preset:pq');
    expect(r.board.state.presetId).toBe('pq');
  });

  it('hands the current choice to the native setlist and starts over on another song', async () => {
    const r = rig(rackDocument([['p1', 'pq', null, null], ['pr', null, null, null]]), { track: song('p1', { pedalboardStartBankId: 'bk2' }), preload: false });
    await settle();
    expect(r.board.currentPedalboard()).toEqual({ presetId: 'p1', bankIndex: 1, overrides: {} });
    r.board.command('bank-next');
    r.board.toggleModification('fx1');
    expect(r.board.currentPedalboard()).toEqual({ presetId: 'p1', bankIndex: 0, overrides: { fx1: true } });
    r.update({ track: { ...song('pq'), id: 't2' }, index: 1 });
    expect(r.board.currentPedalboard()).toEqual({ presetId: 'pq', bankIndex: 0, overrides: {} });
  });
});
