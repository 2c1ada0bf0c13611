// The interface's one road to the companion host: the kestrin_ commands with
// their arguments shaped, every reply's protocol checked, the last status
// kept through another command's busy connection, one launch at a time, and
// the host application the musician chose. In a plain web page nothing is
// called: the host answers with a fixed "not available" status.
import { invoke } from '../bridge';
import type { CommandArgs, CommandName, CommandResult } from '../commands';
import type { KesBankSlot, KesControl, KestrinLaunchResult, KestrinResponse } from '../records/kestrin';
import { STORAGE_KEYS, readText, removeKey, writeText } from '../storage';
import { isDesktopShell } from '../bridge';

export type Caller = <N extends CommandName>(name: N, args: CommandArgs<N>) => Promise<CommandResult<N> | null>;

export const COMPANION_PROTOCOL = 3;
export const DESKTOP_ONLY_TEXT = 'Quorrel is available only in the desktop app';
export const BUSY_TEXT = 'Quorrel connection is busy';
/** How long a busy connection still shows the last good status. */
export const BUSY_GRACE_MS = 5000;

/** The song a request belongs to: the host acts only while the engine still plays that entry. */
export interface ExpectedEntry {
  trackId: string;
  entryIndex: number;
}

/** (controller, value) pairs. */
export type ControlPairs = readonly (readonly [number, number])[];

export interface BankSlotRequest {
  slot: number;
  targetId: string;
  program: number;
  ccs?: ControlPairs;
}

/** What the host answers outside the desktop application. */
export function fixedStatus(): KestrinResponse {
  return {
    ok: false,
    protocolVersion: COMPANION_PROTOCOL,
    hostVersion: '',
    capabilities: [],
    crossfadeMs: 60,
    bankCrossfadeMs: 6,
    maximumTailSeconds: 3,
    instanceId: '',
    ready: false,
    pluginsReady: false,
    audioReady: false,
    sampleRate: 0,
    blockSize: 0,
    audioBridgeActive: false,
    audioBridgePlaying: false,
    audioBridgeFill: 0,
    audioBridgeUnderruns: 0,
    prepared: false,
    activated: false,
    generation: 0,
    bankReady: false,
    bankId: '',
    activeBankSlot: -1,
    bankSlots: [],
    activeSlot: '',
    inactiveSlot: '',
    programA: 0,
    programB: 0,
    targetId: 'default',
    targets: [],
    error: DESKTOP_ONLY_TEXT,
  } as unknown as KestrinResponse;
}

export function incompatibleProtocolText(version: unknown): string {
  const n = typeof version === 'number' && Number.isFinite(version) ? version : 0;
  return `Incompatible Quorrel protocol ${n}; expected ${COMPANION_PROTOCOL}`;
}

const program = (n: number) => Math.min(128, Math.max(1, Math.round(n)));
const slotIndex = (n: number) => Math.min(3, Math.max(0, Math.round(n)));
const controls = (pairs: ControlPairs | undefined): KesControl[] => (pairs ?? []).map(([cc, value]) => ({ cc, value }));
const expected = (entry: ExpectedEntry | null | undefined) => (entry ? { expectedTrackId: entry.trackId, expectedEntryIndex: entry.entryIndex } : {});

export interface CompanionServiceDeps {
  desktop: boolean;
  call: Caller;
  /** The page's monotonic clock, in milliseconds. */
  now: () => number;
  /** Storage of the preferred host path; the page's local storage when absent. */
  storage?: { read: (key: string) => string | null; write: (key: string, value: string) => void; remove: (key: string) => void };
}

export interface CompanionService {
  status(): Promise<KestrinResponse>;
  launch(): Promise<KestrinLaunchResult>;
  open(): Promise<KestrinLaunchResult>;
  prepare(targetId: string, program: number, pairs: ControlPairs, entry?: ExpectedEntry | null): Promise<KestrinResponse>;
  activate(targetId: string, generation: number, entry?: ExpectedEntry | null): Promise<KestrinResponse>;
  control(targetId: string, pairs: ControlPairs, entry?: ExpectedEntry | null): Promise<KestrinResponse>;
  loadBank(bankId: string, slots: readonly BankSlotRequest[], entry?: ExpectedEntry | null): Promise<KestrinResponse>;
  /** `bankId` names the bank the slot must belong to; without it the host's resident bank is used. */
  activateBankSlot(slot: number, bankId?: string | null, entry?: ExpectedEntry | null): Promise<KestrinResponse>;
  /** The status for a poll: the last good one while another command holds the connection, else null on failure. */
  cachedStatus(): Promise<KestrinResponse | null>;
  readPreferredPath(): string;
  writePreferredPath(path: string): void;
}

