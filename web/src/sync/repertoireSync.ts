// Bringing the repertoire on this computer and the cloud's copy into step.
// The cloud keeps one document per account with a rising revision; this
// computer remembers, per user, the revision it last agreed with and the
// fingerprint of the repertoire then. From those two facts the panel
// pushes, pulls, does nothing or asks; audio follows the repertoire.
import { libraryPath } from '../audio/resolve';
import type { AudioEntry, CloudClient, CloudRepertoire, StorageAccount } from '../cloud/client';
import { CloudError, isUnauthorized } from '../cloud/errors';
import { Store, errorText } from '../cloud/store';
import { type LocalAudioFile, type PushProgress, audioNamesOf, pushRepertoire, repairCloudAudio, trySources } from '../cloud/transfers';
import { SYNC_TEXTS } from '../i18n/syncTexts';
import { attachPathsByFileName, toPortableRepertoire, withLocalPaths as mergeRemoteRepertoire } from '../model/portable';
import type { RepertoireDocument } from '../model/types';
import { validateRepertoire } from '../model/validate';
import { repertoireFingerprint } from './fingerprint';
import type { LibraryFiles } from './libraryFiles';
import { type SyncState, readSyncState, writeSyncState } from './syncState';

export type Direction = 'push' | 'pull' | 'none';

export interface SyncProgress {
  stage: 'audio' | 'repertoire' | 'done';
  message: string;
  current?: number;
  total?: number;
  percent?: number;
}

export interface SyncResult {
  direction: Direction;
  uploaded: number;
  skipped: number;
  downloaded: number;
  pending: number;
  unavailable: number;
}

export interface Conflict {
  remote: CloudRepertoire;
  /** No sync state: this computer never agreed with the cloud. */
  first: boolean;
}

/**
 * Files a sync could not fetch for want of a library folder. The repertoire
 * itself was applied already; the files are linked into it as it is when
 * they arrive.
 */
export interface PendingDownload {
  entries: AudioEntry[];
  revision: number;
  direction: Direction;
  /** The fingerprint stored for the revision, or null when the sync stored none (the repertoire was edited while it ran). */
  agreed: string | null;
}

export interface RepertoireSyncState {
  busy: boolean;
  progress: SyncProgress | null;
  error: string;
  conflict: Conflict | null;
  result: SyncResult | null;
  pending: PendingDownload | null;
  /** The signed-in user's stored state, read when the user changes and after every write. */
  stored: SyncState | null;
}

export interface RepertoireSyncOptions {
  client: CloudClient;
  files: Pick<LibraryFiles, 'pathExists' | 'download'>;
  /** The current repertoire. */
  repertoire: () => RepertoireDocument;
  folder: () => string;
  /** The storage account the panel knows of; none blocks every upload. */
  storageAccount: () => StorageAccount | null;
  /** Makes a document current; answers it as applied. */
  applyRepertoire: (document: RepertoireDocument) => RepertoireDocument;
  /** Lets the musician pick the library folder (which it sets); null when none was picked. */
  chooseFolder: () => Promise<string | null>;
  libraryChanged: () => void;
  /** The cloud's audio list as last read, for the panel's own list and count. */
  audioListed?: (entries: AudioEntry[]) => void;
  /** Files came into the library: the panel's missing-file list is emptied and checked again. */
  libraryDownloaded?: () => void;
  /** Another operation of the panel runs: nothing starts here meanwhile. */
  otherBusy?: () => boolean;
  /** The storage's file count changed (after a push). */
  refreshCount?: () => Promise<unknown>;
  /** A rejected session: the panel signs out. */
  onUnauthorized: (error: CloudError) => void;
  /** English interface: the download lines read in English. */
  english?: () => boolean;
  now?: () => Date;
}

export interface ResolvedAudio {
  document: RepertoireDocument;
  /** Cloud entries for the names without a local copy. */
  missing: AudioEntry[];
  /** Names neither here nor in the cloud. */
  unavailable: string[];
  local: LocalAudioFile[];
}

