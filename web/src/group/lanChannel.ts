// The LAN channel of a group: the program's own LAN room, opened, joined and
// driven by command, its events heard through "local-session-event". Times
// cross between the interface clock and the program's session clock with an
// offset measured before each open or join.
import { LAN_FAILURE_PATTERNS } from '../i18n/groupTexts';
import type { LocalSessionStatus } from '../services/records/localSession';
import {
  type ChannelState,
  type CommandSink,
  type GroupAction,
  readParticipants,
  type StartChannel,
  isObjectAction,
} from './channel';
import { ClockOffsetEstimator } from './clockOffset';
import { GROUP_MESSAGES } from './groupMessages';
import { type GroupTimers, pageTimers } from './groupTimers';
import { type QueueReadyFor, readyTargetOf, sameReadyTarget } from './queuePlan';

const MAX_BUFFERED = 64;
const LAN_MASTER_ID = 'lan-master';

type Loose = Record<string, unknown>;

/** The LAN session commands the channel calls, as the program answers them. */
export interface LanBridge {
  clock(): Promise<{ nowMs: number | null } | null>;
  host(args: { code: string; name: string }): Promise<LocalSessionStatus | null>;
  join(args: { code: string; name: string; address: string | null }): Promise<LocalSessionStatus | null>;
  leave(): Promise<unknown>;
  ready(args: { ready: boolean; readyFor: QueueReadyFor | null }): Promise<unknown>;
  send(args: { action: GroupAction; commandId: string }): Promise<unknown>;
  prepareStart(args: { operation: number; action: GroupAction; commandId: string }): Promise<unknown>;
  commitStart(args: { operation: number; commandId: string; executeAt: number }): Promise<unknown>;
  cancelStart(args: { operation: number; commandId: string }): Promise<unknown>;
  listen(handler: (payload: unknown) => void): Promise<() => void>;
}

export interface LanChannelOptions {
  bridge: LanBridge;
  timers?: GroupTimers;
  /** The wall clock in ms, for rooms whose times are on it. */
  wallNow?: () => number;
}

function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return '';
}

function digitsOf(code: string): string {
  return code.replace(/\D/g, '').slice(0, 6);
}

function sameTarget(a: QueueReadyFor | null, b: QueueReadyFor | null): boolean {
  return (a === null && b === null) || sameReadyTarget(a, b);
}

/** The text shown for a failed open or join. */
export function lanFailureText(error: unknown, opening: boolean): string {
  const text = errorText(error);
  if (LAN_FAILURE_PATTERNS.portBusy.test(text)) return GROUP_MESSAGES.lanPortBusy;
  if (LAN_FAILURE_PATTERNS.shownAsIs.test(text)) return text;
  return opening ? GROUP_MESSAGES.lanOpenFailed : GROUP_MESSAGES.lanJoinFailed;
}

export class LanChannel {
  state: ChannelState = { status: 'disconnected', code: '', master: false, ready: false, participants: [], problem: null };
  addresses: string[] = [];
  onCommand: CommandSink = () => {};

  private readonly bridge: LanBridge;
  private readonly timers: GroupTimers;
  private readonly wallNow: () => number;
  private readonly listeners = new Set<() => void>();
  private generation = 0;
  /** The program's operation number of this device's session, once known. */
  private operation: number | null = null;
  /** Between an open or join call and its reply: events wait here. */
  private buffering = false;
  private buffered: Loose[] = [];
  private left = true;
  /** Session clock minus interface clock. */
  private offset = 0;
  private lastTarget: QueueReadyFor | null = null;
  private unlisten: Promise<() => void> | null = null;

