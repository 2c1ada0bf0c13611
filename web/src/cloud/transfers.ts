// Audio between the library and the cloud registry. A repertoire may be
// saved or shared only when every audio file it names has a registry entry
// that the storage confirms it can serve; anything less is reported file by
// file and the repertoire stays unsaved.
import { CLOUD_TEXTS } from '../i18n/cloudTexts';
import { referencedAudioFileNames } from '../model/portable';
import type { RepertoireDocument } from '../model/types';
import type { AudioEntry, CloudClient, DownloadSource } from './client';
import { CloudError, CloudPushIncompleteError, type PushFailure, isUnauthorized } from './errors';
import { cloudFilesAvailable, downloadAudio, fileDigest, uploadFile } from './files';

/** The audio file names a repertoire needs, trimmed, each once, in UTF-16 order. */
export const audioNamesOf: (repertoire: RepertoireDocument) => string[] = referencedAudioFileNames;

export interface LocalAudioFile {
  fileName: string;
  path: string;
}

export interface PushProgress {
  stage: 'audio' | 'repertoire' | 'done';
  message: string;
  current: number;
  total: number;
  percent: number;
}

export type PushProgressHandler = (progress: PushProgress) => void;

export interface PushResult {
  uploaded: number;
  skipped: number;
  failed: PushFailure[];
}

interface QueuedFile {
  fileName: string;
  path: string;
  sizeBytes: number;
  checksum: string;
  repairId?: string;
}

const messageOf = (error: unknown) => (error instanceof Error ? error.message : String(error));
const percentOf = (done: number, total: number) => (total === 0 ? 100 : Math.min(100, Math.round((done / total) * 100)));

function indexByName(entries: AudioEntry[]): Map<string, AudioEntry> {
  const index = new Map<string, AudioEntry>();
  for (const entry of entries) if (!index.has(entry.fileName)) index.set(entry.fileName, entry);
  return index;
}

export async function pushCloudAudio(
  client: CloudClient,
  repertoire: RepertoireDocument,
  localFiles: readonly LocalAudioFile[],
  onProgress: PushProgressHandler = () => {},
  repair = false,
): Promise<PushResult> {
  if (!cloudFilesAvailable()) throw new Error(CLOUD_TEXTS.pushDesktopOnly);
  const report = (message: string, current: number, total: number, percent: number) =>
    onProgress({ stage: 'audio', message, current, total, percent });

  const fileCount = localFiles.length;
  report(CLOUD_TEXTS.checkingFiles, 0, fileCount, 0);
  const registry = indexByName(await client.listAudio());
  const confirmed = new Set<string>();
  // A 503 means the storage cannot serve the entry now: the file is sent
  // again rather than counted as a failure.
  const confirms = async (id: string): Promise<boolean> => {
    try {
      await client.verifyAudio(id);
      confirmed.add(id);
      return true;
    } catch (error) {
      if (error instanceof CloudError && error.status === 503) return false;
      throw error;
    }
  };

  const failed: PushFailure[] = [];
  // A rejected session ends the whole push: every further call would be refused too.
  const fail = (fileName: string, error: unknown) => {
    if (isUnauthorized(error)) throw error;
    failed.push({ fileName, reason: messageOf(error) });
  };
  let skipped = 0;
  let uploaded = 0;
  const queue: QueuedFile[] = [];

  for (const [index, file] of localFiles.entries()) {
    report(CLOUD_TEXTS.checkingFile + file.fileName, index, fileCount, percentOf(index, fileCount));
    try {
      const entry = registry.get(file.fileName);
      if (repair && entry && (await confirms(entry.id))) {
        skipped++;
      } else {
        const digest = await fileDigest(file.path);
        if (entry && (repair || entry.checksum === digest.checksum)) {
          if (entry.sizeBytes !== digest.sizeBytes || entry.checksum !== digest.checksum) {
            throw new Error(CLOUD_TEXTS.repairNeedsSameFile);
          }
          if (!repair && (await confirms(entry.id))) skipped++;
          else queue.push({ ...file, ...digest, repairId: entry.id });
        } else {
          queue.push({ ...file, ...digest });
        }
      }
    } catch (error) {
      fail(file.fileName, error);
    }
    report(CLOUD_TEXTS.checkedFiles + (index + 1) + CLOUD_TEXTS.of + fileCount, index + 1, fileCount, percentOf(index + 1, fileCount));
  }

  const queuedBytes = queue.reduce((sum, item) => sum + item.sizeBytes, 0);
  let finishedBytes = 0;
  const bytePercent = (sent: number) => (queuedBytes === 0 ? 100 : Math.min(100, Math.round(((finishedBytes + sent) / queuedBytes) * 100)));
  for (const [index, item] of queue.entries()) {
    const verb = item.repairId !== undefined ? CLOUD_TEXTS.repairing : CLOUD_TEXTS.uploading;
    const message = `${verb} ${item.fileName}`;
    report(message, index, queue.length, bytePercent(0));
    try {
      let repairFlag = item.repairId !== undefined;
      let registration = await client.registerAudio({ name: item.fileName, size: item.sizeBytes }, item.checksum, item.repairId);
      if (registration.alreadyPresent && !(await confirms(registration.id))) {
        registration = await client.registerAudio({ name: item.fileName, size: item.sizeBytes }, item.checksum, registration.id);
        repairFlag = true;
      }
      if (registration.alreadyPresent) {
        if (!confirmed.has(registration.id)) {
          await client.verifyAudio(registration.id);
          confirmed.add(registration.id);
        }
        skipped++;
      } else {
        await uploadFile(item.path, registration.uploadUrl, registration.uploadHeaders, (progress) => {
          const sent = Number.isFinite(progress?.sentBytes) ? Math.max(0, Math.min(item.sizeBytes, progress.sentBytes)) : 0;
          report(message, index, queue.length, bytePercent(sent));
        });
        const id = await client.completeAudio(registration.id, repairFlag);
        await client.verifyAudio(id);
        confirmed.add(id);
        uploaded++;
      }
    } catch (error) {
      fail(item.fileName, error);
    }
    finishedBytes += item.sizeBytes;
    report(CLOUD_TEXTS.processedFiles + (index + 1) + CLOUD_TEXTS.of + queue.length, index + 1, queue.length, bytePercent(0));
  }
  if (failed.length > 0) throw new CloudPushIncompleteError(failed);

  const after = indexByName(await client.listAudio());
  const names = audioNamesOf(repertoire);
  const missing = names.filter((name) => !after.has(name)).map((fileName) => ({ fileName, reason: CLOUD_TEXTS.noFileAnywhere }));
  if (missing.length > 0) throw new CloudPushIncompleteError(missing);

  const unconfirmed: PushFailure[] = [];
  for (const name of names) {
    const entry = after.get(name) as AudioEntry;
    if (confirmed.has(entry.id)) continue;
    try {
      await client.verifyAudio(entry.id);
      confirmed.add(entry.id);
    } catch (error) {
      if (isUnauthorized(error)) throw error;
      unconfirmed.push({ fileName: name, reason: `${messageOf(error)} ${CLOUD_TEXTS.noOriginalToRepair}` });
    }
  }
  if (unconfirmed.length > 0) throw new CloudPushIncompleteError(unconfirmed);
  return { uploaded, skipped, failed: [] };
}

