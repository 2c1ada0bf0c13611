// The sign-in form of the cloud panel: an address, then the code sent to
// it. One step runs at a time; a code asked for survives a restart of the
// panel as the pending sign-in.
import { CLOUD_TEXTS } from '../i18n/cloudTexts';
import type { CloudClient } from './client';
import { isUnauthorized } from './errors';
import { readPendingEmail, removePendingEmail, writePendingEmail } from './session';
import type { CloudSession } from './session';
import { Store, errorText } from './store';

export interface SignInState {
  account: CloudSession | null;
  /** Which part of the form shows while signed out. */
  step: 'email' | 'code';
  email: string;
  code: string;
  /** The step running now; the form is disabled meanwhile. */
  busy: 'code' | 'signIn' | null;
  notice: string;
  error: string;
}

export const SIGN_IN_DEVICE = 'desktop';

export class CloudSignIn extends Store<SignInState> {
  readonly client: CloudClient;

  constructor(client: CloudClient) {
    const pending = readPendingEmail();
    super({ account: client.account, step: pending ? 'code' : 'email', email: pending ?? '', code: '', busy: null, notice: '', error: '' });
    this.client = client;
  }

  /** The caption of the form's main button. */
  get buttonLabel(): string {
    const { step, busy } = this.state;
    if (busy === 'code') return CLOUD_TEXTS.sendingCode;
    if (busy === 'signIn') return CLOUD_TEXTS.signingIn;
    return step === 'email' ? CLOUD_TEXTS.sendCode : CLOUD_TEXTS.signIn;
  }

  setEmail(email: string): void {
    this.update({ email });
  }

  setCode(code: string): void {
    this.update({ code });
  }

  async requestCode(): Promise<void> {
    if (this.state.busy) return;
    const email = this.state.email.trim().toLowerCase();
    if (email === '') return;
    this.update({ busy: 'code', notice: '', error: '' });
    try {
      await this.client.requestCode(email);
      writePendingEmail(email);
      this.update({ email, step: 'code', notice: CLOUD_TEXTS.codeSent });
    } catch (error) {
      this.update({ error: errorText(error) });
    } finally {
      this.update({ busy: null });
    }
  }

  async signIn(): Promise<void> {
    if (this.state.busy) return;
    const email = readPendingEmail() ?? this.state.email.trim();
    const code = this.state.code.trim();
    if (email === '' || code === '') return;
    this.update({ busy: 'signIn', notice: '', error: '' });
    try {
      const account = await this.client.signIn(email, code, SIGN_IN_DEVICE);
      removePendingEmail();
      this.update({ account, code: '', step: 'email', email: '' });
    } catch (error) {
      this.update({ error: errorText(error) });
    } finally {
      this.update({ busy: null });
    }
  }

  otherAddress(): void {
    removePendingEmail();
    this.update({ notice: '', error: '', code: '', step: 'email' });
  }

  async signOut(): Promise<void> {
    await this.client.signOut();
    this.update({ account: null, notice: '', error: '' });
  }

  /** Shows a failure; a rejected session signs the panel out. True when it did. */
  report(error: unknown): boolean {
    if (!isUnauthorized(error)) return false;
    this.client.forget();
    this.update({ account: null, error: errorText(error), notice: '' });
    return true;
  }
}
