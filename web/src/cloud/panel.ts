// The cloud panel's state as one piece: its own client, the sign-in form
// and the storage section, tied so that a sign-in loads the storage and a
// rejected session anywhere signs the whole panel out. It lives as long as
// the program; the settings console opens it while it shows the pane and
// closes it with the console, and operations it runs go on meanwhile.
import type { ConfirmationRequest } from '../confirm';
import { CloudClient } from './client';
import { cloudBase } from './config';
import { CloudSignIn } from './signIn';
import { StorageSection } from './storage';

export interface CloudPanelOptions {
  confirm: (request: ConfirmationRequest) => Promise<boolean>;
  /** Tests point the panel at the fake service; the program uses the build's address. */
  base?: string;
  openAddress?: (url: string) => Promise<void>;
  clearPendingDownload?: () => void;
  /** A synchronisation or a download into the library runs: the storage is not changed meanwhile. */
  storageBlocked?: () => boolean;
}

export class CloudPanel {
  readonly client: CloudClient;
  readonly signIn: CloudSignIn;
  readonly storage: StorageSection;
  #userId: string | null | undefined;
  #unsubscribe: (() => void) | undefined;

  constructor(options: CloudPanelOptions) {
    this.client = new CloudClient(options.base ?? cloudBase());
    this.signIn = new CloudSignIn(this.client);
    this.storage = new StorageSection(this.client, {
      confirm: options.confirm,
      openAddress: options.openAddress,
      clearPendingDownload: options.clearPendingDownload,
      blocked: options.storageBlocked,
      onUnauthorized: (error) => this.signIn.report(error),
    });
  }

  /**
   * Loads the storage for the user signed in now, and again whenever that
   * user changes. Opened again while an operation of the panel runs, the
   * section stays as that operation needs it; opened idle, it is read afresh.
   */
  open(): void {
    if (!this.storage.locked) this.#userId = undefined;
    const follow = () => {
      const userId = this.signIn.state.account?.userId ?? null;
      if (userId === this.#userId) return;
      this.#userId = userId;
      void this.storage.userChanged();
    };
    this.#unsubscribe = this.signIn.subscribe(follow);
    follow();
  }

  close(): void {
    this.#unsubscribe?.();
    this.#unsubscribe = undefined;
    this.storage.close();
  }
}
