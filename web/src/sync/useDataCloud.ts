// The Data pane's cloud pieces: the cloud panel, the repertoire
// synchronisation and the restore card, following the signed-in user, the
// library folder, the cloud's audio list and the repertoire's audio names.
// They belong to the program, not to one opening of the settings console:
// an operation started before the console closed is the one the pane shows
// when it opens again, and nothing starts beside it.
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

/**
 * Holds the pieces for as long as the program runs (the workspace keeps
 * one), made when the Data pane first opens. Work that resumes after an
 * await reads the options of the pane's latest opening.
 */
export class DataCloudHome {
  #options!: DataCloudOptions;
  #pieces: DataCloud | null = null;

  /** The pieces, made with these options the first time; `follow` keeps the options current. */
  piecesFor(o: DataCloudOptions): DataCloud {
    this.#pieces ??= this.#make(o);
    return this.#pieces;
  }

  /** The pieces once the pane has opened. */
  get pieces(): DataCloud | null {
    return this.#pieces;
  }

  /** Keeps the options of the latest opening of the pane. */
  follow(o: DataCloudOptions): void {
    this.#options = o;
  }

  #make(o: DataCloudOptions): DataCloud {
    const live = () => this.#options;
    const files = o.files ?? libraryFiles;
    // The console may close while a download runs: the window's own binding
    // keeps what it reads current after this pane has gone.
    const repertoire = () => windowRepertoire()?.project ?? live().project;
    const folder = () => windowRepertoire()?.folder ?? live().folder;
    const panel = new CloudPanel({
      confirm: (r) => live().confirm(r),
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
      applyRepertoire: (doc) => live().applyRepertoire(doc),
      chooseFolder: () => live().chooseFolder(),
      libraryChanged: () => live().libraryChanged(),
      audioListed: (entries) => panel.storage.listed(entries),
      libraryDownloaded: () => restore.libraryFilled(),
      otherBusy: () => panel.storage.running || restore.state.busy,
      refreshCount: () => panel.storage.load(),
      onUnauthorized: (error) => panel.signIn.report(error),
      english: () => live().english,
    });
    const restore: LibraryRestore = new LibraryRestore({
      client: panel.client,
      files,
      repertoire,
      applyRepertoire: (doc) => live().applyRepertoire(doc),
      libraryChanged: () => live().libraryChanged(),
      english: () => live().english,
      otherBusy: () => sync.state.busy || panel.storage.running,
    });
    panel.signIn.subscribe(() => sync.userChanged());
    return { panel, sync, restore };
  }
}

/** The program's pieces when a home is given; without one (a console on its own), pieces of this opening alone. */
export function useDataCloud(o: DataCloudOptions, home?: DataCloudHome): DataCloud {
  const [own] = useState(() => home ?? new DataCloudHome());
  const [pieces] = useState(() => own.piecesFor(o));
  useEffect(() => {
    own.follow(o);
  });

  useEffect(() => {
    const { panel } = pieces;
    panel.open();
    return () => panel.close();
  }, [pieces]);

  const storage = useSyncExternalStore(pieces.panel.storage.subscribe, pieces.panel.storage.getSnapshot);
  const restoreRevision = useSyncExternalStore(pieces.restore.subscribe, () => pieces.restore.state.revision);
  const names = useMemo(() => audioNamesOf(o.project), [o.project]);
  const namesKey = JSON.stringify(names);
  useEffect(() => {
    void pieces.restore.check(o.folder, storage.audio, JSON.parse(namesKey) as string[]);
  }, [pieces, o.folder, storage.audio, namesKey, restoreRevision]);

  return pieces;
}
