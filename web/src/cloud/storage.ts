// The storage section of the cloud panel: which storage holds the account's
// audio, connecting a drive through the provider's page in the browser,
// an S3 bucket through a form, and emptying the storage before a switch.
import type { ConfirmationRequest } from '../confirm';
import { CLOUD_TEXTS } from '../i18n/cloudTexts';
import type { AudioEntry, CloudClient, S3Form, StorageAccount, StorageProvider } from './client';
import { CloudError } from './errors';
import { checkSignInAddress, openSignInAddress } from './openAddress';
import { Store, errorText } from './store';

export const POLL_MS = 2_000;
export const MAX_POLLS = 60;

const isCount = (v: unknown): v is number => Number.isSafeInteger(v) && (v as number) >= 0;

/**
 * Empties the storage of the account one batch at a time, reporting the
 * files removed so far and those left. A service without batch deletion is
 * emptied file by file. Answers the number removed.
 */
export async function clearAudio(client: CloudClient, progress: (removed: number, remaining: number) => void = () => {}): Promise<number> {
  let total = 0;
  for (;;) {
    let step;
    try {
      step = await client.clearAudioStep();
    } catch (error) {
      if (error instanceof CloudError && (error.status === 404 || error.status === 405)) {
        const listed = await client.listAudio();
        for (const [index, entry] of listed.entries()) {
          await client.removeAudio(entry.id);
          progress(total + index + 1, listed.length - index - 1);
        }
        return total + listed.length;
      }
      throw error;
    }
    const { removed } = step;
    const remaining = step.remaining === null ? undefined : step.remaining;
    if (!isCount(removed) || !(remaining === undefined || isCount(remaining))) throw new Error(CLOUD_TEXTS.badClearResult);
    total += removed;
    progress(total, remaining ?? 0);
    if (remaining === undefined || remaining === 0) return total;
    if (removed === 0) throw new Error(CLOUD_TEXTS.filesLeft);
  }
}

export interface S3Preset {
  label: string;
  endpoint: string;
  region: string;
}

export const S3_PRESETS: readonly S3Preset[] = [
  { label: CLOUD_TEXTS.presetYandex, endpoint: 'https://storage.yandexcloud.net', region: 'ru-central1' },
  { label: CLOUD_TEXTS.presetAmazon, endpoint: 'https://s3.amazonaws.com', region: 'us-east-1' },
  { label: CLOUD_TEXTS.presetOther, endpoint: '', region: 'auto' },
];

const isHttpsAddress = (text: string): boolean => {
  try {
    const url = new URL(text);
    return url.protocol === 'https:' && url.hostname !== '' && url.username === '' && url.password === '';
  } catch {
    return false;
  }
};

/**
 * The form as it is sent, or the reason it cannot be: the keys go to the
 * service only for an https endpoint, and only with every field filled.
 */
export function checkS3Form(form: S3Form): S3Form | string {
  const sent: S3Form = {
    endpoint: form.endpoint.trim(),
    region: form.region.trim(),
    bucket: form.bucket.trim(),
    accessKey: form.accessKey.trim(),
    secretKey: form.secretKey.trim(),
  };
  if (Object.values(sent).some((value) => value === '')) return CLOUD_TEXTS.fillAllFields;
  if (!isHttpsAddress(sent.endpoint)) return CLOUD_TEXTS.endpointNotHttps;
  return sent;
}

export type DriveId = 'yandex_disk' | 'google_drive';

export interface StorageState {
  account: StorageAccount | null;
  providers: StorageProvider[];
  /** Audio files in the current storage; null until known. */
  objectCount: number | null;
  audio: AudioEntry[];
  busy: boolean;
  /** The S3 form while open; its keys live nowhere else. */
  form: S3Form | null;
  formBusy: boolean;
  /** The drive whose connection is awaited. */
  waitingFor: string | null;
  disconnectArmed: boolean;
  clearArmed: boolean;
  clearing: boolean;
  disconnecting: boolean;
  notice: string;
  error: string;
}

export interface StorageSectionOptions {
  confirm: (request: ConfirmationRequest) => Promise<boolean>;
  /** A rejected session: the panel signs out. */
  onUnauthorized?: (error: CloudError) => void;
  openAddress?: (url: string) => Promise<void>;
  /** Forgets the download the repertoire synchronisation still meant to run. */
  clearPendingDownload?: () => void;
  /**
   * A repertoire synchronisation or the restore card's download runs: its
   * uploads and downloads need the storage as it is, so it is neither
   * emptied, switched nor removed meanwhile.
   */
  blocked?: () => boolean;
}

