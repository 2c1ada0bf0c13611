// The interface's cloud failures.
import { CLOUD_TEXTS } from '../i18n/cloudTexts';

export class CloudError extends Error {
  /** The HTTP status, or 0 when no answer arrived. */
  readonly status: number;
  /** The service's current revision, when its error body named one. */
  readonly revision: number | undefined;

  constructor(status: number, message: string, revision?: number) {
    super(message);
    this.name = 'CloudError';
    this.status = status;
    this.revision = revision;
  }
}

export interface PushFailure {
  fileName: string;
  reason: string;
}

/** Some audio of a repertoire is not confirmed in the cloud, so the repertoire is not saved. */
export class CloudPushIncompleteError extends Error {
  readonly failed: PushFailure[];

  constructor(failed: PushFailure[]) {
    super(CLOUD_TEXTS.pushIncomplete + failed.map((f) => `${f.fileName}: ${f.reason}`).join('; '));
    this.name = 'CloudPushIncompleteError';
    this.failed = failed;
  }
}

export function isUnauthorized(error: unknown): error is CloudError {
  return error instanceof CloudError && error.status === 401;
}
