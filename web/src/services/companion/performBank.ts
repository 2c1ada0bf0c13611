// The Perform view's pedalboard bank in the companion host: whether one
// should be held at all, what the native setlist player already staged, and
// loading it for the song on stage (after taking the song's presets over
// from the automation, so the two never fight over the host).
import type { PedalboardBank } from '../../model/types';
import type { LoadableBank } from '../../playback/payloads';
import type { KestrinResponse } from '../records/kestrin';
import type { BankStatus } from './bankLoader';
import { companionErrorText } from './index';
import type { CompanionService, ExpectedEntry } from './service';

export const SONG_CHANGED = 'pedalboard song changed';
export const BANK_REQUEST_CANCELLED = 'pedalboard bank request cancelled';

export interface PerformBankState {
  status: BankStatus;
  error: string;
  residentSlots: number[];
  unavailableSlots: number[];
  /** The resolution key the state belongs to. */
  key: string;
}

export interface PerformBankInputs {
  preload: boolean;
  pedalboardSong: boolean;
  classic: boolean;
  bank: PedalboardBank | null;
  desktop: boolean;
  quorrelEnabled: boolean;
  status: Pick<KestrinResponse, 'audioReady' | 'bankReady' | 'bankId'> | null;
  resolution: LoadableBank | null;
  /** The native setlist player drives the song and the musician has not used the pedalboard in it yet. */
  playerDriven: boolean;
}

type Translate = (key: 'loadedBankRoutingFallback' | 'loadedBankUnavailable' | 'kestrinShuttingDown' | 'kestrinResponseTimeout' | 'kestrinUnknownError') => string;

const IDLE: PerformBankState = { status: 'idle', error: '', residentSlots: [], unavailableSlots: [], key: '' };

/** The state without asking the host anything, or 'load' when the bank must be loaded. */
export function performBankState(inputs: PerformBankInputs, t: Translate): PerformBankState | 'load' {
  const { resolution, status } = inputs;
  if (!inputs.preload || !inputs.pedalboardSong || inputs.classic || !inputs.bank || !inputs.desktop || !inputs.quorrelEnabled || !status?.audioReady) return IDLE;
  const key = resolution?.key ?? '';
  if (!resolution || resolution.slots.length === 0) {
    return { status: 'fallback', error: t('loadedBankRoutingFallback'), residentSlots: [], unavailableSlots: resolution?.unavailableSlots ?? [], key };
  }
  if (inputs.playerDriven) {
    const held = status.bankReady === true && status.bankId === key;
    const partial = resolution.unsupportedSlots.length > 0;
    return {
      status: held ? (partial ? 'partial' : 'ready') : 'loading',
      error: held && partial ? t('loadedBankRoutingFallback') : '',
      residentSlots: held ? resolution.slots.map((s) => s.slot) : [],
      unavailableSlots: resolution.unavailableSlots,
      key,
    };
  }
  return 'load';
}

export interface PerformBankDeps {
  service: Pick<CompanionService, 'loadBank'>;
  /** Takes the song's presets over from the automation; false when the engine no longer plays it. */
  claim: (entry: ExpectedEntry) => Promise<boolean>;
  /** Whether this request is still the latest. */
  isLatest: () => boolean;
  onStatus?: (status: KestrinResponse) => void;
  t: Translate;
}

/**
 * Loads the resolved bank; `entry` is the song while the engine plays it.
 * Null when a newer request overtook this one: its result changes nothing.
 */
export async function loadPerformBank(resolution: LoadableBank, entry: ExpectedEntry | null, deps: PerformBankDeps): Promise<PerformBankState | null> {
  const resident = resolution.slots.map((s) => s.slot);
  const failed = (error: string): PerformBankState => ({
    status: 'fallback',
    error,
    residentSlots: [],
    unavailableSlots: [...resident, ...resolution.unavailableSlots].sort((a, b) => a - b),
    key: resolution.key,
  });
  try {
    if (entry && !(await deps.claim(entry))) throw new Error(SONG_CHANGED);
    if (!deps.isLatest()) throw new Error(BANK_REQUEST_CANCELLED);
    const reply = await deps.service.loadBank(
      resolution.key,
      resolution.slots.map((s) => ({ slot: s.slot, targetId: s.targetId, program: s.program })),
      entry,
    );
    deps.onStatus?.(reply);
    if (!deps.isLatest()) return null;
    if (!reply.bankReady) return failed(reply.error ? companionErrorText(reply.error, deps.t) : deps.t('loadedBankUnavailable'));
    const partial = resolution.unsupportedSlots.length > 0;
    return {
      status: partial ? 'partial' : 'ready',
      error: partial ? deps.t('loadedBankRoutingFallback') : '',
      residentSlots: resident,
      unavailableSlots: resolution.unavailableSlots,
      key: resolution.key,
    };
  } catch (error) {
    if (!deps.isLatest() || (error instanceof Error && error.message === BANK_REQUEST_CANCELLED)) return null;
    return failed(companionErrorText(error, deps.t));
  }
}
