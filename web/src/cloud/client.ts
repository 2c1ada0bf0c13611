// The client of the maker's cloud service: JSON calls with a time limit per
// attempt, a retry for answers a gateway gives while the service restarts,
// and the signed-in session. The session token goes only into the
// authorization header of calls to the base address: never into an address,
// an error text or a log, and a redirect may not carry it elsewhere.
import { CLOUD_TEXTS } from '../i18n/cloudTexts';
import { SYNC_TEXTS } from '../i18n/syncTexts';
import type { RepertoireDocument } from '../model/types';
import { validateRepertoire } from '../model/validate';
import { BodyTooLarge, readLimitedText } from '../services/limitedBody';
import { cloudBase, normalizeBase } from './config';
import { CloudError } from './errors';
import { type CloudSession, readSession, removeSession, writeSession } from './session';

export interface CloudTiming {
  /** Every call unless stated. */
  defaultMs: number;
  /** Deleting audio. */
  longMs: number;
  verifyMs: number;
  /** Completing an audio file in repair mode. */
  repairMs: number;
  /** Between attempts. */
  retryPauseMs: number;
}

export const CLOUD_TIMING: Readonly<CloudTiming> = Object.freeze({
  defaultMs: 20_000,
  longMs: 240_000,
  verifyMs: 60_000,
  repairMs: 360_000,
  retryPauseMs: 250,
});

const RETRYABLE = new Set([502, 503, 504]);

const MIB = 1024 * 1024;
/**
 * The most a reply may hold, per kind of call. The service's answers are
 * small records, except the lists of audio and the repertoire documents;
 * a document larger than these would not fit the page's storage anyway.
 */
export const BODY_LIMITS = Object.freeze({ record: 1 * MIB, list: 4 * MIB, document: 8 * MIB });

export interface CloudClientOptions {
  /** Tests run the limits scaled down; the program uses `CLOUD_TIMING`. */
  timing?: Partial<CloudTiming>;
}

interface CallOptions {
  body?: unknown;
  auth?: boolean;
  timeoutMs?: number;
  timeoutText?: string;
  attempts?: number;
  /** The most the reply may hold; `BODY_LIMITS.record` unless stated. */
  maxBytes?: number;
}

export interface StorageAccount {
  kind: string;
  endpoint?: string;
  region?: string;
  bucket?: string;
  accessKeyHint?: string;
  account?: string;
  verifiedAt?: string;
}

export interface StorageProvider {
  id: string;
  name: string;
  configured: boolean;
}

export interface S3Form {
  endpoint: string;
  region: string;
  bucket: string;
  accessKey: string;
  secretKey: string;
}

export interface AudioEntry {
  id: string;
  fileName: string;
  sizeBytes: number;
  checksum: string;
}

export interface AudioRegistration {
  id: string;
  /** Resolved against the base address; empty when the file is already present. */
  uploadUrl: string;
  uploadHeaders: Record<string, string>;
  alreadyPresent: boolean;
}

export interface CloudRepertoire {
  revision: number;
  updatedAt: string;
  document: unknown;
  storageBacked: boolean;
}

export interface ClearStep {
  removed: unknown;
  remaining: unknown;
}

export interface DownloadSource {
  url: string;
  /** The authorization header's value; empty for none. */
  authorization: string;
}

export interface SharedRepertoire {
  project: RepertoireDocument;
  audio: AudioEntry[];
}

type Json = Record<string, unknown>;

const isObject = (v: unknown): v is Json => typeof v === 'object' && v !== null && !Array.isArray(v);
const isNonNegativeInt = (v: unknown): v is number => Number.isSafeInteger(v) && (v as number) >= 0;
const unreadable = (status = 200) => new CloudError(status, CLOUD_TEXTS.unreadableAnswer);

function stringRecord(v: unknown): Record<string, string> | null {
  if (!isObject(v)) return null;
  const out: Record<string, string> = {};
  for (const [k, value] of Object.entries(v)) {
    if (typeof value !== 'string') return null;
    out[k] = value;
  }
  return out;
}

