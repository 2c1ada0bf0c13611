import { describe, expect, it, vi } from 'vitest';
import type { LoadableBank } from '../../playback/payloads';
import type { KestrinResponse } from '../records/kestrin';
import { type PerformBankInputs, loadPerformBank, performBankState } from './performBank';

const t = (key: string) => `<${key}>`;
const resolution: LoadableBank = {
  id: 'bk',
  key: 'bk:0:pq:rack-2:3:unsupported=1:unavailable=',
  slots: [{ slot: 0, presetId: 'pq', targetId: 'rack-2', program: 3, ccs: [] }],
  unsupportedSlots: [1],
  fallbackSlots: [1],
  unavailableSlots: [],
};
const full: LoadableBank = { ...resolution, key: 'bk:full', unsupportedSlots: [], fallbackSlots: [] };
const bank = { id: 'bk', name: 'B', presetIds: ['pq', 'p1', null, null] };
const inputs: PerformBankInputs = {
  preload: true,
  pedalboardSong: true,
  classic: false,
  bank,
  desktop: true,
  quorrelEnabled: true,
  status: { audioReady: true, bankReady: false, bankId: '' },
  resolution,
  playerDriven: false,
};

describe('the Perform view\'s bank state before any request', () => {
  it.each([
    ['preloading off', { preload: false }],
    ['not a pedalboard song', { pedalboardSong: false }],
    ['the classic layout', { classic: true }],
    ['no bank', { bank: null }],
    ['a plain web page', { desktop: false }],
    ['the host not in use', { quorrelEnabled: false }],
    ['the host\'s audio not ready', { status: { audioReady: false, bankReady: false, bankId: '' } }],
  ])('idle with %s', (_, change) => {
    expect(performBankState({ ...inputs, ...change }, t)).toMatchObject({ status: 'idle' });
  });

  it.each([
    ['no resident slot: fallback, nothing asked', { resolution: { ...resolution, slots: [], unavailableSlots: [2] } }, { status: 'fallback', error: '<loadedBankRoutingFallback>', unavailableSlots: [2] }],
    ['the player staged another bank: loading', { playerDriven: true }, { status: 'loading', residentSlots: [] }],
    ['the player staged this one: partial', { playerDriven: true, status: { audioReady: true, bankReady: true, bankId: resolution.key } }, { status: 'partial', residentSlots: [0] }],
    ['the player staged a full one: ready', { playerDriven: true, resolution: full, status: { audioReady: true, bankReady: true, bankId: 'bk:full' } }, { status: 'ready', residentSlots: [0], error: '' }],
  ])('%s', (_, change, expected) => {
    expect(performBankState({ ...inputs, ...change } as PerformBankInputs, t)).toMatchObject(expected);
  });

  it('otherwise the bank is loaded', () => {
    expect(performBankState(inputs, t)).toBe('load');
  });
});

describe('loading the Perform view\'s bank', () => {
  const entry = { trackId: 't1', entryIndex: 2 };
  function deps(reply: KestrinResponse | Error, claimed = true, latest = () => true) {
    const calls: unknown[][] = [];
    return {
      calls,
      deps: {
        service: {
          loadBank: vi.fn(async (...args: unknown[]) => {
            calls.push(['loadBank', ...args]);
            if (reply instanceof Error) throw reply;
            return reply;
          }),
        },
        claim: vi.fn(async (e: unknown) => {
          calls.push(['claim', e]);
          return claimed;
        }),
        isLatest: latest,
        t,
      },
    };
  }

  it('claims the song first, then loads with its entry', async () => {
    const { calls, deps: d } = deps({ bankReady: true } as KestrinResponse);
    expect(await loadPerformBank(resolution, entry, d)).toEqual({ status: 'partial', error: '<loadedBankRoutingFallback>', residentSlots: [0], unavailableSlots: [], key: resolution.key });
    expect(calls).toEqual([['claim', entry], ['loadBank', resolution.key, [{ slot: 0, targetId: 'rack-2', program: 3 }], entry]]);
  });

  it('without the engine playing the song nothing is claimed', async () => {
    const { calls, deps: d } = deps({ bankReady: true } as KestrinResponse);
    expect(await loadPerformBank(full, null, d)).toMatchObject({ status: 'ready', error: '' });
    expect(calls.map((c) => c[0])).toEqual(['loadBank']);
  });

  it.each([
    ['a refused claim', { bankReady: true } as KestrinResponse, false, 'pedalboard song changed'],
    ['a bank not taken, with its reason', { bankReady: false, error: 'host is shutting down' } as KestrinResponse, true, '<kestrinShuttingDown>'],
    ['a bank not taken, without one', { bankReady: false, error: '' } as KestrinResponse, true, '<loadedBankUnavailable>'],
    ['a failed call', new Error(''), true, '<kestrinUnknownError>'],
  ])('%s is a fallback with the resident slots unavailable too', async (_, reply, claimed, error) => {
    const { deps: d } = deps(reply, claimed);
    expect(await loadPerformBank({ ...resolution, unavailableSlots: [3] }, entry, d)).toMatchObject({ status: 'fallback', error, residentSlots: [], unavailableSlots: [0, 3] });
  });

  it('a request overtaken by a newer one sends nothing more and changes nothing', async () => {
    let latest = true;
    const { calls, deps: d } = deps({ bankReady: true } as KestrinResponse, true, () => latest);
    d.claim.mockImplementation(async () => {
      latest = false;
      return true;
    });
    expect(await loadPerformBank(resolution, entry, d)).toBeNull();
    expect(calls.map((c) => c[0])).toEqual([]);
  });
});
