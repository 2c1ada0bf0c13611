// Types of the fake group server for the interface's tests.

export interface Frame {
  dir: 'in' | 'out' | 'http';
  code: string | null;
  participant: string | null;
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  message: any;
  raw?: string | null;
  binary?: boolean;
}

export type StartAnswer = 'accept' | 'refuse' | 'silence';
export type CreationAnswer = 'ok' | 'silence' | 'incomplete' | { status: number; body: unknown };

export interface MemberView {
  id: string;
  name: string;
  master: boolean;
  ready: boolean;
  readyFor: unknown;
  native: boolean;
}

export interface GroupServer {
  frames: Frame[];
  skew: number;
  drift: number;
  now: () => number;
  /** The server's clock minus this machine's wall clock, now, unrounded. */
  clockOffset: () => number;
  startAnswers: { prepare_start: StartAnswer; commit_start: StartAnswer; release_start?: StartAnswer };
  creationAnswers: CreationAnswer[];
  answerClocks: boolean;
  welcome: boolean;
  silent: boolean;
  upgrades: 'accept' | 'refuse' | 'stall';
  transitions: boolean;
  origin: string;
  port: number;
  waitFor(match: (frame: Frame) => boolean, options?: { since?: number }): Promise<Frame>;
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  received(type?: string): any[];
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  sent(type?: string): any[];
  inject(code: string, message: unknown): void;
  injectBinary(code: string, text: string): void;
  flood(code: string, message: unknown, count: number): void;
  disconnect(code: string): void;
  abort(code: string, notice: Record<string, unknown>): void;
  error(code: string, message: string): void;
  drop(code: string): void;
  restart(): void;
  members(code: string): MemberView[];
  createRoom(code: string, token: string): string;
  close(): Promise<void>;
}

export function startGroupServer(options: {
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  WebSocketServer: any;
  host?: string;
  port?: number;
  now?: () => number;
  skew?: number;
  drift?: number;
  tls?: { cert: string; key: string };
}): Promise<GroupServer>;
