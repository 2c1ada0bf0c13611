import { describe, expect, it, vi } from 'vitest';
import type { RepertoireDocument } from '../../model/types';
import { documentFixture } from '../../test/fixtures';
import type { KestrinResponse } from '../records/kestrin';
import { bankStateFromAnswer, bankStateFromFailure, createStandaloneLoader, effectiveBankStatus, loaderRevision } from './bankLoader';

const t = (key: string) => `<${key}>`;
const target = (id: string, midiPort = '') => ({ id, ready: true, pluginsReady: true, midiPort, name: '', active: false, activeSlot: '' });
const ready = { protocolVersion: 3, ok: true, ready: true, instanceId: 'q-1', targets: [target('rack-2')] } as unknown as KestrinResponse;

/** A document with a rack preset `pq` (program 3), the fixture's MIDI preset `p1`, and a bank of both plus a missing one. */
function rackDocument(): RepertoireDocument {
  const doc = documentFixture();
  doc.presetDestinations.push({ id: 'dq', kind: 'quorrel', name: 'Rack', enabled: true, channel: 1, qlinkTargetId: 'rack-2' } as never);
  doc.presetGroups.push({ id: 'gq', name: 'Rack', targetId: 'dq' } as never);
  doc.presets.push({ id: 'pq', name: 'Rack lead', program: 3, group: 'gq' } as never);
  doc.presets.push({ id: 'pr', name: 'Rack clean', program: 9, group: 'gq' } as never);
  return doc;
}

const bank = { id: 'bk', name: 'B', presetIds: ['pq', 'p1', 'ghost', 'pr'] };

function loader(reply: (name: string, args: unknown[]) => unknown, status: KestrinResponse | null = ready, doc = rackDocument()) {
  const calls: [string, ...unknown[]][] = [];
  const answer = (name: string) => async (...args: unknown[]) => {
    calls.push([name, ...args]);
    const r = reply(name, args);
    if (r instanceof Error) throw r;
    return r as KestrinResponse;
  };
  const onBankChanged = vi.fn();
  const onStatus = vi.fn();
  const l = createStandaloneLoader({
    service: { loadBank: answer('loadBank'), activateBankSlot: answer('activateBankSlot'), control: answer('control') },
    doc: () => doc,
    status: () => status,
    onStatus,
    onBankChanged,
    t,
  });
  return { l, calls, onBankChanged, onStatus };
}

const KEY = 'bk:0:pq:rack-2:3|3:pr:rack-2:9:unsupported=1,2:unavailable=2';

describe('loading the standalone screen\'s bank', () => {
  it('loads the resident slots under the key, with no song; a partly routed bank says so', async () => {
    const { l, calls, onStatus } = loader(() => ({ ...ready, bankReady: true }));
    const answer = await l.loadBank(bank);
    expect(calls).toEqual([['loadBank', KEY, [{ slot: 0, targetId: 'rack-2', program: 3 }, { slot: 3, targetId: 'rack-2', program: 9 }]]]);
    expect(answer).toEqual({ key: KEY, ready: true, error: '<loadedBankRoutingFallback>', residentSlots: [0, 3], unavailableSlots: [2] });
    expect(onStatus).toHaveBeenCalledTimes(1);
    expect(bankStateFromAnswer(answer, bank, 'r').status).toBe('partial');
    expect(bankStateFromAnswer({ ...answer, residentSlots: [0, 1, 2, 3] }, bank, 'r').status).toBe('ready');
  });

  it.each([
    ['a host not ready', { ...ready, ready: false }, ['p1', null, null, null], []],
    ['no status at all: a rack preset has no rack', null, ['pq'], [0]],
    ['a bank of MIDI presets only', ready, ['p1', null, 'p1', null], []],
    ['a bank whose only preset is gone', ready, ['ghost'], [0]],
  ] as const)('%s asks nothing and falls back', async (_, status, presetIds, unavailable) => {
    const { l, calls } = loader(() => ready, status as KestrinResponse | null);
    const answer = await l.loadBank({ id: 'b', name: '', presetIds: [...presetIds] });
    expect(calls).toEqual([]);
    expect(answer).toMatchObject({ ready: false, error: '<loadedBankRoutingFallback>', residentSlots: [], unavailableSlots: unavailable });
  });

  it.each([
    ['a bank the host did not take, with its reason', { ...ready, bankReady: false, error: 'Quorrel response timed out' }, '<kestrinResponseTimeout>'],
    ['without a reason', { ...ready, bankReady: false, error: '' }, '<loadedBankUnavailable>'],
    ['a failed call', new Error('send failed: Resource temporarily unavailable (os error 11)'), '<kestrinResponseTimeout>'],
    ['a reply of another protocol', new Error('Incompatible Quorrel protocol 2; expected 3'), 'Incompatible Quorrel protocol 2; expected 3'],
  ])('%s: every filled slot is unavailable and nothing activates', async (_, reply, error) => {
    const { l, calls } = loader((name) => (name === 'loadBank' ? reply : { ...ready, activated: true }));
    expect(await l.loadBank(bank)).toEqual({ key: KEY, ready: false, error, residentSlots: [], unavailableSlots: [0, 1, 2, 3] });
    expect(await l.activateLoadedSlot(0)).toBe(false);
    expect(calls.map(([n]) => n)).toEqual(['loadBank']);
  });

  it('a changed program is another bank to the host', async () => {
    const doc = rackDocument();
    const { l, calls } = loader(() => ({ ...ready, bankReady: true }), ready, doc);
    await l.loadBank(bank);
    doc.presets.find((p) => p.id === 'pq')!.program = 4;
    await l.loadBank(bank);
    expect(calls.map((c) => c[1])).toEqual([KEY, KEY.replace('0:pq:rack-2:3', '0:pq:rack-2:4')]);
  });
});

