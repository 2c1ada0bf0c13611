// The pedalboard bank held by the companion host for the standalone
// pedalboard screen: the current bank's presets loaded as one bank, a slot
// press that only switches the host to a loaded preset, and control changes
// sent to the rack of the slot last switched to. Whatever the host cannot do
// falls back to ordinary sending: the screen never waits on the host.
import type { PedalboardBank, RepertoireDocument } from '../../model/types';
import { type LoadableBank, resolveLoadableBank } from '../../playback/payloads';
import type { KestrinResponse } from '../records/kestrin';
import { companionErrorText } from './index';
import type { CompanionService } from './service';

export type BankStatus = 'idle' | 'loading' | 'ready' | 'partial' | 'fallback';

export interface LoaderAnswer {
  key: string;
  ready: boolean;
  error: string;
  residentSlots: number[];
  unavailableSlots: number[];
}

export interface StandaloneBankState {
  status: BankStatus;
  error: string;
  residentSlots: number[];
  unavailableSlots: number[];
  bankId: string | null;
  revision: string;
}

type Translate = (key: 'loadedBankRoutingFallback' | 'loadedBankUnavailable' | 'kestrinShuttingDown' | 'kestrinResponseTimeout' | 'kestrinUnknownError') => string;

/** The slots of a bank that hold a preset id, among the first four. */
export function filledSlots(bank: Pick<PedalboardBank, 'presetIds'>): number[] {
  return bank.presetIds.slice(0, 4).flatMap((id, slot) => (id ? [slot] : []));
}

/**
 * What decides whether the loaded bank still stands: a change reloads it, so
 * a restarted host or a changed rack gets the bank again.
 */
export function loaderRevision(preload: boolean, status: Pick<KestrinResponse, 'ready' | 'instanceId' | 'targets'> | null, recoveries: number): string {
  const targets = (status?.targets ?? []).map((x) => [x.id, x.ready, x.pluginsReady, x.midiPort]);
  return JSON.stringify([preload, status?.ready === true, status?.instanceId ?? '', recoveries, targets]);
}

/** The screen's state from the loader's answer. */
export function bankStateFromAnswer(answer: LoaderAnswer, bank: PedalboardBank, revision: string): StandaloneBankState {
  const filled = filledSlots(bank);
  const status: BankStatus = !answer.ready ? 'fallback' : filled.every((slot) => answer.residentSlots.includes(slot)) ? 'ready' : 'partial';
  return { status, error: answer.error, residentSlots: answer.residentSlots, unavailableSlots: answer.unavailableSlots, bankId: bank.id, revision };
}

/** A failure of the loader itself: every filled slot is unavailable. */
export function bankStateFromFailure(error: unknown, bank: PedalboardBank, revision: string, t: Translate): StandaloneBankState {
  return { status: 'fallback', error: companionErrorText(error, t), residentSlots: [], unavailableSlots: filledSlots(bank), bankId: bank.id, revision };
}

/** A state that belongs to another bank or revision is still loading. */
export function effectiveBankStatus(state: StandaloneBankState, bankId: string | null, revision: string): BankStatus {
  if (state.status === 'idle') return 'idle';
  return state.bankId === bankId && state.revision === revision ? state.status : 'loading';
}

export interface StandaloneLoaderDeps {
  service: Pick<CompanionService, 'loadBank' | 'activateBankSlot' | 'control'>;
  doc: () => RepertoireDocument;
  status: () => KestrinResponse | null;
  /** Every reply of the host becomes the main view's current status. */
  onStatus?: (status: KestrinResponse) => void;
  /** The host holds another bank than the one loaded here: the screen loads it again. */
  onBankChanged?: () => void;
  t: Translate;
}

export interface StandaloneLoader {
  loadBank(bank: PedalboardBank): Promise<LoaderAnswer>;
  activateLoadedSlot(slot: number): Promise<boolean>;
  sendLoadedControl(cc: number, value: number): Promise<boolean>;
  /** A preset went out the ordinary way: nothing loaded is active any more. */
  forgetTarget(): void;
}

const BANK_CHANGED = 'bank changed';

export function createStandaloneLoader(deps: StandaloneLoaderDeps): StandaloneLoader {
  let resolution: LoadableBank | null = null;
  let target: string | null = null;
  const seen = (reply: KestrinResponse) => {
    deps.onStatus?.(reply);
    return reply;
  };

  return {
    async loadBank(bank) {
      const status = deps.status();
      const resolved = resolveLoadableBank(deps.doc(), bank, status?.targets ?? []);
      target = null;
      if (!status?.ready || !resolved || resolved.slots.length === 0) {
        resolution = null;
        return { key: resolved?.key ?? '', ready: false, error: deps.t('loadedBankRoutingFallback'), residentSlots: [], unavailableSlots: resolved?.unavailableSlots ?? [] };
      }
      try {
        const reply = seen(
          await deps.service.loadBank(
            resolved.key,
            resolved.slots.map((s) => ({ slot: s.slot, targetId: s.targetId, program: s.program })),
          ),
        );
        resolution = reply.bankReady ? resolved : null;
        const ready = reply.bankReady === true;
        const error = ready
          ? resolved.unsupportedSlots.length > 0
            ? deps.t('loadedBankRoutingFallback')
            : ''
          : reply.error
            ? companionErrorText(reply.error, deps.t)
            : deps.t('loadedBankUnavailable');
        return {
          key: resolved.key,
          ready,
          error,
          residentSlots: ready ? resolved.slots.map((s) => s.slot) : [],
          unavailableSlots: ready ? resolved.unavailableSlots : filledSlots(bank),
        };
      } catch (failure) {
        resolution = null;
        return { key: resolved.key, ready: false, error: companionErrorText(failure, deps.t), residentSlots: [], unavailableSlots: filledSlots(bank) };
      }
    },

    async activateLoadedSlot(slot) {
      const loaded = resolution;
      const resident = loaded?.slots.find((s) => s.slot === slot);
      target = null;
      if (!loaded || !resident) return false;
      try {
        // Named by its key: a bank replaced meanwhile by another screen or the
        // setlist player must not switch to whatever preset sits in that slot now.
        const reply = seen(await deps.service.activateBankSlot(slot, loaded.key));
        if (!reply.activated) {
          if (reply.error?.includes(BANK_CHANGED)) {
            resolution = null;
            deps.onBankChanged?.();
          }
          return false;
        }
        target = resident.targetId;
        return true;
      } catch (failure) {
        if (String(failure instanceof Error ? failure.message : failure).includes(BANK_CHANGED)) {
          resolution = null;
          deps.onBankChanged?.();
        }
        return false;
      }
    },

    async sendLoadedControl(cc, value) {
      if (target === null) return false;
      try {
        const reply = seen(await deps.service.control(target, [[cc, value]]));
        return reply.ok !== false;
      } catch {
        return false;
      }
    },

    forgetTarget() {
      target = null;
    },
  };
}
