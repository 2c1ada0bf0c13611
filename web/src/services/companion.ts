// What the sound settings need of the companion host: whether its audio
// channel is ready, and opening it. The host's full service (status polling,
// presets, banks) is built on the same commands.
import { invoke } from './bridge';
import type { KestrinResponse } from './records/kestrin';
import { STORAGE_KEYS, readText } from './storage';

/** The companion host's audio readiness, as its status reports it. */
export type CompanionAudioState = Pick<KestrinResponse, 'instanceId' | 'audioReady' | 'sampleRate' | 'blockSize' | 'audioBridgeActive'>;

/**
 * The key that reconfigures the outputs when the companion host's audio
 * changes while the sound goes through it; empty otherwise.
 */
export function companionReconnectKey(outputMode: string, companion: CompanionAudioState | null): string {
  if (outputMode !== 'quorrel' || !companion) return '';
  return [companion.instanceId, companion.audioReady, companion.sampleRate, companion.blockSize].join('|');
}

/** Opens the companion host (from the path the musician chose, if any); rejects with the program's text. */
export async function openCompanionHost(): Promise<void> {
  await invoke('kestrin_open', { preferredPath: readText(STORAGE_KEYS.quorrelPath) || null });
}