function audioEntry(v: unknown): AudioEntry | null {
  if (!isObject(v)) return null;
  const { id, file_name, size_bytes, checksum } = v;
  if (typeof id !== 'string' || id === '' || typeof file_name !== 'string' || !isNonNegativeInt(size_bytes) || typeof checksum !== 'string') return null;
  return { id, fileName: file_name, sizeBytes: size_bytes, checksum };
}

function audioList(v: unknown): AudioEntry[] {
  if (!Array.isArray(v)) throw unreadable();
  return v.map((item) => {
    const entry = audioEntry(item);
    if (!entry) throw unreadable();
    return entry;
  });
}

function storageAccount(v: unknown): StorageAccount | null {
  if (v === null) return null;
  if (!isObject(v) || typeof v.kind !== 'string') throw unreadable();
  const account: StorageAccount = { kind: v.kind };
  for (const key of ['endpoint', 'region', 'bucket', 'accessKeyHint', 'account', 'verifiedAt'] as const) {
    if (typeof v[key] === 'string') account[key] = v[key];
  }
  return account;
}

const pause = (ms: number) => new Promise<void>((done) => setTimeout(done, ms));

const segment = (v: string) => encodeURIComponent(v);

const SHA256_HEX = /^[0-9a-f]{64}$/;

/** A share token: 64 characters of 0-9 and a-f. */
export const isShareToken = (v: unknown): v is string => typeof v === 'string' && SHA256_HEX.test(v);

export class CloudClient {
  readonly base: string;
  readonly shareToken: string | undefined;
  readonly timing: Readonly<CloudTiming>;
  #session: CloudSession | null;

  constructor(base: string = cloudBase(), shareToken?: string, options: CloudClientOptions = {}) {
    this.base = normalizeBase(base);
    this.shareToken = shareToken === '' ? undefined : shareToken;
    this.timing = { ...CLOUD_TIMING, ...options.timing };
    this.#session = readSession(this.base);
  }

  get signedIn(): boolean {
    return this.#session !== null;
  }

  get account(): CloudSession | null {
    return this.#session && { ...this.#session };
  }

  refreshSession(): CloudSession | null {
    this.#session = readSession(this.base);
    return this.account;
  }

  forget(): void {
    this.#session = null;
    removeSession(this.base);
  }

  // ---- the calls -----------------------------------------------------------

  async requestCode(email: string): Promise<void> {
    await this.#call('POST', '/auth/code', { body: { email }, auth: false });
  }

  async signIn(email: string, code: string, device: string): Promise<CloudSession> {
    const reply = await this.#call('POST', '/auth/session', { body: { email, code, device }, auth: false });
    if (!isObject(reply)) throw unreadable();
    const { token, user_id, email: signedEmail } = reply;
    if (typeof token !== 'string' || token === '' || typeof user_id !== 'string' || user_id === '') throw unreadable();
    const session = { token, userId: user_id, email: typeof signedEmail === 'string' ? signedEmail : email };
    this.#session = session;
    writeSession(this.base, session);
    return { ...session };
  }

  async signOut(): Promise<void> {
    try {
      await this.#call('DELETE', '/auth/session');
    } catch {
      // The session ends here whatever the service says.
    }
    this.forget();
  }

  async loadRepertoire(): Promise<CloudRepertoire | null> {
    const reply = await this.#call('GET', '/repertoire', { attempts: 2, maxBytes: BODY_LIMITS.document });
    if (reply === null) return null;
    if (!isObject(reply) || !Number.isSafeInteger(reply.revision)) throw unreadable();
    return {
      revision: reply.revision as number,
      updatedAt: typeof reply.updated_at === 'string' ? reply.updated_at : '',
      document: reply.document,
      storageBacked: reply.storage_backed === true,
    };
  }