export interface ProviderButton {
  id: string;
  label: string;
  disabled: boolean;
  hint: string;
}

const DRIVE_NAMES: Record<string, string> = { yandex_disk: CLOUD_TEXTS.yandexDisk, google_drive: CLOUD_TEXTS.googleDrive };

/** The drive an error names, whose connection a button can start again. */
export function reconnectFor(error: string): { provider: DriveId; name: string } | null {
  const text = error.toLowerCase();
  if (text.includes('google drive')) return { provider: 'google_drive', name: CLOUD_TEXTS.googleDrive };
  if (text.includes(CLOUD_TEXTS.yandexDisk.toLowerCase()) || text.includes('yandex disk')) return { provider: 'yandex_disk', name: CLOUD_TEXTS.yandexDisk };
  return null;
}

function emptyState(): StorageState {
  return {
    account: null,
    providers: [],
    objectCount: null,
    audio: [],
    busy: false,
    form: null,
    formBusy: false,
    waitingFor: null,
    disconnectArmed: false,
    clearArmed: false,
    clearing: false,
    disconnecting: false,
    notice: '',
    error: '',
  };
}

export class StorageSection extends Store<StorageState> {
  readonly #client: CloudClient;
  readonly #options: StorageSectionOptions;
  #generation = 0;
  /** Raised each time the panel closes: a wait begun before is not carried on. */
  #closings = 0;
  #pollTimer: ReturnType<typeof setTimeout> | undefined;

  constructor(client: CloudClient, options: StorageSectionOptions) {
    super(emptyState());
    this.#client = client;
    this.#options = options;
  }

  // ---- what the section shows ------------------------------------------------

  get summary(): string {
    const { busy, account } = this.state;
    if (busy) return CLOUD_TEXTS.checkingAccess;
    if (!account) return CLOUD_TEXTS.notConnected;
    if (account.kind === 's3') return [account.bucket, account.accessKeyHint].filter(Boolean).join(CLOUD_TEXTS.dash);
    return [DRIVE_NAMES[account.kind] ?? account.kind, account.account].filter(Boolean).join(CLOUD_TEXTS.dash);
  }

  get providerButtons(): ProviderButton[] {
    const { providers, account, waitingFor, busy } = this.state;
    return providers
      .filter((p) => p.id !== 's3')
      .map((p) => {
        const verb = waitingFor === p.id ? CLOUD_TEXTS.retry : account?.kind === p.id ? CLOUD_TEXTS.reconnect : CLOUD_TEXTS.connect;
        const switching = account !== null && account.kind !== p.id;
        return {
          id: p.id,
          label: `${verb} ${p.name}`,
          disabled: busy || !p.configured || this.locked,
          hint: !p.configured ? CLOUD_TEXTS.providerNotConfigured : switching ? CLOUD_TEXTS.willBeCleared : '',
        };
      });
  }

  get s3Button(): { label: string; disabled: boolean; hint: string } {
    const { account, objectCount, busy } = this.state;
    const isS3 = account?.kind === 's3';
    const blocked = objectCount !== 0 && objectCount !== null && !isS3;
    return { label: isS3 ? CLOUD_TEXTS.updateKeys : CLOUD_TEXTS.setUpS3, disabled: busy || blocked || this.locked, hint: blocked ? CLOUD_TEXTS.clearFirst : '' };
  }

  get disconnectButton(): { label: string; disabled: boolean; hint: string } | null {
    const { account, objectCount, disconnectArmed, busy } = this.state;
    if (!account) return null;
    const blocked = objectCount !== 0;
    return {
      label: disconnectArmed ? CLOUD_TEXTS.confirmDisconnect : CLOUD_TEXTS.disconnect,
      disabled: busy || blocked || this.locked,
      hint: blocked ? CLOUD_TEXTS.clearBeforeDisconnect : '',
    };
  }

  /** The clearing part, shown only while the storage holds files. */
  get clearPart(): { line: string; count: number; hint: string; label: string; dangerous: boolean; disabled: boolean } | null {
    const { account, objectCount, clearArmed, busy } = this.state;
    if (objectCount === null || objectCount === 0) return null;
    return {
      line: account ? CLOUD_TEXTS.filesInStorage : CLOUD_TEXTS.filesUploadedEarlier,
      count: objectCount,
      hint: account ? CLOUD_TEXTS.clearToSwitch : CLOUD_TEXTS.clearBeforeConnect,
      label: clearArmed ? CLOUD_TEXTS.clearAll : CLOUD_TEXTS.clearStorage,
      dangerous: clearArmed,
      disabled: busy || this.locked,
    };
  }

