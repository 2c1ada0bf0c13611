// Every local-storage key of the interface, in one table, and access that
// never throws: a full, disabled or missing storage reads as null and a
// failed write answers false.

export const STORAGE_KEYS = {
  project: 'orvenda-data-v1',
  projectPrevious: 'orvenda-data-v1-backup',
  audioFolder: 'audio-folder',
  audioSettings: 'orvenda-audio-settings-v1',
  playbackSettings: 'orvenda-playback-settings-v1',
  blockEditMode: 'orvenda-block-edit-mode-v1',
  performanceMetroSound: 'orvenda-performance-metro-sound-v1',
  midiControllers: 'orvenda-midi-controllers-v1',
  legacyMidiPort: 'orvenda-midi-port-v1',
  setlistModes: 'orvenda-setlist-modes-v1',
  performanceMetro: 'orvenda-performance-metro-v1',
  performanceMetroLampSize: 'orvenda-performance-metro-lamp-size-v1',
  performanceTrackNotes: 'orvenda-performance-track-notes-v1',
  performanceLyricsSize: 'orvenda-performance-lyrics-size-v1',
  performancePractice: 'orvenda-performance-practice-v1',
  lockedTracks: 'tessaro:locked-tracks',
  groupOutputLatency: 'tessaro:group-output-latency-ms',
  groupDeviceName: 'tessaro:group-device-name',
  quorrelPath: 'tessaro:quorrel-path',
  receivedShare: 'tessaro:received-share',
  beforeSharedRepertoire: 'tessaro:before-shared-repertoire',
  cloudPending: 'tessaro-cloud-pending',
  uiScale: 'tessaro.uiScale',
  keyboardShortcuts: 'tessaro.keyboardShortcuts',
  lang: 'lang',
} as const;

/** Keys made of a fixed prefix and an id. */
export const STORAGE_KEY_PREFIXES = {
  practice: (trackId: string) => `tessaro:practice:${trackId}`,
  cloudSession: (baseAddress: string) => `tessaro-session-v1:${baseAddress}`,
  cloudSync: (userId: string) => `tessaro-desktop-sync-v1:${userId}`,
} as const;

function storage(): Storage | null {
  try {
    return typeof window === 'undefined' ? null : window.localStorage;
  } catch {
    return null;
  }
}

export function readText(key: string): string | null {
  const read = readChecked(key);
  return read.ok ? read.text : null;
}

/** For a caller that must tell a missing key from storage that cannot be read. */
export function readChecked(key: string): { ok: true; text: string | null } | { ok: false } {
  try {
    const s = storage();
    if (!s) return { ok: false };
    return { ok: true, text: s.getItem(key) };
  } catch {
    return { ok: false };
  }
}

export function writeText(key: string, value: string): boolean {
  try {
    const s = storage();
    if (!s) return false;
    s.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}

export function hasKey(key: string): boolean {
  return readText(key) !== null;
}

export function removeKey(key: string): boolean {
  try {
    const s = storage();
    if (!s) return false;
    s.removeItem(key);
    return true;
  } catch {
    return false;
  }
}