const pageStorage = {
  read: readText,
  write: (key: string, value: string) => void writeText(key, value),
  remove: (key: string) => void removeKey(key),
};

export function createCompanionService(deps: CompanionServiceDeps): CompanionService {
  const storage = deps.storage ?? pageStorage;
  let cached: KestrinResponse | null = null;
  let lastSuccess = Number.NEGATIVE_INFINITY;
  let launching: Promise<KestrinLaunchResult> | null = null;

  function readPreferredPath(): string {
    try {
      return (storage.read(STORAGE_KEYS.quorrelPath) ?? '').trim();
    } catch {
      return '';
    }
  }

  function writePreferredPath(path: string): void {
    const trimmed = path.trim();
    try {
      if (trimmed === '') storage.remove(STORAGE_KEYS.quorrelPath);
      else storage.write(STORAGE_KEYS.quorrelPath, trimmed);
    } catch {
      // A path that could not be stored is asked for again next time.
    }
  }

  const pathArgs = () => {
    const path = readPreferredPath();
    return path === '' ? {} : { preferredPath: path };
  };

  /** A host reply, checked: another protocol is a failure, not a reply. */
  async function checked(run: () => Promise<KestrinResponse | null>): Promise<KestrinResponse> {
    if (!deps.desktop) return fixedStatus();
    const reply = await run();
    if (!reply || reply.protocolVersion !== COMPANION_PROTOCOL) throw new Error(incompatibleProtocolText(reply?.protocolVersion));
    return reply;
  }

  async function starter(name: 'kestrin_launch' | 'kestrin_open'): Promise<KestrinLaunchResult> {
    if (!deps.desktop) throw new Error(DESKTOP_ONLY_TEXT);
    const reply = await deps.call(name, pathArgs());
    if (!reply) throw new Error(DESKTOP_ONLY_TEXT);
    return reply;
  }

  async function status(): Promise<KestrinResponse> {
    if (!deps.desktop) return fixedStatus();
    const reply = await deps.call('kestrin_status', {});
    // A reply without a body is no status at all; the poll treats it as a failure.
    if (!reply) throw new Error(incompatibleProtocolText(0));
    return reply;
  }

  return {
    status,
    launch() {
      if (launching) return launching;
      const run = starter('kestrin_launch');
      launching = run;
      const forget = () => {
        if (launching === run) launching = null;
      };
      run.then(forget, forget);
      return run;
    },
    open: () => starter('kestrin_open'),
    prepare: (targetId, n, pairs, entry) =>
      checked(() => deps.call('kestrin_prepare', { ...expected(entry), targetId, program: program(n), ccs: controls(pairs) })),
    activate: (targetId, generation, entry) => checked(() => deps.call('kestrin_activate', { targetId, generation, ...expected(entry) })),
    control: (targetId, pairs, entry) => checked(() => deps.call('kestrin_control', { targetId, ...expected(entry), ccs: controls(pairs) })),
    loadBank: (bankId, slots, entry) =>
      checked(() =>
        deps.call('kestrin_load_bank', {
          bankId,
          ...expected(entry),
          slots: slots.map(
            (s): KesBankSlot => ({ slot: slotIndex(s.slot), targetId: s.targetId, program: program(s.program), ccs: controls(s.ccs) }),
          ),
        }),
      ),
    activateBankSlot: (slot, bankId, entry) =>
      checked(() => deps.call('kestrin_activate_bank_slot', { ...(bankId != null ? { bankId } : {}), ...expected(entry), slot: slotIndex(slot) })),
    async cachedStatus() {
      try {
        const reply = await status();
        cached = reply.protocolVersion === COMPANION_PROTOCOL ? reply : { ...reply, ready: false, error: incompatibleProtocolText(reply.protocolVersion) };
        lastSuccess = deps.now();
        return cached;
      } catch (error) {
        const text = error instanceof Error ? error.message : String(error ?? '');
        if (text.includes(BUSY_TEXT) && deps.now() - lastSuccess <= BUSY_GRACE_MS) return cached;
        cached = null;
        return null;
      }
    },
    readPreferredPath,
    writePreferredPath,
  };
}

const pageClock = () => (typeof performance !== 'undefined' ? performance.now() : Date.now());
const bridgeCall: Caller = (name, args) => invoke(name, ...([args] as never));

/** The page's companion-host service: its cache and pending launch last as long as the page. */
export const companionService: CompanionService = createCompanionService({ desktop: isDesktopShell, call: bridgeCall, now: pageClock });