  constructor(options: LanChannelOptions) {
    this.bridge = options.bridge;
    this.timers = options.timers ?? pageTimers;
    this.wallNow = options.wallNow ?? (() => Date.now());
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  /** Starts hearing the room's events; the channel hears them for as long as the page lives. */
  start(): void {
    this.unlisten ??= this.bridge.listen((payload) => this.receive(payload));
  }

  async stop(): Promise<void> {
    const unlisten = await this.unlisten;
    this.unlisten = null;
    unlisten?.();
  }

  get nativeOperation(): number | null {
    return this.operation;
  }

  async create(code: string, name: string): Promise<boolean> {
    return this.open(true, digitsOf(code), name, null);
  }

  async join(code: string, name: string, address: string | null): Promise<boolean> {
    const typed = address?.trim() ?? '';
    return this.open(false, digitsOf(code), name, typed === '' ? null : typed);
  }

  leave(): void {
    ++this.generation;
    const wasIn = !this.left || this.operation !== null;
    this.left = true;
    this.buffering = false;
    this.buffered = [];
    this.operation = null;
    this.addresses = [];
    this.lastTarget = null;
    this.update({ status: 'disconnected', code: '', master: false, ready: false, participants: [], problem: null });
    if (wasIn) this.bridge.leave().catch(() => {});
  }

  setReady(ready: boolean, readyFor: QueueReadyFor | null): void {
    if (this.state.status !== 'connected' || this.state.master) return;
    const generation = this.generation;
    this.bridge.ready({ ready, readyFor: ready ? readyFor : null }).then(
      () => {
        if (generation === this.generation) this.update({ ready });
      },
      (error: unknown) => {
        if (generation === this.generation) this.update({ problem: errorText(error) || GROUP_MESSAGES.lanJoinFailed });
      },
    );
  }

  send(action: GroupAction, commandId: string): boolean {
    if (this.state.status !== 'connected' || !this.state.master) return false;
    const generation = this.generation;
    this.bridge.send({ action: this.toNative(action), commandId }).catch((error: unknown) => {
      if (generation === this.generation) this.update({ problem: errorText(error) || GROUP_MESSAGES.lanOpenFailed });
    });
    return true;
  }

  get startChannel(): StartChannel | null {
    const operation = this.operation;
    if (!this.state.master || this.state.status !== 'connected' || operation === null) return null;
    return {
      native: operation,
      prepare: async (action, id) => {
        await this.bridge.prepareStart({ operation, action: this.toNative(action), commandId: id }).catch((e: unknown) => {
          throw new Error(errorText(e));
        });
      },
      commit: async (id, executeAt) => {
        await this.bridge.commitStart({ operation, commandId: id, executeAt: executeAt + this.offset }).catch((e: unknown) => {
          throw new Error(errorText(e));
        });
      },
      cancel: (id) => {
        this.bridge.cancelStart({ operation, commandId: id }).catch(() => {});
      },
    };
  }

  // --- opening ----------------------------------------------------------------------

  private async open(host: boolean, code: string, name: string, address: string | null): Promise<boolean> {
    const generation = ++this.generation;
    this.start();
    this.left = false;
    this.operation = null;
    this.buffering = true;
    this.buffered = [];
    this.lastTarget = null;
    this.update({ status: 'connecting', code, master: host, ready: false, participants: [], problem: null });
    try {
      await this.calibrate();
    } catch (error) {
      if (generation === this.generation) this.fail(errorText(error));
      return false;
    }
    if (generation !== this.generation) return false;
    let status: LocalSessionStatus | null;
    try {
      status = host ? await this.bridge.host({ code, name }) : await this.bridge.join({ code, name, address });
    } catch (error) {
      if (generation === this.generation) this.fail(lanFailureText(error, host));
      return false;
    }
    if (generation !== this.generation) return false;
    if (!status) {
      this.fail(host ? GROUP_MESSAGES.lanOpenFailed : GROUP_MESSAGES.lanJoinFailed);
      return false;
    }
    if (host && status.connected) {
      this.state = {
        ...this.state,
        participants: [{ id: LAN_MASTER_ID, name, master: true, ready: true, connection: 'local' }],
      };
    }
    this.applyStatus(status);
    return status.connected;
  }

  private async calibrate(): Promise<void> {
    const before = this.timers.now();
    const reply = await this.bridge.clock();
    const after = this.timers.now();
    const estimator = new ClockOffsetEstimator();
    const offset = estimator.sample(before, after, typeof reply?.nowMs === 'number' ? reply.nowMs : Number.NaN);
    if (offset === null) throw new Error(GROUP_MESSAGES.lanClock);
    this.offset = offset;
  }

  private fail(problem: string): void {
    this.buffering = false;
    this.buffered = [];
    this.operation = null;
    this.update({ status: 'disconnected', master: false, ready: false, participants: [], problem });
  }

  private applyStatus(status: LocalSessionStatus): void {
    this.buffering = false;
    const connected = status.connected === true;
    this.operation = connected && Number.isSafeInteger(status.operation) ? status.operation : null;
    const master = status.master === true;
    this.addresses = master && Array.isArray(status.addresses) ? status.addresses.filter((a) => typeof a === 'string') : [];
    const problem = typeof status.problem === 'string' && status.problem !== '' ? status.problem : connected ? null : GROUP_MESSAGES.lanNotFound;
    this.update({
      status: connected ? 'connected' : 'disconnected',
      master,
      code: typeof status.code === 'string' ? status.code : this.state.code,
      ready: master,
      problem,
    });
    const transport = status.transport as unknown;
    if (connected && isObjectAction(transport)) {
      const message = transport as unknown as Loose;
      const record = message.queue_abort;
      if (isObjectAction(record)) {
        const text = (record as unknown as Loose).message;
        this.update({ problem: typeof text === 'string' ? text : GROUP_MESSAGES.lanAborted, ready: false });
      } else {
        const nativeTime = status.nativeTime === true;
        const clockOffset = typeof status.clockOffset === 'number' ? status.clockOffset : 0;
        this.command(message, nativeTime, clockOffset);
      }
    }
    const buffered = this.buffered;
    this.buffered = [];
    if (this.operation !== null) for (const event of buffered) if (event.operation === this.operation) this.handle(event);
  }

  // --- events -----------------------------------------------------------------------

  private receive(payload: unknown): void {
    if (!isObjectAction(payload)) return;
    const event = payload as unknown as Loose;
    if (this.left) return;
    if (this.buffering) {
      if (typeof event.operation !== 'number') return;
      this.buffered.push(event);
      if (this.buffered.length > MAX_BUFFERED) this.buffered.shift();
      return;
    }
    if (this.operation === null || event.operation !== this.operation) return;
    this.handle(event);
  }

  private handle(event: Loose): void {
    const message = typeof event.message === 'string' && event.message !== '' ? event.message : null;
    if (isObjectAction(event.queue_abort) || event.type === 'queue_aborted') {
      const record = event.queue_abort as Loose | undefined;
      const text = typeof record?.message === 'string' ? record.message : (message ?? GROUP_MESSAGES.lanAborted);
      this.lastTarget = null;
      this.update({ ready: false, problem: text });
      return;
    }
    switch (event.type) {
      case 'reconnecting':
        this.update({ status: 'connecting', ready: false, participants: [], problem: GROUP_MESSAGES.lanReconnecting });
        return;
      case 'reconnected':
        this.lastTarget = null;
        this.update({
          status: 'connected',
          code: typeof event.code === 'string' ? event.code : this.state.code,
          ready: false,
          problem: message ?? GROUP_MESSAGES.reprepare,
        });
        return;
      case 'recovery_snapshot':
        this.lastTarget = null;
        this.update({ ready: false, problem: message ?? GROUP_MESSAGES.lanReprepare });
        return;
      case 'participants':
        this.update({ participants: readParticipants(event.participants, 'local') });
        return;
      case 'command':
        this.command(event, event.native_clock === true, typeof event.clockOffset === 'number' ? event.clockOffset : 0);
        return;
      case 'disconnected': {
        const left = this.left;
        this.operation = null;
        this.addresses = [];
        this.lastTarget = null;
        this.update({
          status: 'disconnected',
          code: '',
          master: false,
          ready: false,
          participants: [],
          problem: left ? null : (message ?? GROUP_MESSAGES.lanMasterLost),
        });
        return;
      }
      default:
        return;
    }
  }

  private command(message: Loose, nativeClock: boolean, clockOffset: number): void {
    const id = message.command_id;
    if (typeof id !== 'string' || id === '' || !('action' in message)) return;
    let action = message.action as GroupAction;
    if (isObjectAction(action)) {
      const copy: Loose = { ...action };
      if (typeof copy.executeAt === 'number') {
        copy.executeAt = nativeClock
          ? copy.executeAt - this.offset
          : copy.executeAt - clockOffset - (this.wallNow() - this.timers.now());
      }
      if (Number.isSafeInteger(message.native_applied)) copy.nativeApplied = message.native_applied;
      action = copy as unknown as GroupAction;
    }
    const changes: Partial<ChannelState> = {};
    if (this.state.problem === GROUP_MESSAGES.lanReconnecting || this.state.problem === GROUP_MESSAGES.reprepare) changes.problem = null;
    const target = isObjectAction(action) ? readyTargetOf(action) : null;
    if (!sameTarget(target, this.lastTarget)) changes.ready = false;
    this.lastTarget = target;
    this.state = { ...this.state, ...changes };
    this.onCommand(action, id);
    this.emit();
  }

  private toNative(action: GroupAction): GroupAction {
    if (!isObjectAction(action) || typeof action.executeAt !== 'number') return action;
    return { ...action, executeAt: action.executeAt + this.offset };
  }

  private update(changes: Partial<ChannelState>): void {
    this.state = { ...this.state, ...changes };
    this.emit();
  }

  private emit(): void {
    for (const listener of [...this.listeners]) listener();
  }
}