export function repairCloudAudio(
  client: CloudClient,
  repertoire: RepertoireDocument,
  localFiles: readonly LocalAudioFile[],
  onProgress: PushProgressHandler = () => {},
): Promise<PushResult> {
  return pushCloudAudio(client, repertoire, localFiles, onProgress, true);
}

export async function pushRepertoire(
  client: CloudClient,
  repertoire: RepertoireDocument,
  localFiles: readonly LocalAudioFile[],
  baseRevision: number | null,
  onProgress: PushProgressHandler = () => {},
): Promise<PushResult & { revision: number }> {
  const result = await pushCloudAudio(client, repertoire, localFiles, onProgress);
  onProgress({ stage: 'repertoire', message: CLOUD_TEXTS.savingRepertoire, current: 0, total: 1, percent: 100 });
  const revision = await client.saveRepertoire(repertoire, baseRevision);
  onProgress({ stage: 'done', message: CLOUD_TEXTS.done, current: 1, total: 1, percent: 100 });
  return { ...result, revision };
}

function failureText(failure: unknown): string {
  const text =
    failure instanceof Error
      ? failure.message
      : typeof failure === 'string'
        ? failure
        : typeof (failure as { message?: unknown } | null)?.message === 'string'
          ? (failure as { message: string }).message
          : CLOUD_TEXTS.unknownError;
  return text.trim().replace(/[.\s]+$/u, '');
}

/** The first source that works; when none does, an error that names the direct failure and the server's. */
export async function trySources<T>(sources: readonly DownloadSource[], attempt: (source: DownloadSource) => Promise<T>): Promise<T> {
  const failures: unknown[] = [];
  for (const source of sources) {
    try {
      return await attempt(source);
    } catch (error) {
      failures.push(error);
    }
  }
  if (failures.length === 0) throw new Error(CLOUD_TEXTS.noSource);
  if (failures.length === 1) throw failures[0];
  throw new Error(
    CLOUD_TEXTS.directFromCloud + failureText(failures[0]) + CLOUD_TEXTS.viaServer + failureText(failures[failures.length - 1]) + CLOUD_TEXTS.dot,
  );
}

/**
 * Fetches one registry file into the folder, the storage's own address first; the saved path.
 * `sizeBytes` is the registry's size: a body longer or shorter than it is refused.
 */
export async function fetchCloudAudio(
  client: CloudClient,
  id: string,
  target: { folder: string; fileName: string; checksum: string; sizeBytes: number },
): Promise<string> {
  const sources = await client.nativeAudioSources(id);
  return trySources(sources, (source) => downloadAudio({ url: source.url, authorization: source.authorization, ...target }));
}
