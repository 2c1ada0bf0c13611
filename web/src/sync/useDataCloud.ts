// The Data pane's cloud pieces for as long as the settings console is open:
// the cloud panel, the repertoire synchronisation and the restore card,
// following the signed-in user, the library folder, the cloud's audio list
// and the repertoire's audio names.
import { useEffect, useMemo, useState, useSyncExternalStore } from 'react';
import type { ConfirmationRequest } from '../confirm';
import { CloudPanel } from '../cloud/panel';
import { audioNamesOf } from '../cloud/transfers';
import type { RepertoireDocument } from '../model/types';
import { type LibraryFiles, libraryFiles } from './libraryFiles';
import { RepertoireSync } from './repertoireSync';
import { LibraryRestore } from './restore';
import { windowRepertoire } from './shareSlot';

export interface DataCloudOptions {
  project: RepertoireDocument;
  folder: string;
  confirm: (request: ConfirmationRequest) => Promise<boolean>;
  applyRepertoire: (document: RepertoireDocument) => RepertoireDocument;
  /** Lets the musician pick and set the library folder; the folder set, or null. */
  chooseFolder: () => Promise<string | null>;
  libraryChanged: () => void;
  english: boolean;
  files?: Pick<LibraryFiles, 'pathExists' | 'download'>;
  /** Tests point the panel at the fake service. */
  base?: string;
}

export interface DataCloud {
  panel: CloudPanel;
  sync: RepertoireSync;
  restore: LibraryRestore;
}

/** The latest options, for work that resumes after an await. */
class Latest<T> {
  #value: T;
  constructor(value: T) {
    this.#value = value;
  }
  get current(): T {
    return this.#value;
  }
  set(value: T) {
    this.#value = value;
  }
}

export function useDataCloud(o: DataCloudOptions): DataCloud {
  const [live] = useState(() => new Latest(o));
  useEffect(() => {
    live.set(o);
  });
  const [pieces] = useState<DataCloud>(() => {
    const files = o.files ?? libraryFiles;
    // The console may close while a download runs: the window's own binding
    // keeps what it reads current after this pane has gone.
    const repertoire = () => windowRepertoire()?.project ?? live.current.project;
    const folder = () => windowRepertoire()?.folder ?? live.current.folder;
    const panel = new CloudPanel({
      confirm: (r) => live.current.confirm(r),
      base: o.base,
      clearPendingDownload: () => sync.clearPending(),
      storageBlocked: () => sync.state.busy || restore.state.busy,
    });
    const sync: RepertoireSync = new RepertoireSync({
      client: panel.client,
      files,
      repertoire,
      folder,
      storageAccount: () => panel.storage.state.account,
      applyRepertoire: (doc) => live.current.applyRepertoire(doc),
      chooseFolder: () => live.current.chooseFolder(),
      libraryChanged: () => live.current.libraryChanged(),
      audioListed: (entries) => panel.storage.listed(entries),
      libraryDownloaded: () => restore.libraryFilled(),
      otherBusy: () => panel.storage.running || restore.state.busy,
      refreshCount: () => panel.storage.load(),
      onUnauthorized: (error) => panel.signIn.report(error),
      english: () => live.current.english,
    });
    const restore: LibraryRestore = new LibraryRestore({
      client: panel.client,
      files,
      repertoire,
      applyRepertoire: (doc) => live.current.applyRepertoire(doc),
      libraryChanged: () => live.current.libraryChanged(),
      english: () => live.current.english,
      otherBusy: () => sync.state.busy || panel.storage.running,
    });
    return { panel, sync, restore };
  });

  useEffect(() => {
    const { panel, sync } = pieces;
    panel.open();
    const unsubscribe = panel.signIn.subscribe(() => sync.userChanged());
    return () => {
      unsubscribe();
      panel.close();
    };
  }, [pieces]);

  const storage = useSyncExternalStore(pieces.panel.storage.subscribe, pieces.panel.storage.getSnapshot);
  const restoreRevision = useSyncExternalStore(pieces.restore.subscribe, () => pieces.restore.state.revision);
  const names = useMemo(() => audioNamesOf(o.project), [o.project]);
  const namesKey = names.join('\n');
  useEffect(() => {
    void pieces.restore.check(o.folder, storage.audio, namesKey === '' ? [] : namesKey.split('\n'));
  }, [pieces, o.folder, storage.audio, namesKey, restoreRevision]);

  return pieces;
}
