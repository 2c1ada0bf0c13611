// Types of the fake cloud service for the interface's TypeScript tests.
export interface RecordedRequest {
  method: string;
  url: string;
  path: string;
  headers: Record<string, string | string[] | undefined>;
  body: Buffer;
  text: string;
  /** `Date.now()` when it arrived. */
  at: number;
}

export interface ScriptedAnswer {
  status?: number;
  json?: unknown;
  text?: string;
  /** Added to the answer's own headers (a redirect's `location`, say). */
  headers?: Record<string, string>;
  delayMs?: number;
  hang?: boolean;
  /** Streams a body without end until the client lets go (counted in `streamed`). */
  endless?: boolean;
  /** Sends the headers and half the body, then drops the connection. */
  cut?: boolean;
  /** Holds the answer until this settles (after `delayMs`, if any). */
  until?: Promise<unknown>;
  /** Waits `delayMs` and `until`, then answers as the service would. */
  passThrough?: boolean;
}

export interface FakeAudio {
  id: string;
  fileName: string;
  sizeBytes: number;
  checksum: string;
  bytes: Buffer | null;
  complete: boolean;
}

export interface FakeUser {
  id: string;
  email: string;
  repertoire: { revision: number; updatedAt: string; document: unknown } | null;
  account: Record<string, unknown> | null;
  audio: Map<string, FakeAudio>;
}

export declare class FakeCloud {
  constructor(options?: { port?: number });
  origin: string;
  base: string;
  requests: RecordedRequest[];
  violations: string[];
  providers: { id: string; name: string; configured: boolean }[];
  options: {
    batchDelete: boolean;
    storageStatus: boolean;
    pathOnlyUploads: boolean;
    storageHeaders: Record<string, string> | null;
    cors: boolean;
  };
  unverifiable: Set<string>;
  parked: number;
  received: number;
  streamed: number;
  oauthUrl?: string;
  start(): Promise<this>;
  stop(): Promise<void>;
  script(key: string, ...answers: ScriptedAnswer[]): void;
  reset(): void;
  calls(): string[];
  signInDirect(email: string): { token: string; userId: string; email: string };
  lastCode(email: string): string | null;
  userByEmail(email: string): FakeUser;
  completeOAuth(email: string, provider: string, account: string): void;
  seedAudio(email: string, fileName: string, bytes: Uint8Array, options?: { confirmed?: boolean }): string;
}

export declare function startFakeCloud(options?: { port?: number }): Promise<FakeCloud>;
