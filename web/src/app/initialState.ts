// What the application shell starts with: the stored project (normalised)
// and the settings kept beside it, each read and repaired once.
import { normalizeRepertoire } from '../model/normalize';
import { emptyRepertoire, type RepertoireDocument } from '../model/types';
import { loadStoredProject } from '../persistence/projectStorage';
import { STORAGE_KEYS, readText } from '../services/storage';
import { type AudioSettings, readAudioSettings } from '../settings/audioSettings';
import { type PlaybackSettings, readLegacyPlaybackKeys, readPlaybackSettings } from '../settings/playbackSettings';
import { type UiScale, loadUiScale } from '../settings/uiScale';
import { type Shortcuts, loadShortcuts } from '../shortcuts/shortcuts';

function storedJson(key: string): unknown {
  try {
    return JSON.parse(readText(key) ?? 'null');
  } catch {
    return null;
  }
}

export interface InitialState {
  project: RepertoireDocument;
  audioFolder: string;
  audioSettings: AudioSettings;
  playbackSettings: PlaybackSettings;
  uiScale: UiScale;
  shortcuts: Shortcuts;
}

export function initialState(): InitialState {
  const project = normalizeRepertoire(loadStoredProject(emptyRepertoire()), readText(STORAGE_KEYS.legacyMidiPort) ?? '');
  return {
    project,
    audioFolder: readText(STORAGE_KEYS.audioFolder) ?? '',
    audioSettings: readAudioSettings(storedJson(STORAGE_KEYS.audioSettings), project),
    playbackSettings: readPlaybackSettings(storedJson(STORAGE_KEYS.playbackSettings), readLegacyPlaybackKeys()),
    uiScale: loadUiScale(),
    shortcuts: loadShortcuts(),
  };
}