  async saveRepertoire(document: unknown, baseRevision: number | null): Promise<number> {
    const reply = await this.#call('PUT', '/repertoire', {
      body: { document, base_revision: baseRevision },
      attempts: 2,
      timeoutText: CLOUD_TEXTS.saveRepertoireTimeout,
    });
    if (!isObject(reply) || !Number.isSafeInteger(reply.revision)) throw unreadable();
    return reply.revision as number;
  }

  async getStorageAccount(): Promise<StorageAccount | null> {
    return storageAccount(await this.#call('GET', '/storage/account'));
  }

  async saveStorageAccount(form: S3Form): Promise<StorageAccount> {
    const reply = await this.#call('PUT', '/storage/account', {
      body: { endpoint: form.endpoint, region: form.region, bucket: form.bucket, access_key: form.accessKey, secret_key: form.secretKey },
    });
    const account = storageAccount(reply);
    if (!account) throw unreadable();
    return account;
  }

  async removeStorageAccount(): Promise<void> {
    await this.#call('DELETE', '/storage/account');
  }

  async listStorageProviders(): Promise<StorageProvider[]> {
    const reply = await this.#call('GET', '/storage/providers');
    if (!Array.isArray(reply)) throw unreadable();
    return reply.flatMap((p) =>
      isObject(p) && typeof p.id === 'string' && typeof p.name === 'string' ? [{ id: p.id, name: p.name, configured: p.configured === true }] : [],
    );
  }

  async getStorageObjectCount(): Promise<number> {
    let reply: unknown;
    try {
      reply = await this.#call('GET', '/storage/status');
    } catch (error) {
      if (error instanceof CloudError && error.status === 404) return (await this.listAudio()).length;
      throw error;
    }
    if (!isObject(reply) || !isNonNegativeInt(reply.objectCount)) throw unreadable();
    return reply.objectCount;
  }

  /** The provider's sign-in address, as the service gave it; `openSignInAddress` decides whether it may be opened. */
  async beginStorageOAuth(provider: string): Promise<string> {
    const reply = await this.#call('POST', `/storage/oauth/${segment(provider)}`);
    if (!isObject(reply) || typeof reply.authorization_url !== 'string') throw unreadable();
    return reply.authorization_url;
  }

  async listAudio(): Promise<AudioEntry[]> {
    return audioList(await this.#call('GET', '/audio', { maxBytes: BODY_LIMITS.list }));
  }

  async registerAudio(file: { name: string; size: number }, checksum: string, repairId?: string): Promise<AudioRegistration> {
    // Without a repair id the member is left out of the JSON text.
    const body = { file_name: file.name, size_bytes: file.size, checksum, repair_id: repairId };
    const reply = await this.#call('POST', '/audio', { body });
    if (!isObject(reply) || typeof reply.id !== 'string' || reply.id === '') throw unreadable();
    const alreadyPresent = reply.already_present === true;
    const headers = reply.upload_headers === undefined || reply.upload_headers === null ? {} : stringRecord(reply.upload_headers);
    if (headers === null) throw unreadable();
    if (!alreadyPresent && (typeof reply.upload_url !== 'string' || reply.upload_url === '')) throw unreadable();
    return {
      id: reply.id,
      uploadUrl: typeof reply.upload_url === 'string' ? this.resolveStorageUrl(reply.upload_url) : '',
      uploadHeaders: headers,
      alreadyPresent,
    };
  }

  async verifyAudio(id: string): Promise<void> {
    const reply = await this.#call('POST', `/audio/${segment(id)}/verify`, {
      timeoutMs: this.timing.verifyMs,
      timeoutText: CLOUD_TEXTS.verifyTimeout,
    });
    if (!isObject(reply) || reply.verified !== true) throw new CloudError(0, CLOUD_TEXTS.notVerified);
  }

  /** The id the completed file has now. */
  async completeAudio(id: string, repair: boolean): Promise<string> {
    const reply = await this.#call('POST', `/audio/${segment(id)}/complete`, {
      timeoutMs: repair ? this.timing.repairMs : this.timing.defaultMs,
      timeoutText: CLOUD_TEXTS.completeTimeout,
    });
    if (isObject(reply) && typeof reply.id === 'string' && reply.id !== '') return reply.id;
    return id;
  }

  async removeAudio(id: string): Promise<void> {
    await this.#call('DELETE', `/audio/${segment(id)}`, { timeoutMs: this.timing.longMs });
  }

  /** One step of emptying the storage; `clearAudio` checks the answer. */
  async clearAudioStep(): Promise<ClearStep> {
    const reply = await this.#call('DELETE', '/audio?batch_size=1', {
      timeoutMs: this.timing.longMs,
      attempts: 3,
      timeoutText: CLOUD_TEXTS.clearTimeout,
    });
    return isObject(reply) ? { removed: reply.removed, remaining: reply.remaining } : { removed: undefined, remaining: undefined };
  }

  async createRepertoireShare(project: unknown, audioIds: string[]): Promise<string> {
    const reply = await this.#call('POST', '/repertoire-shares', { body: { project, audioIds } });
    if (!isObject(reply) || typeof reply.token !== 'string' || reply.token === '') throw unreadable();
    return reply.token;
  }

  /** A share by its token: refused before any request unless it is 64 of 0-9 and a-f; the project validated. */
  async loadRepertoireShare(token: string): Promise<SharedRepertoire> {
    if (!isShareToken(token)) throw new Error(SYNC_TEXTS.badShareLink);
    const reply = await this.#call('GET', `/repertoire-shares/${segment(token)}`, { auth: false, maxBytes: BODY_LIMITS.document });
    const unreadableShare = () => new Error(SYNC_TEXTS.unreadableShare);
    if (!isObject(reply) || !Array.isArray(reply.audio)) throw unreadableShare();
    const project = validateRepertoire(reply.project);
    if (!project) throw unreadableShare();
    const audio = reply.audio.map((item: unknown) => {
      if (!isObject(item)) throw unreadableShare();
      const { id, file_name, size_bytes, checksum } = item;
      if (typeof id !== 'string' || id === '' || typeof file_name !== 'string' || file_name === '') throw unreadableShare();
      if (!isNonNegativeInt(size_bytes) || typeof checksum !== 'string' || !SHA256_HEX.test(checksum)) throw unreadableShare();
      return { id, fileName: file_name, sizeBytes: size_bytes, checksum };
    });
    return { project, audio };
  }

  // ---- addresses -------------------------------------------------------------

  /** An address from the service: as given when it names a scheme, else under the base address. */
  resolveStorageUrl(text: string): string {
    return /^[A-Za-z]+:\/\//.test(text) ? text : this.base + text;
  }

  audioContentUrl(id: string): string {
    return this.shareToken !== undefined
      ? `${this.base}/repertoire-shares/${segment(this.shareToken)}/audio/${segment(id)}`
      : `${this.base}/audio/${segment(id)}/content`;
  }

  /** The service's own content address, with the session's authorization unless shared. */
  nativeAudioDownload(id: string): DownloadSource {
    if (this.shareToken !== undefined) return { url: this.audioContentUrl(id), authorization: '' };
    if (!this.#session) throw new CloudError(401, CLOUD_TEXTS.signInFirst);
    return { url: this.audioContentUrl(id), authorization: `Bearer ${this.#session.token}` };
  }

  /** The direct storage source when the service offers a usable one, then the service's own. */
  async nativeAudioSources(id: string): Promise<DownloadSource[]> {
    const fallback = this.nativeAudioDownload(id);
    let reply: unknown;
    try {
      reply =
        this.shareToken !== undefined
          ? await this.#call('GET', `/repertoire-shares/${segment(this.shareToken)}/audio/${segment(id)}/url`, { auth: false })
          : await this.#call('GET', `/audio/${segment(id)}/url`);
    } catch (error) {
      if (error instanceof CloudError && error.status === 401 && this.shareToken === undefined) throw error;
      return [fallback];
    }
    if (!isObject(reply) || typeof reply.url !== 'string') return [fallback];
    const headers = reply.headers === undefined || reply.headers === null ? {} : stringRecord(reply.headers);
    if (headers === null) return [fallback];
    const names = Object.keys(headers);
    if (names.some((name) => name.toLowerCase() !== 'authorization')) return [fallback];
    const url = this.resolveStorageUrl(reply.url);
    if (!/^https?:\/\//i.test(url)) return [fallback];
    return [{ url, authorization: names.length > 0 ? headers[names[0]] : '' }, fallback];
  }

  // ---- one call ------------------------------------------------------------

  async #call(method: string, path: string, options: CallOptions = {}): Promise<unknown> {
    const auth = options.auth ?? true;
    const headers: Record<string, string> = {};
    const hasBody = options.body !== undefined;
    if (hasBody) headers['content-type'] = 'application/json';
    const token = auth ? this.#session?.token : undefined;
    if (token !== undefined) headers.authorization = `Bearer ${token}`;
    const answer = await this.#attempt(this.base + path, {
      method,
      headers,
      body: hasBody ? JSON.stringify(options.body) : undefined,
      credentials: 'omit',
      cache: 'no-store',
      // A redirect could carry the token to another address.
      redirect: token !== undefined ? 'error' : 'follow',
    }, options);
    const { status, text } = answer;
    const ok = status >= 200 && status <= 299;
    // A 401 ends the session whatever the body looks like: the service has
    // rejected the token, and keeping it would only repeat the refusal.
    if (status === 401 && this.shareToken === undefined) this.forget();
    let body: unknown = null;
    if (text !== '') {
      try {
        body = JSON.parse(text);
      } catch {
        throw new CloudError(status, ok ? CLOUD_TEXTS.unreadableAnswer : CLOUD_TEXTS.serverAnswered + status);
      }
    }
    if (!ok) {
      const error = isObject(body) && typeof body.error === 'string' && body.error !== '' ? body.error : CLOUD_TEXTS.serverAnswered + status;
      const revision = isObject(body) && Number.isSafeInteger(body.revision) ? (body.revision as number) : undefined;
      throw new CloudError(status, error, revision);
    }
    return body;
  }

  async #attempt(url: string, init: RequestInit, options: CallOptions): Promise<{ status: number; text: string }> {
    const attempts = Math.max(1, options.attempts ?? (init.method === 'GET' ? 2 : 1));
    const limit = options.timeoutMs ?? this.timing.defaultMs;
    for (let attempt = 1; ; attempt++) {
      const last = attempt >= attempts;
      const controller = new AbortController();
      let fired = false;
      const timer = setTimeout(() => {
        fired = true;
        controller.abort();
      }, limit);
      try {
        const response = await fetch(url, { ...init, signal: controller.signal });
        let text: string;
        try {
          text = await readLimitedText(response, options.maxBytes ?? BODY_LIMITS.record);
        } catch (error) {
          // Too much is an answer, not a failure to reach the service: it is not asked again.
          if (error instanceof BodyTooLarge) throw new CloudError(response.status, CLOUD_TEXTS.answerTooLarge);
          throw error;
        }
        if (!RETRYABLE.has(response.status) || last) return { status: response.status, text };
      } catch (error) {
        if (error instanceof CloudError) throw error;
        if (last) {
          if (fired) throw new CloudError(0, options.timeoutText ?? CLOUD_TEXTS.noAnswerInTime);
          throw new CloudError(0, CLOUD_TEXTS.cannotReach + (error instanceof Error ? error.message : String(error)));
        }
      } finally {
        clearTimeout(timer);
      }
      await pause(this.timing.retryPauseMs);
    }
  }
}
