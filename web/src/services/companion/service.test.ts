import { describe, expect, it } from 'vitest';
import { STORAGE_KEYS } from '../storage';
import { type Caller, type CompanionServiceDeps, DESKTOP_ONLY_TEXT, createCompanionService, fixedStatus } from './service';

const OK = { protocolVersion: 3, ok: true, ready: true, instanceId: 'q-1', error: '' };

/** A scripted native side: answers each command by name and records what it was sent. */
function scripted(answer: (name: string, args: unknown) => unknown = () => OK, overrides: Partial<CompanionServiceDeps> = {}) {
  const calls: [string, unknown][] = [];
  const store = new Map<string, string>();
  let clock = 0;
  const call = (async (name: string, args: unknown) => {
    calls.push([name, args]);
    return answer(name, args);
  }) as Caller;
  const service = createCompanionService({
    desktop: true,
    call,
    now: () => clock,
    storage: { read: (k) => store.get(k) ?? null, write: (k, v) => void store.set(k, v), remove: (k) => void store.delete(k) },
    ...overrides,
  });
  return { calls, store, service, advance: (ms: number) => (clock += ms) };
}

const entry = { trackId: 't1', entryIndex: 4 };

describe('the command wrappers shape their arguments', () => {
  it.each([
    ['prepare: program 0 is 1, controls as cc/value, no entry when none', (s: ReturnType<typeof scripted>['service']) => s.prepare('rack-1', 0, [[7, 127]]), ['kestrin_prepare', { targetId: 'rack-1', program: 1, ccs: [{ cc: 7, value: 127 }] }]],
    ['prepare: program 200 is 128, 12.4 rounds, with the entry', (s: ReturnType<typeof scripted>['service']) => s.prepare('rack-2', 200, [], entry), ['kestrin_prepare', { targetId: 'rack-2', program: 128, ccs: [], expectedTrackId: 't1', expectedEntryIndex: 4 }]],
    ['activate carries the generation', (s: ReturnType<typeof scripted>['service']) => s.activate('rack-1', 9, entry), ['kestrin_activate', { targetId: 'rack-1', generation: 9, expectedTrackId: 't1', expectedEntryIndex: 4 }]],
    ['control', (s: ReturnType<typeof scripted>['service']) => s.control('rack-1', [[1, 0], [2, 127]]), ['kestrin_control', { targetId: 'rack-1', ccs: [{ cc: 1, value: 0 }, { cc: 2, value: 127 }] }]],
    ['load bank: slot 5 is 3, slot -1 is 0, programs clamped', (s: ReturnType<typeof scripted>['service']) => s.loadBank('b:key', [{ slot: 5, targetId: 'rack-1', program: 0 }, { slot: -1, targetId: 'rack-2', program: 300, ccs: [[4, 5]] }]), ['kestrin_load_bank', { bankId: 'b:key', slots: [{ slot: 3, targetId: 'rack-1', program: 1, ccs: [] }, { slot: 0, targetId: 'rack-2', program: 128, ccs: [{ cc: 4, value: 5 }] }] }]],
    ['activate bank slot without a bank id', (s: ReturnType<typeof scripted>['service']) => s.activateBankSlot(5), ['kestrin_activate_bank_slot', { slot: 3 }]],
    ['activate bank slot with the bank key and entry', (s: ReturnType<typeof scripted>['service']) => s.activateBankSlot(1.6, 'b:key', entry), ['kestrin_activate_bank_slot', { bankId: 'b:key', slot: 2, expectedTrackId: 't1', expectedEntryIndex: 4 }]],
    ['status sends nothing', (s: ReturnType<typeof scripted>['service']) => s.status(), ['kestrin_status', {}]],
  ] as const)('%s', async (_, run, sent) => {
    const host = scripted();
    await run(host.service);
    expect(host.calls).toEqual([sent]);
  });

  it('sends the stored host path trimmed, and none once a blank path removed it', async () => {
    const host = scripted(() => ({ launched: true, alreadyRunning: false, path: '/opt/q' }));
    host.service.writePreferredPath('  /opt/Quorrel  ');
    expect(host.store.get(STORAGE_KEYS.quorrelPath)).toBe('/opt/Quorrel');
    await host.service.launch();
    await host.service.open();
    host.service.writePreferredPath('   ');
    expect(host.store.has(STORAGE_KEYS.quorrelPath)).toBe(false);
    expect(host.service.readPreferredPath()).toBe('');
    await host.service.launch();
    await host.service.open();
    expect(host.calls).toEqual([
      ['kestrin_launch', { preferredPath: '/opt/Quorrel' }],
      ['kestrin_open', { preferredPath: '/opt/Quorrel' }],
      ['kestrin_launch', {}],
      ['kestrin_open', {}],
    ]);
  });

  it('reads an empty path when storage fails, and ignores a failed write', () => {
    const broken = { read: () => { throw new Error('denied'); }, write: () => { throw new Error('full'); }, remove: () => { throw new Error('denied'); } };
    const { service } = scripted(undefined, { storage: broken });
    expect(service.readPreferredPath()).toBe('');
    expect(() => service.writePreferredPath('/x')).not.toThrow();
    expect(() => service.writePreferredPath('')).not.toThrow();
  });
});

