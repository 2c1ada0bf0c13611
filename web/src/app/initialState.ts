// What the application shell starts with: the stored project (normalised)
// and the settings it saves alongside, read as they are.
import { normalizeRepertoire } from '../model/normalize';
import { emptyRepertoire, type RepertoireDocument } from '../model/types';
import { loadStoredProject } from '../persistence/projectStorage';
import { STORAGE_KEYS, readText } from '../services/storage';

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
  audioSettings: unknown;
  playbackSettings: unknown;
}

export function initialState(): InitialState {
  return {
    project: normalizeRepertoire(loadStoredProject(emptyRepertoire()), readText(STORAGE_KEYS.legacyMidiPort) ?? ''),
    audioFolder: readText(STORAGE_KEYS.audioFolder) ?? '',
    audioSettings: storedJson(STORAGE_KEYS.audioSettings),
    playbackSettings: storedJson(STORAGE_KEYS.playbackSettings),
  };
}