const key = (name: string) => name.toLowerCase();

/**
 * The first existing copy of each name: the paths the document records for
 * it (a track's `audioPath` for its `audioName`, a stem's `path` for its
 * `fileName`, in track order), then the library folder's file of that name.
 * A name that is not one plain path component has no library copy.
 */
export async function localAudioCopies(
  document: RepertoireDocument,
  names: readonly string[],
  folder: string,
  pathExists: (path: string) => Promise<boolean>,
): Promise<Map<string, string>> {
  const recorded = new Map<string, string[]>();
  const record = (name: unknown, path: unknown) => {
    if (typeof name !== 'string' || name.trim() === '' || typeof path !== 'string' || path === '') return;
    const list = recorded.get(key(name.trim())) ?? [];
    list.push(path);
    recorded.set(key(name.trim()), list);
  };
  for (const track of Object.values(document.tracks)) {
    record(track.audioName, track.audioPath);
    for (const stem of track.audioStems ?? []) record(stem.fileName, stem.path);
  }
  const found = await Promise.all(
    names.map(async (name) => {
      const candidates = [...(recorded.get(key(name)) ?? [])];
      const inLibrary = libraryPath(folder, name);
      if (inLibrary !== null) candidates.push(inLibrary);
      const exists = await Promise.all(candidates.map((path) => pathExists(path).catch(() => false)));
      return candidates.find((_, i) => exists[i]) ?? null;
    }),
  );
  const copies = new Map<string, string>();
  names.forEach((name, i) => {
    const path = found[i];
    if (path !== null) copies.set(name, path);
  });
  return copies;
}

function idle(): Omit<RepertoireSyncState, 'stored'> {
  return { busy: false, progress: null, error: '', conflict: null, result: null, pending: null };
}

export class RepertoireSync extends Store<RepertoireSyncState> {
  readonly #o: RepertoireSyncOptions;
  #userId: string | null = null;

  constructor(options: RepertoireSyncOptions) {
    super({ ...idle(), stored: null });
    this.#o = options;
    this.userChanged();
  }

  /** Reads the signed-in user's state; a change of user forgets the conflict, result and pending download. */
  userChanged(): void {
    const userId = this.#o.client.account?.userId ?? null;
    const changed = userId !== this.#userId;
    this.#userId = userId;
    const stored = userId === null ? null : readSyncState(userId);
    this.update(changed ? { conflict: null, result: null, pending: null, stored } : { stored });
  }

  /** The status line under the panel title. */
  statusLine(format: (date: Date) => string): string {
    const stored = this.state.stored;
    if (!stored) return SYNC_TEXTS.statusNever;
    if (stored.fingerprint !== repertoireFingerprint(this.#o.repertoire())) return SYNC_TEXTS.statusChanged;
    const at = new Date(stored.syncedAt);
    return Number.isNaN(at.getTime()) ? SYNC_TEXTS.statusSynced : `${SYNC_TEXTS.statusLast} ${format(at)}`;
  }

  // ---- operations the panel starts ----------------------------------------------

  sync(): Promise<void> {
    return this.#run(async () => {
      // A download still pending belongs to an earlier revision: fetched
      // after this sync, it would store that revision over the one this
      // sync agrees on. Its files stay on offer in the restore card.
      this.update({ conflict: null, result: null, pending: null });
      this.#report({ stage: 'repertoire', message: SYNC_TEXTS.checking });
      try {
        await this.#decide();
      } catch (error) {
        if (error instanceof CloudError && error.status === 409) await this.#reloadConflict();
        else throw error;
      }
    });
  }

