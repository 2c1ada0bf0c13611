// Handing chosen setlists, with their songs, presets and audio, to another
// device through the cloud, and taking in what another device handed over.
import { libraryPath } from '../audio/resolve';
import { CloudClient, type SharedRepertoire } from '../cloud/client';
import { type PushProgress, audioNamesOf, pushCloudAudio, trySources } from '../cloud/transfers';
import { SHARE_FORMS, SIZE_UNITS, SYNC_TEXTS } from '../i18n/syncTexts';
import { attachPathsByFileName } from '../model/portable';
import { mergeSharedRepertoire, selectSharedRepertoire } from '../model/share';
import type { RepertoireDocument, Track } from '../model/types';
import { keepRepertoireBeforeShare } from '../persistence/sharedRepertoire';
import type { LibraryFiles } from './libraryFiles';
import { localAudioCopies } from './repertoireSync';

declare const __TESSARO_PUBLIC_URL__: string;

export { isShareToken } from '../cloud/client';
export const shareSubset = selectSharedRepertoire;
export { mergeSharedRepertoire };
export const applyAudioPaths = attachPathsByFileName;

/** The link another device opens: the public address with `share` and, in a room, `group`. */
export function shareLink(token: string, groupCode?: string | null, base: string = __TESSARO_PUBLIC_URL__): string {
  const url = new URL(base);
  url.searchParams.set('share', token);
  if (groupCode) url.searchParams.set('group', groupCode);
  return url.href;
}

export interface PublishOptions {
  /** The service's address; the session is read again from local storage at every publish. */
  base: string;
  repertoire: RepertoireDocument;
  folder: string;
  pathExists: (path: string) => Promise<boolean>;
  /** The group session client's announcement, when it offers one. */
  publishShare?: (token: string) => boolean;
  progress?: (message: string) => void;
}

/** Uploads what the chosen setlists need and creates the share; the token. */
export async function publishRepertoire(ids: readonly string[], o: PublishOptions): Promise<string> {
  const client = new CloudClient(o.base);
  if (!client.signedIn) throw new Error(SYNC_TEXTS.publishSignIn);
  const subset = selectSharedRepertoire(o.repertoire, ids);
  const names = audioNamesOf(subset);
  const copies = await localAudioCopies(o.repertoire, names, o.folder, o.pathExists);
  const files = [...copies].map(([fileName, path]) => ({ fileName, path }));
  await pushCloudAudio(client, subset, files, (p: PushProgress) => o.progress?.(p.message));
  const wanted = new Set(names);
  const audioIds = (await client.listAudio()).filter((entry) => wanted.has(entry.fileName)).map((entry) => entry.id);
  const token = await client.createRepertoireShare(subset, audioIds);
  o.publishShare?.(token);
  return token;
}

export interface ReceiveOptions {
  base: string;
  desktop: boolean;
  files: Pick<LibraryFiles, 'download' | 'pickFolder'>;
  /** The repertoire now, read when the files are in. */
  repertoire: () => RepertoireDocument | null;
  folder: () => string;
  /** Makes the chosen folder the library folder as it is: nothing is imported again. */
  storeFolder: (folder: string) => void;
  applyRepertoire: (document: RepertoireDocument) => unknown;
  progress?: (message: string) => void;
}

/** Local stems without a path take their library file's path. */
function libraryPathsFor(document: RepertoireDocument, folder: string): RepertoireDocument {
  const tracks: Record<string, Track> = {};
  for (const [id, track] of Object.entries(document.tracks)) {
    tracks[id] = !track.audioStems
      ? track
      : {
          ...track,
          audioStems: track.audioStems.map((stem) => {
            if (typeof stem.path === 'string' && stem.path !== '') return stem;
            const path = libraryPath(folder, stem.fileName);
            return path === null ? stem : { ...stem, path };
          }),
        };
  }
  return { ...document, tracks };
}

/**
 * Downloads the shared audio into a folder the musician picks and merges the
 * shared repertoire into this one, after keeping this one aside. A failure
 * (a copy that cannot be kept among them) changes neither the repertoire nor
 * the library folder; files already downloaded stay where they are.
 */
export async function receiveRepertoire(token: string, shared: SharedRepertoire, o: ReceiveOptions): Promise<RepertoireDocument> {
  if (!o.desktop) throw new Error(SYNC_TEXTS.receiveDesktopOnly);
  const folder = await o.files.pickFolder(SYNC_TEXTS.receiveFolderTitle, o.folder());
  if (!folder) throw new Error(SYNC_TEXTS.receiveNoFolder);
  const client = new CloudClient(o.base, token);
  const downloaded = new Map<string, string>();
  for (const [i, item] of shared.audio.entries()) {
    o.progress?.(`${i + 1}${SYNC_TEXTS.of}${shared.audio.length}: ${item.fileName}`);
    const sources = await client.nativeAudioSources(item.id);
    const path = await trySources(sources, (source) =>
      o.files.download({ url: source.url, authorization: source.authorization, folder, fileName: item.fileName, checksum: item.checksum, sizeBytes: item.sizeBytes }),
    );
    downloaded.set(item.fileName, path);
  }
  const previous = o.repertoire();
  const local = previous === null ? null : libraryPathsFor(previous, o.folder());
  const merged = attachPathsByFileName(mergeSharedRepertoire(local, shared.project), downloaded);
  if (previous) keepRepertoireBeforeShare(previous);
  o.storeFolder(folder);
  o.applyRepertoire(merged);
  return merged;
}

// ---- what the sharing dialog writes ------------------------------------------------

const RU = new Intl.PluralRules('ru');
export function countText(count: number, noun: keyof typeof SHARE_FORMS): string {
  const forms = SHARE_FORMS[noun];
  const rule = RU.select(count);
  return `${count} ${rule === 'one' ? forms.one : rule === 'few' ? forms.few : forms.many}`;
}

export function sizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes}${SIZE_UNITS.bytes}`;
  if (bytes < 1024 ** 2) return `${Math.ceil(bytes / 1024)}${SIZE_UNITS.kib}`;
  if (bytes < 1024 ** 3) return `${Math.ceil(bytes / 1024 ** 2)}${SIZE_UNITS.mib}`;
  return `${(bytes / 1024 ** 3).toFixed(1)}${SIZE_UNITS.gib}`;
}
