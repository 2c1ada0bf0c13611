// Files the repertoire uses that the library folder lacks but the cloud
// holds, and the card that brings them back. A newer check replaces an
// older one still running.
import { libraryPath } from '../audio/resolve';
import type { AudioEntry, CloudClient } from '../cloud/client';
import { Store, errorText } from '../cloud/store';
import { trySources } from '../cloud/transfers';
import { SYNC_TEXTS } from '../i18n/syncTexts';
import { attachPathsByFileName } from '../model/portable';
import type { RepertoireDocument } from '../model/types';
import type { LibraryFiles } from './libraryFiles';

export interface RestoreState {
  missing: AudioEntry[];
  /** Raised after every download into the library, so the list is checked again. */
  revision: number;
  busy: boolean;
  done: number;
  total: number;
  notice: string;
  error: string;
}

export interface RestoreOptions {
  client: CloudClient;
  files: Pick<LibraryFiles, 'pathExists' | 'download'>;
  repertoire: () => RepertoireDocument;
  applyRepertoire: (document: RepertoireDocument) => RepertoireDocument;
  libraryChanged: () => void;
  english?: () => boolean;
  /** Another operation of the panel runs (a synchronisation): the card does not start meanwhile. */
  otherBusy?: () => boolean;
}

export class LibraryRestore extends Store<RestoreState> {
  readonly #o: RestoreOptions;
  #check = 0;
  #folder = '';

  constructor(options: RestoreOptions) {
    super({ missing: [], revision: 0, busy: false, done: 0, total: 0, notice: '', error: '' });
    this.#o = options;
  }

  /** Checks the library for the names; an empty folder, list or name set empties the list. */
  async check(folder: string, cloud: readonly AudioEntry[], names: readonly string[]): Promise<void> {
    const generation = ++this.#check;
    this.#folder = folder;
    if (folder === '' || cloud.length === 0 || names.length === 0) {
      this.update({ missing: [] });
      return;
    }
    const present = await Promise.all(
      names.map((name) => {
        const path = libraryPath(folder, name);
        return path === null ? Promise.resolve(false) : this.#o.files.pathExists(path).catch(() => false);
      }),
    );
    if (generation !== this.#check) return;
    const byName = new Map<string, AudioEntry>();
    for (const entry of cloud) if (!byName.has(entry.fileName.toLowerCase())) byName.set(entry.fileName.toLowerCase(), entry);
    const missing = names.flatMap((name, i) => {
      const entry = present[i] ? undefined : byName.get(name.toLowerCase());
      return entry ? [entry] : [];
    });
    this.update({ missing });
  }

  /** Files came into the library some other way: the list is emptied and checked again. */
  libraryFilled(): void {
    this.update({ missing: [], revision: this.state.revision + 1 });
  }

  /** The card's download into the library. */
  async restore(): Promise<void> {
    const entries = this.state.missing;
    const folder = this.#folder;
    // A folder is always set while files are listed: a check without one empties the list at once.
    if (this.state.busy || this.#o.otherBusy?.() || entries.length === 0) return;
    this.update({ busy: true, done: 0, total: entries.length, error: '', notice: '' });
    try {
      const paths = new Map<string, string>();
      for (const [i, entry] of entries.entries()) {
        const sources = await this.#o.client.nativeAudioSources(entry.id);
        paths.set(
          entry.fileName,
          await trySources(sources, (source) =>
            this.#o.files.download({ url: source.url, authorization: source.authorization, folder, fileName: entry.fileName, checksum: entry.checksum ?? '', sizeBytes: entry.sizeBytes }),
          ),
        );
        this.update({ done: i + 1 });
      }
      // The sync state is left as it is: the files bring only paths, which
      // the fingerprint leaves out, so a repertoire the cloud holds still
      // matches it, and an edit not yet synced stays a change to push.
      this.#o.applyRepertoire(attachPathsByFileName(this.#o.repertoire(), paths));
      this.update({
        missing: [],
        revision: this.state.revision + 1,
        notice: this.#o.english?.() ? SYNC_TEXTS.restoredEn : SYNC_TEXTS.restored,
      });
      this.#o.libraryChanged();
    } catch (error) {
      this.update({ error: errorText(error) });
    } finally {
      this.update({ busy: false });
    }
  }
}