describe('slots and controls of the loaded bank', () => {
  it('activates a resident slot by the bank key, then sends controls to its rack', async () => {
    const { l, calls } = loader((name) => (name === 'loadBank' ? { ...ready, bankReady: true } : { ...ready, activated: true }));
    await l.loadBank(bank);
    expect(await l.activateLoadedSlot(3)).toBe(true);
    expect(await l.sendLoadedControl(20, 127)).toBe(true);
    expect(calls.slice(1)).toEqual([
      ['activateBankSlot', 3, KEY],
      ['control', 'rack-2', [[20, 127]]],
    ]);
  });

  it('a fallback or unavailable slot is never activated through the host', async () => {
    const { l, calls } = loader(() => ({ ...ready, bankReady: true, activated: true }));
    await l.loadBank(bank);
    expect(await l.activateLoadedSlot(1)).toBe(false);
    expect(await l.activateLoadedSlot(2)).toBe(false);
    expect(calls.map(([n]) => n)).toEqual(['loadBank']);
  });

  it('a refused activation leaves no rack: later controls go the ordinary way', async () => {
    let activated = true;
    const { l, calls, onBankChanged } = loader((name) => (name === 'loadBank' ? { ...ready, bankReady: true } : { ...ready, activated, ok: true }));
    await l.loadBank(bank);
    await l.activateLoadedSlot(0);
    activated = false;
    expect(await l.activateLoadedSlot(3)).toBe(false);
    expect(await l.sendLoadedControl(1, 0)).toBe(false);
    expect(calls.map(([n]) => n)).toEqual(['loadBank', 'activateBankSlot', 'activateBankSlot']);
    expect(onBankChanged).not.toHaveBeenCalled();
  });

  it('a bank replaced in the host meanwhile asks for a reload and activates nothing more until then', async () => {
    const { l, calls, onBankChanged } = loader((name) =>
      name === 'loadBank' ? { ...ready, bankReady: true } : name === 'activateBankSlot' ? new Error('Quorrel pedalboard bank changed before activation') : ready,
    );
    await l.loadBank(bank);
    expect(await l.activateLoadedSlot(0)).toBe(false);
    expect(onBankChanged).toHaveBeenCalledTimes(1);
    expect(await l.activateLoadedSlot(0)).toBe(false);
    expect(calls.map(([n]) => n)).toEqual(['loadBank', 'activateBankSlot']);
  });

  it('a control that fails is reported as not sent, and a preset sent the ordinary way forgets the rack', async () => {
    let failing = true;
    const { l } = loader((name) => (name === 'control' && failing ? new Error('Quorrel response timed out') : { ...ready, bankReady: true, activated: true }));
    await l.loadBank(bank);
    await l.activateLoadedSlot(0);
    expect(await l.sendLoadedControl(1, 127)).toBe(false);
    failing = false;
    l.forgetTarget();
    expect(await l.sendLoadedControl(1, 127)).toBe(false);
  });
});

describe('the screen\'s bank state', () => {
  it('a new host instance, a changed rack or a recovery is another revision', () => {
    const base = loaderRevision(true, ready, 0);
    expect(loaderRevision(true, { ...ready }, 0)).toBe(base);
    expect(loaderRevision(true, { ...ready, instanceId: 'q-2' }, 0)).not.toBe(base);
    expect(loaderRevision(true, { ...ready, targets: [{ ...target('rack-2'), midiPort: 'X' }] }, 0)).not.toBe(base);
    expect(loaderRevision(true, ready, 1)).not.toBe(base);
    expect(loaderRevision(false, ready, 0)).not.toBe(base);
  });

  it('a state of another bank or revision counts as loading; a loader failure is a fallback with every filled slot unavailable', () => {
    const state = bankStateFromAnswer({ key: 'k', ready: true, error: '', residentSlots: [0, 1, 2, 3], unavailableSlots: [] }, bank, 'r1');
    expect(effectiveBankStatus(state, 'bk', 'r1')).toBe('ready');
    expect(effectiveBankStatus(state, 'bk', 'r2')).toBe('loading');
    expect(effectiveBankStatus(state, 'other', 'r1')).toBe('loading');
    expect(bankStateFromFailure('', { id: 'b', name: '', presetIds: [null, 'x', null, 'y'] }, 'r', t)).toMatchObject({ status: 'fallback', error: '<kestrinUnknownError>', unavailableSlots: [1, 3] });
  });
});
