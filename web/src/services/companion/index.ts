// The companion host as the rest of the interface sees it: the service over
// its commands, what the sound settings need of its audio channel, and the
// musician's text for its failures.
import type { KestrinResponse } from '../records/kestrin';
import { companionService } from './service';

export * from './service';

/** The companion host's audio readiness, as its status reports it. */
export type CompanionAudioState = Pick<KestrinResponse, 'instanceId' | 'audioReady' | 'sampleRate' | 'blockSize' | 'audioBridgeActive'>;

/** The last status of the companion host as the workspace keeps it. */
export type CompanionStatus = CompanionAudioState & Partial<KestrinResponse>;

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
  await companionService.open();
}

// What the native side says when the host could not answer in time: its own
// time-out, a connection held by another command, or a socket that would
// block (EAGAIN: "os error 35" on macOS, 11 on Linux).
const TIMEOUT_TEXTS = [/Quorrel response timed out/i, /Quorrel connection is busy/i, /Resource temporarily unavailable.*\(os error (?:35|11)\)/i];

/** The musician's text for a failed preset, MIDI or companion-host command. */
export function companionErrorText(error: unknown, t: (key: 'kestrinShuttingDown' | 'kestrinResponseTimeout' | 'kestrinUnknownError') => string): string {
  const message = typeof error === 'string' ? error : error instanceof Error ? error.message : error == null ? '' : String(error);
  if (/host is shutting down/i.test(message)) return t('kestrinShuttingDown');
  if (TIMEOUT_TEXTS.some((text) => text.test(message))) return t('kestrinResponseTimeout');
  return message.trim() === '' ? t('kestrinUnknownError') : message;
}