  /** The conflict dialog's first choice: this computer's repertoire over the copy shown. */
  choosePush(): Promise<void> {
    const conflict = this.state.conflict;
    if (!conflict) return Promise.resolve();
    return this.#run(async () => {
      try {
        await this.#push(conflict.remote.revision);
        this.update({ conflict: null });
      } catch (error) {
        if (error instanceof CloudError && error.status === 409) await this.#reloadConflict();
        else throw error;
      }
    });
  }

  /** The conflict dialog's second choice: the copy shown becomes the repertoire here. */
  choosePull(): Promise<void> {
    const conflict = this.state.conflict;
    if (!conflict) return Promise.resolve();
    return this.#run(async () => {
      await this.#pull(conflict.remote);
      // An edit made while the files came asks again, with a conflict of its own.
      if (this.state.conflict === conflict) this.update({ conflict: null });
    });
  }

  cancelConflict(): void {
    if (!this.state.busy) this.update({ conflict: null, error: '' });
  }

  /** The result closed, however it is closed: a pending download is put off with it, and forgotten. */
  closeResult(): void {
    this.update({ result: null, pending: null });
  }

  /** Forgets the pending download (the storage was switched or emptied). */
  clearPending(): void {
    this.update({ pending: null });
  }

  /** The pending download into a folder picked now. */
  pickFolderAndDownload(): Promise<void> {
    const pending = this.state.pending;
    if (!pending) return Promise.resolve();
    return this.#run(async () => {
      const folder = await this.#o.chooseFolder();
      if (!folder) return;
      // The pending repertoire was applied when the sync ended; since then the
      // folder choice has relinked its stems, and the musician may have
      // edited it. The files are linked into it as it is now.
      const resolved = await this.resolveLocalAudio(this.#o.repertoire(), folder);
      const fetched = resolved.missing.length > 0 ? await this.#download(folder, resolved.missing) : new Map<string, string>();
      await this.#linkInto((now) => now, folder, fetched);
      if (pending.agreed !== null) this.#storeFingerprint(pending.revision, pending.agreed);
      this.update({
        pending: null,
        result: { direction: pending.direction, uploaded: 0, skipped: 0, downloaded: fetched.size, pending: 0, unavailable: resolved.unavailable.length },
      });
    });
  }

  // ---- the decision ----------------------------------------------------------------

  async #decide(): Promise<void> {
    const { client } = this.#o;
    const remote = await client.loadRepertoire();
    const stored = this.#readStored();
    const current = this.#o.repertoire();
    const localPrint = repertoireFingerprint(current);
    if (remote === null) return this.#push(null);
    const valid = validateRepertoire(remote.document);
    if (!valid) throw new Error(SYNC_TEXTS.invalidRemote);
    if (!stored) {
      if (repertoireFingerprint(valid) === localPrint) return this.#finish(remote, valid, localPrint, 'none');
      this.update({ conflict: { remote, first: true } });
      return;
    }
    if (remote.revision < stored.baseRevision) {
      this.update({ conflict: { remote, first: false } });
      return;
    }
    const behind = stored.baseRevision < remote.revision;
    const changed = stored.fingerprint !== localPrint;
    if (behind && changed) this.update({ conflict: { remote, first: false } });
    else if (behind) await this.#pull(remote);
    else if (changed) await this.#push(stored.baseRevision);
    else await this.#finish(remote, valid, localPrint, 'none');
  }

  /** A save refused as stale: the cloud's copy as it is now, and the musician chooses. */
  async #reloadConflict(): Promise<void> {
    const remote = await this.#o.client.loadRepertoire().catch(() => null);
    if (!remote) throw new Error(SYNC_TEXTS.changedElsewhere);
    this.update({ conflict: { remote, first: this.#readStored() === null } });
  }

  async #push(baseRevision: number | null): Promise<void> {
    if (!this.#o.storageAccount()) throw new Error(SYNC_TEXTS.connectStorageFirst);
    const current = this.#o.repertoire();
    const portable = toPortableRepertoire(current);
    this.#report({ stage: 'audio', message: SYNC_TEXTS.preparingUpload, percent: 0 });
    const resolved = await this.resolveLocalAudio(current, this.#o.folder());
    const pushed = await pushRepertoire(this.#o.client, portable, resolved.local, baseRevision, (p) => this.#report(p));
    this.#store(pushed.revision, portable);
    this.update({ result: { direction: 'push', uploaded: pushed.uploaded, skipped: pushed.skipped, downloaded: 0, pending: 0, unavailable: 0 } });
    await this.#o.refreshCount?.().catch(() => {});
  }

  async #pull(remote: CloudRepertoire): Promise<void> {
    const valid = validateRepertoire(remote.document);
    if (!valid) throw new Error(SYNC_TEXTS.invalidRemote);
    this.#report({ stage: 'repertoire', message: SYNC_TEXTS.pulling });
    await this.#finish(remote, valid, repertoireFingerprint(this.#o.repertoire()), 'pull');
  }

  /**
   * Takes the cloud's document as the repertoire here, once its audio is in.
   * `seen` is the fingerprint of the repertoire the decision was made on:
   * the files take their time, and whatever the musician does meanwhile
   * must not be overwritten by a document merged before it. An edit made
   * while the sync ran keeps the repertoire as it is (with the new files
   * linked) and stores no agreement, so the status shows the change; a pull
   * then asks which version to keep, as any pull over a local change does.
   */
  async #finish(remote: CloudRepertoire, remoteDocument: RepertoireDocument, seen: string, direction: Direction): Promise<void> {
    const revision = remote.revision;
    const folder = this.#o.folder();
    const document = mergeRemoteRepertoire(remoteDocument, this.#o.repertoire());
    let resolved = await this.resolveLocalAudio(document, folder);
    let uploaded = 0;
    let skipped = 0;
    if (direction === 'none' && audioNamesOf(document).length > 0) {
      if (!this.#o.storageAccount()) throw new Error(SYNC_TEXTS.connectStorageFirst);
      const repaired = await repairCloudAudio(this.#o.client, toPortableRepertoire(document), resolved.local, (p) => this.#report(p));
      uploaded = repaired.uploaded;
      skipped = repaired.skipped;
      resolved = await this.resolveLocalAudio(document, folder);
    }
    const fetched = folder !== '' && resolved.missing.length > 0 ? await this.#download(folder, resolved.missing) : new Map<string, string>();
    const downloaded = fetched.size;
    let edited = false;
    const applied = await this.#linkInto(
      (now) => {
        edited = repertoireFingerprint(now) !== seen;
        return edited ? now : mergeRemoteRepertoire(remoteDocument, now);
      },
      folder,
      fetched,
    );
    const agreed = edited ? null : repertoireFingerprint(applied);
    if (agreed !== null) this.#storeFingerprint(revision, agreed);
    else if (direction === 'pull') {
      this.update({ conflict: { remote, first: this.#readStored() === null } });
      return;
    }
    const pending = folder === '' && resolved.missing.length > 0 ? { entries: resolved.missing, revision, direction, agreed } : null;
    this.update({
      pending,
      result: { direction, uploaded, skipped, downloaded, pending: pending?.entries.length ?? 0, unavailable: resolved.unavailable.length },
    });
  }

  /**
   * Makes the repertoire that `build` makes of the current one current, with
   * its files linked: the files just fetched, unless an existing copy is
   * found first (the paths it records, so a relink made meanwhile stays,
   * then the library's file). The current repertoire is read again after
   * the path checks, so what is applied holds every edit made until then.
   */
  async #linkInto(build: (now: RepertoireDocument) => RepertoireDocument, folder: string, fetched: ReadonlyMap<string, string>): Promise<RepertoireDocument> {
    const draft = build(this.#o.repertoire());
    const copies = await localAudioCopies(draft, audioNamesOf(draft), folder, this.#o.files.pathExists);
    const now = this.#o.repertoire();
    const next = attachPathsByFileName(attachPathsByFileName(build(now), fetched), copies);
    // A repertoire that comes back unchanged is not applied again: that
    // would only reset what the workspace shows.
    if (JSON.stringify(next) === JSON.stringify(now)) return now;
    return this.#o.applyRepertoire(next);
  }

  // ---- audio ----------------------------------------------------------------------

  /** Local copies of the document's audio (recorded paths first, then the library), and the cloud's entries for the rest. */
  async resolveLocalAudio(document: RepertoireDocument, folder: string): Promise<ResolvedAudio> {
    const names = audioNamesOf(document);
    if (names.length === 0) return { document, missing: [], unavailable: [], local: [] };
    const copies = await localAudioCopies(document, names, folder, this.#o.files.pathExists);
    const found = names.map((name) => copies.get(name) ?? null);
    let cloud: AudioEntry[] = [];
    if (this.#o.storageAccount()) {
      cloud = await this.#o.client.listAudio();
      this.#o.audioListed?.(cloud);
    }
    const byName = new Map<string, AudioEntry>();
    for (const entry of cloud) if (!byName.has(key(entry.fileName))) byName.set(key(entry.fileName), entry);
    const local: LocalAudioFile[] = [];
    const missing: AudioEntry[] = [];
    const unavailable: string[] = [];
    names.forEach((name, i) => {
      const path = found[i];
      if (path !== null) local.push({ fileName: name, path });
      const entry = byName.get(key(name));
      if (!entry) unavailable.push(name);
      else if (path === null) missing.push(entry);
    });
    const paths = new Map(local.map((f) => [f.fileName, f.path]));
    return { document: attachPathsByFileName(document, paths), missing, unavailable, local };
  }

  /**
   * Brings the cloud's missing files into the folder; each file name's new
   * path. The panel's missing-file list is emptied and checked again.
   */
  async #download(folder: string, entries: readonly AudioEntry[]): Promise<Map<string, string>> {
    const verb = this.#o.english?.() ? SYNC_TEXTS.downloadingOneEn : SYNC_TEXTS.downloadingOne;
    this.#report({ stage: 'audio', message: SYNC_TEXTS.downloadingAll, current: 0, total: entries.length, percent: 0 });
    const paths = new Map<string, string>();
    for (const [i, entry] of entries.entries()) {
      this.#report({ stage: 'audio', message: verb + entry.fileName, current: i, total: entries.length, percent: Math.round((i / entries.length) * 100) });
      const sources = await this.#o.client.nativeAudioSources(entry.id);
      const path = await trySources(sources, (source) =>
        this.#o.files.download({ url: source.url, authorization: source.authorization, folder, fileName: entry.fileName, checksum: entry.checksum ?? '', sizeBytes: entry.sizeBytes }),
      );
      paths.set(entry.fileName, path);
    }
    this.#report({ stage: 'audio', message: SYNC_TEXTS.downloadingAll, current: entries.length, total: entries.length, percent: 100 });
    this.#o.libraryDownloaded?.();
    this.#o.libraryChanged();
    return paths;
  }

  // ---- bookkeeping -----------------------------------------------------------------

  #readStored(): SyncState | null {
    const stored = this.#userId === null ? null : readSyncState(this.#userId);
    this.update({ stored });
    return stored;
  }

  #store(revision: number, document: RepertoireDocument): void {
    this.#storeFingerprint(revision, repertoireFingerprint(document));
  }

  #storeFingerprint(revision: number, fingerprint: string): void {
    const userId = this.#userId;
    if (userId === null) return;
    const state: SyncState = { baseRevision: revision, fingerprint, syncedAt: (this.#o.now?.() ?? new Date()).toISOString() };
    writeSyncState(userId, state);
    this.update({ stored: state });
  }

  #report(progress: PushProgress | SyncProgress): void {
    this.update({ progress });
  }

  async #run(operation: () => Promise<void>): Promise<void> {
    if (this.state.busy || this.#o.otherBusy?.()) return;
    this.userChanged();
    this.update({ busy: true, error: '' });
    try {
      await operation();
    } catch (error) {
      if (isUnauthorized(error)) this.#o.onUnauthorized(error);
      this.update({ error: errorText(error) });
    } finally {
      this.update({ busy: false, progress: null });
    }
  }
}