describe('replies of another protocol', () => {
  it.each([
    ['protocol 2', { ...OK, protocolVersion: 2 }, 'Incompatible Quorrel protocol 2; expected 3'],
    ['no protocol', { ok: true, prepared: true, generation: 1 }, 'Incompatible Quorrel protocol 0; expected 3'],
    ['no reply at all', null, 'Incompatible Quorrel protocol 0; expected 3'],
  ])('%s fails every command but the status read', async (_, reply, text) => {
    const { service } = scripted(() => reply);
    for (const run of [() => service.prepare('rack-1', 1, []), () => service.activate('rack-1', 1), () => service.control('rack-1', []), () => service.loadBank('b', []), () => service.activateBankSlot(0)]) {
      await expect(run()).rejects.toThrow(text);
    }
  });

  it('a status of protocol 2 reads as not ready with that text; the raw status is passed as it came', async () => {
    const { service } = scripted(() => ({ ...OK, protocolVersion: 2 }));
    expect(await service.status()).toMatchObject({ protocolVersion: 2, ready: true });
    expect(await service.cachedStatus()).toMatchObject({ protocolVersion: 2, ready: false, error: 'Incompatible Quorrel protocol 2; expected 3', instanceId: 'q-1' });
  });
});

describe('the cached status read', () => {
  const busy = 'Quorrel connection is busy; wait for the current command and retry';
  it.each([
    ['busy 4.9 s after a good status keeps it', busy, 4900, true],
    ['busy at exactly 5 s keeps it', busy, 5000, true],
    ['busy 5.1 s after it clears it', busy, 5100, false],
    ['another failure at once clears it', 'Quorrel response timed out', 100, false],
  ])('%s', async (_, failure, after, kept) => {
    let fail = false;
    const host = scripted(() => {
      if (fail) throw failure;
      return OK;
    });
    const good = await host.service.cachedStatus();
    expect(good).toMatchObject(OK);
    fail = true;
    host.advance(after);
    expect(await host.service.cachedStatus()).toBe(kept ? good : null);
    // Once cleared, a busy connection has no status to show.
    if (!kept) expect(await host.service.cachedStatus()).toBeNull();
  });

  it('the grace counts from the last success, not the first', async () => {
    let fail = false;
    const host = scripted(() => {
      if (fail) throw new Error('Quorrel connection is busy');
      return OK;
    });
    await host.service.cachedStatus();
    host.advance(4000);
    await host.service.cachedStatus();
    fail = true;
    host.advance(4000);
    expect(await host.service.cachedStatus()).toMatchObject(OK);
  });
});

describe('launching', () => {
  it('shares a pending launch; a launch after it settled starts anew, also after a failure', async () => {
    const pending: ((v: unknown) => void)[] = [];
    const failures: ((e: unknown) => void)[] = [];
    const host = scripted((name) => (name === 'kestrin_launch' ? new Promise((resolve, reject) => { pending.push(resolve); failures.push(reject); }) : OK));
    const first = host.service.launch();
    const second = host.service.launch();
    expect(second).toBe(first);
    await Promise.resolve();
    expect(host.calls).toHaveLength(1);
    pending[0]({ launched: true, alreadyRunning: false, path: '/q' });
    await first;
    const third = host.service.launch();
    expect(third).not.toBe(first);
    await Promise.resolve();
    failures[1]('not found');
    await expect(third).rejects.toBe('not found');
    const fourth = host.service.launch();
    await Promise.resolve();
    pending[2]({ launched: false, alreadyRunning: true, path: '' });
    await fourth;
    expect(host.calls.map(([n]) => n)).toEqual(['kestrin_launch', 'kestrin_launch', 'kestrin_launch']);
  });

  it('open is not shared', async () => {
    const host = scripted(() => new Promise(() => {}));
    void host.service.open();
    void host.service.open();
    await Promise.resolve();
    expect(host.calls).toHaveLength(2);
  });
});

describe('in a plain web page', () => {
  it('answers every wrapper but launch and open with the fixed status and calls nothing', async () => {
    const host = scripted(undefined, { desktop: false });
    const s = host.service;
    for (const reply of [await s.status(), await s.prepare('r', 1, []), await s.activate('r', 1), await s.control('r', []), await s.loadBank('b', []), await s.activateBankSlot(1)]) {
      expect(reply).toEqual(fixedStatus());
      expect(reply).toMatchObject({ activeBankSlot: -1, error: DESKTOP_ONLY_TEXT, protocolVersion: 3, targetId: 'default', crossfadeMs: 60, bankCrossfadeMs: 6, maximumTailSeconds: 3 });
      expect(reply).not.toHaveProperty('settingsSaveError');
    }
    await expect(s.launch()).rejects.toThrow(DESKTOP_ONLY_TEXT);
    await expect(s.open()).rejects.toThrow(DESKTOP_ONLY_TEXT);
    expect(await s.cachedStatus()).toMatchObject({ ready: false, error: DESKTOP_ONLY_TEXT });
    expect(host.calls).toEqual([]);
  });
});