  get errorReconnect(): { provider: DriveId; name: string } | null {
    return this.state.error === '' ? null : reconnectFor(this.state.error);
  }

  // ---- operations --------------------------------------------------------

  /** An operation of the section runs: the panel starts no other meanwhile. */
  get running(): boolean {
    const { busy, formBusy, clearing, disconnecting } = this.state;
    return busy || formBusy || clearing || disconnecting;
  }

  /** The cloud's audio list as another part of the panel just read it: the list and the count follow. */
  listed(audio: AudioEntry[]): void {
    this.update({ audio, objectCount: audio.length });
  }

  /** Loads everything again; `userChanged` shows the section as busy meanwhile. */
  async load(userChanged = false): Promise<StorageAccount | null> {
    if (!this.#client.signedIn) {
      this.#stopPoll();
      this.update(emptyState());
      return null;
    }
    if (userChanged) this.update({ ...emptyState(), busy: true });
    const client = this.#client;
    const keep = <T>(promise: Promise<T>, apply: (value: T) => void) => promise.then(apply);
    const [account, ...others] = await Promise.allSettled([
      keep(client.getStorageAccount(), (account) => this.update({ account })),
      keep(client.listStorageProviders(), (providers) => this.update({ providers })),
      keep(client.getStorageObjectCount(), (objectCount) => this.update({ objectCount })),
      keep(client.listAudio(), (audio) => this.update({ audio })),
    ]);
    if (userChanged) this.update({ busy: false });
    const failure = account.status === 'rejected' ? account : others.find((r) => r.status === 'rejected');
    if (failure && failure.status === 'rejected') throw failure.reason;
    return this.state.account;
  }

  /** The load run when the signed-in user changes; failures are shown. */
  async userChanged(): Promise<void> {
    this.#stopPoll();
    this.#generation++;
    try {
      await this.load(true);
    } catch (error) {
      this.#show(error);
    }
  }

