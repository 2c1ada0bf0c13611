// How the editor plays and edits: the click sound, snapping and where
// playback returns. Older versions kept the click sound and the block edit
// mode under keys of their own; those still count when the record lacks them.
import type { TextKey } from '../i18n';
import { isIntIn, isPlainObject } from '../model/guards';
import { STORAGE_KEYS, readText, writeText } from '../services/storage';

export type BlockEditMode = 'milliseconds' | 'bars';

export interface PlaybackSettings {
  metroSoundId: number;
  snapToBeats: boolean;
  returnToStart: boolean;
  blockEditMode: BlockEditMode;
}

/** The click sounds, in the order of the engine's click tables. */
export const METRO_SOUNDS: readonly { id: number; label: TextKey }[] = [
  { id: 0, label: 'metroSoundClick' },
  { id: 1, label: 'metroSoundBeep' },
  { id: 2, label: 'metroSoundTick' },
  { id: 3, label: 'metroSoundPulse' },
  { id: 4, label: 'metroSoundWood' },
];

const isSoundId = (value: unknown): value is number => isIntIn(value, 0, METRO_SOUNDS.length - 1);

/** What the older separate keys hold; read once at start. */
export interface LegacyPlaybackKeys {
  metroSound: string | null;
  blockEditMode: string | null;
}

export function readLegacyPlaybackKeys(): LegacyPlaybackKeys {
  return { metroSound: readText(STORAGE_KEYS.performanceMetroSound), blockEditMode: readText(STORAGE_KEYS.blockEditMode) };
}

export function readPlaybackSettings(stored: unknown, legacy: LegacyPlaybackKeys): PlaybackSettings {
  const s = isPlainObject(stored) ? stored : {};
  const legacySound = legacy.metroSound !== null && legacy.metroSound.trim() !== '' ? Number(legacy.metroSound) : NaN;
  return {
    metroSoundId: isSoundId(s.metroSoundId) ? s.metroSoundId : isSoundId(legacySound) ? legacySound : 0,
    snapToBeats: typeof s.snapToBeats === 'boolean' ? s.snapToBeats : true,
    returnToStart: typeof s.returnToStart === 'boolean' ? s.returnToStart : true,
    blockEditMode:
      s.blockEditMode === 'milliseconds' || s.blockEditMode === 'bars'
        ? s.blockEditMode
        : legacy.blockEditMode === 'bars'
          ? 'bars'
          : 'milliseconds',
  };
}

/** The click sound is also kept under its own key, which the Perform view reads. */
export function storeClickSound(id: number): boolean {
  return writeText(STORAGE_KEYS.performanceMetroSound, String(id));
}
