// Keeps the project in storage: shortly after every change, whenever the page
// may go away, and before the desktop window closes (which it refuses while
// saving fails).
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import type { RepertoireDocument } from '../model/types';
import { STORAGE_KEYS, writeText } from '../services/storage';
import { onCloseRequested } from '../services/window';
import { saveProject } from './projectStorage';

export const SAVE_DELAY_MS = 500;

export type SaveArea = 'project' | 'folder' | 'audio' | 'playback';

export interface ProjectPersistence {
  failed: SaveArea[];
  backupFailed: boolean;
  retry: () => boolean;
}

function sameList(a: SaveArea[], b: SaveArea[]): boolean {
  return a.length === b.length && a.every((area, i) => area === b[i]);
}

function writeJson(key: string, value: unknown): boolean {
  try {
    return writeText(key, JSON.stringify(value));
  } catch {
    return false;
  }
}

export function useProjectPersistence(
  document: RepertoireDocument,
  audioSettings: unknown,
  audioFolder: string,
  playbackSettings: unknown,
): ProjectPersistence {
  const [failed, setFailed] = useState<SaveArea[]>([]);
  const [backupFailed, setBackupFailed] = useState(false);
  const latest = useRef({ document, audioSettings, audioFolder, playbackSettings });
  // Before any other effect or event of this commit can save.
  useLayoutEffect(() => {
    latest.current = { document, audioSettings, audioFolder, playbackSettings };
  });

  const save = useCallback((): boolean => {
    const values = latest.current;
    const areas: SaveArea[] = [];
    const result = saveProject(values.document);
    if (!result.saved) areas.push('project');
    if (!writeText(STORAGE_KEYS.audioFolder, values.audioFolder)) areas.push('folder');
    if (!writeJson(STORAGE_KEYS.audioSettings, values.audioSettings)) areas.push('audio');
    if (!writeJson(STORAGE_KEYS.playbackSettings, values.playbackSettings)) areas.push('playback');
    setFailed((previous) => (sameList(previous, areas) ? previous : areas));
    setBackupFailed(!result.backupSaved);
    return areas.length === 0;
  }, []);

  // Each change restarts the wait, so a burst of edits is saved once.
  useEffect(() => {
    const timer = window.setTimeout(save, SAVE_DELAY_MS);
    return () => window.clearTimeout(timer);
  }, [document, audioSettings, audioFolder, playbackSettings, save]);

  useEffect(() => {
    const beforeUnload = (event: BeforeUnloadEvent) => {
      if (save()) return;
      event.preventDefault();
      event.returnValue = '';
    };
    const pageHide = () => void save();
    const visibility = () => {
      if (window.document.visibilityState === 'hidden') save();
    };
    window.addEventListener('beforeunload', beforeUnload);
    window.addEventListener('pagehide', pageHide);
    window.document.addEventListener('visibilitychange', visibility);
    return () => {
      window.removeEventListener('beforeunload', beforeUnload);
      window.removeEventListener('pagehide', pageHide);
      window.document.removeEventListener('visibilitychange', visibility);
    };
  }, [save]);

  useEffect(() => {
    let mounted = true;
    let release: (() => void) | null = null;
    onCloseRequested(save).then(
      (unlisten) => {
        if (mounted) release = unlisten;
        else unlisten();
      },
      (error: unknown) => console.error('project close persistence', error),
    );
    return () => {
      mounted = false;
      release?.();
    };
  }, [save]);

  return { failed, backupFailed, retry: save };
}