  async connectProvider(id: string): Promise<void> {
    if (this.locked) return;
    const { account } = this.state;
    const switching = account !== null && account.kind !== id;
    const earlierVerifiedAt = account?.kind === id ? account.verifiedAt : undefined;
    if (switching) {
      const go = await this.#options.confirm({
        title: CLOUD_TEXTS.switchTitle,
        description: CLOUD_TEXTS.switchDescription,
        confirmLabel: CLOUD_TEXTS.switchConfirm,
      });
      if (!go || this.locked) return;
    }
    this.#stopPoll();
    const generation = ++this.#generation;
    const opening = this.#closings;
    this.update({ notice: '', error: '', busy: true, disconnectArmed: false, clearArmed: false });
    try {
      if (switching) {
        if (this.state.objectCount !== 0) await clearAudio(this.#client, (_, remaining) => this.update({ objectCount: remaining }));
        await this.#client.removeStorageAccount();
        this.update({ account: null, objectCount: 0, audio: [] });
      }
      const address = checkSignInAddress(await this.#client.beginStorageOAuth(id));
      await (this.#options.openAddress ?? openSignInAddress)(address);
    } catch (error) {
      if (generation === this.#generation) this.update({ busy: false });
      this.#show(error);
      return;
    }
    if (generation !== this.#generation) return;
    // The panel closed meanwhile: the page is open in the browser, but no
    // wait outlives the panel; opened again, the section reads the account.
    const waiting = opening === this.#closings;
    this.update({ busy: false, notice: CLOUD_TEXTS.finishInBrowser, waitingFor: waiting ? id : null });
    if (waiting) this.#poll(id, earlierVerifiedAt, generation, opening, 1);
  }

  #poll(id: string, earlierVerifiedAt: string | undefined, generation: number, opening: number, count: number): void {
    this.#pollTimer = setTimeout(async () => {
      this.#pollTimer = undefined;
      let account: StorageAccount | null;
      try {
        account = await this.load();
      } catch (error) {
        // A poll that fails is tried again at the next one; a rejected session ends the wait.
        if (error instanceof CloudError && error.status === 401 && generation === this.#generation) {
          this.update({ waitingFor: null });
          this.#show(error);
          return;
        }
        account = this.state.account;
      }
      if (generation !== this.#generation || opening !== this.#closings) return;
      const done = account?.kind === id && (earlierVerifiedAt === undefined || account.verifiedAt !== earlierVerifiedAt);
      if (!done && count < MAX_POLLS) {
        this.#poll(id, earlierVerifiedAt, generation, opening, count + 1);
        return;
      }
      this.update({
        waitingFor: null,
        notice: done ? `${account?.account || id}${CLOUD_TEXTS.dash}${CLOUD_TEXTS.connectedSuffix}` : CLOUD_TEXTS.connectNotFinished,
      });
    }, POLL_MS);
  }

  openS3Form(): void {
    if (this.s3Button.disabled) return;
    const { account } = this.state;
    const form =
      account?.kind === 's3'
        ? { endpoint: account.endpoint ?? '', region: account.region ?? '', bucket: account.bucket ?? '', accessKey: '', secretKey: '' }
        : { endpoint: S3_PRESETS[0].endpoint, region: S3_PRESETS[0].region, bucket: '', accessKey: '', secretKey: '' };
    this.update({ form, notice: '', error: '' });
  }

  applyPreset(preset: S3Preset): void {
    if (this.state.form) this.update({ form: { ...this.state.form, endpoint: preset.endpoint, region: preset.region } });
  }

  setFormField(field: keyof S3Form, value: string): void {
    if (this.state.form) this.update({ form: { ...this.state.form, [field]: value } });
  }

  closeS3Form(): void {
    this.update({ form: null });
  }

  async saveS3(): Promise<void> {
    const { form } = this.state;
    if (!form || this.locked) return;
    const sent = checkS3Form(form);
    if (typeof sent === 'string') {
      this.update({ notice: '', error: sent });
      return;
    }
    this.update({ formBusy: true, notice: '', error: '' });
    try {
      const account = await this.#client.saveStorageAccount(sent);
      this.update({ account, form: null, notice: CLOUD_TEXTS.s3Connected });
    } catch (error) {
      this.#show(error);
    } finally {
      this.update({ formBusy: false });
    }
  }

  async disconnect(): Promise<void> {
    if (this.disconnectButton?.disabled ?? true) return;
    if (!this.state.disconnectArmed) {
      this.update({ disconnectArmed: true });
      return;
    }
    this.update({ disconnectArmed: false, disconnecting: true, notice: '', error: '' });
    try {
      await this.#client.removeStorageAccount();
      this.update({ account: null, notice: CLOUD_TEXTS.disconnected });
    } catch (error) {
      this.#show(error);
    } finally {
      this.update({ disconnecting: false });
    }
  }

  async clearStorage(): Promise<void> {
    if (this.clearPart?.disabled ?? true) return;
    if (!this.state.clearArmed) {
      this.update({ clearArmed: true });
      return;
    }
    this.update({ clearArmed: false, clearing: true, notice: '', error: '' });
    try {
      const total = await clearAudio(this.#client, (removed, remaining) =>
        this.update({
          objectCount: remaining,
          notice: CLOUD_TEXTS.removedFiles + removed + CLOUD_TEXTS.remaining + remaining + CLOUD_TEXTS.dot,
        }),
      );
      this.#options.clearPendingDownload?.();
      this.update({ objectCount: 0, audio: [], notice: CLOUD_TEXTS.storageCleared + CLOUD_TEXTS.dash + total });
    } catch (error) {
      this.#show(error);
      try {
        this.update({ objectCount: await this.#client.getStorageObjectCount() });
      } catch {
        // The count shown stays as the last step left it.
      }
    } finally {
      this.update({ clearing: false });
    }
  }

  /** The pointer left the armed clear button. */
  disarmClear(): void {
    if (this.state.clearArmed) this.update({ clearArmed: false });
  }

  /** Another operation of the section or of the panel runs: this one does not start. */
  get locked(): boolean {
    return this.running || (this.#options.blocked?.() ?? false);
  }

  /**
   * The panel closes: no poll outlives it. An operation still running ends
   * as it would have, so the section stays usable when the console opens
   * it again, at once or later.
   */
  close(): void {
    this.#closings++;
    this.#stopPoll();
  }

  #stopPoll(): void {
    if (this.#pollTimer !== undefined) clearTimeout(this.#pollTimer);
    this.#pollTimer = undefined;
    if (this.state.waitingFor !== null) this.update({ waitingFor: null });
  }

  #show(error: unknown): void {
    if (error instanceof CloudError && error.status === 401) {
      this.#stopPoll();
      this.update(emptyState());
      this.#options.onUnauthorized?.(error);
      return;
    }
    this.update({ error: errorText(error) });
  }
}
