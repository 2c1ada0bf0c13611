// A stand-in for the program's LAN session commands: answers like the
// program, records every call, and emits "local-session-event" payloads
// when the test says so.
import type { LocalSessionStatus } from '../../services/records/localSession';
import type { LanBridge } from '../lanChannel';
import type { VirtualTimers } from './virtualTimers';

export class FakeLan implements LanBridge {
  calls: { name: string; args: unknown }[] = [];
  operation = 40;
  /** Session clock minus interface clock. */
  skew = 250;
  clockReply: { nowMs: number | null } | 'fail' | null = null;
  failNext: string | null = null;
  /** Runs inside an open or join call, before its reply. */
  during: (() => void) | null = null;
  /** A start's prepare answers only once this settles. */
  holdPrepare: Promise<void> | null = null;
  participants: unknown[] = [];
  private handler: ((payload: unknown) => void) | null = null;

  constructor(private readonly timers: VirtualTimers) {}

  emit(event: Record<string, unknown>): void {
    this.handler?.({ operation: this.operation, ...event });
  }

  listen(handler: (payload: unknown) => void): Promise<() => void> {
    this.handler = handler;
    return Promise.resolve(() => {
      this.handler = null;
    });
  }

  private record(name: string, args: unknown): void {
    this.calls.push({ name, args });
  }

  private maybeFail(): void {
    const failure = this.failNext;
    this.failNext = null;
    if (failure !== null) throw failure;
  }

  async clock() {
    this.record('local_session_clock', {});
    if (this.clockReply === 'fail') throw 'no clock';
    return this.clockReply ?? { nowMs: this.timers.now() + this.skew };
  }

  private status(code: string, master: boolean): LocalSessionStatus {
    return {
      operation: this.operation,
      connected: true,
      code,
      master,
      problem: null,
      addresses: master ? ['192.0.2.10:41000'] : [],
      clockOffset: 0,
      nativeTime: true,
      transport: null,
    };
  }

  async host(args: { code: string; name: string }) {
    this.record('local_session_host', args);
    this.operation += 1;
    this.during?.();
    this.maybeFail();
    return this.status(args.code, true);
  }

  async join(args: { code: string; name: string; address: string | null }) {
    this.record('local_session_join', args);
    this.operation += 1;
    this.during?.();
    this.maybeFail();
    return this.status(args.code, false);
  }

  async leave() {
    this.record('local_session_leave', {});
    return null;
  }

  async ready(args: unknown) {
    this.record('local_session_ready', args);
    return null;
  }

  async send(args: unknown) {
    this.record('local_session_send', args);
    this.maybeFail();
    return null;
  }

  async prepareStart(args: unknown) {
    this.record('local_session_prepare_start', args);
    this.maybeFail();
    await this.holdPrepare;
    return null;
  }

  async commitStart(args: unknown) {
    this.record('local_session_commit_start', args);
    this.maybeFail();
    return null;
  }

  async cancelStart(args: unknown) {
    this.record('local_session_cancel_start', args);
    return null;
  }

  named(name: string): unknown[] {
    return this.calls.filter((c) => c.name === name).map((c) => c.args);
  }
}
