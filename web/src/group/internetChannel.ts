// The internet channel of a group: creates and joins rooms on the group
// server, keeps one socket open per room, follows the server's clock and
// carries commands, readiness and start agreement. Master tokens stay inside
// this module: no message, notice or log line carries one or a URL with one.
import { BodyTooLarge, readLimitedText } from '../services/limitedBody';
import {
  BoundedSet,
  type ChannelState,
  type CommandSink,
  type GroupAction,
  readParticipants,
  type StartChannel,
  isObjectAction,
  shiftExecuteAt,
} from './channel';
import { ClockOffsetEstimator } from './clockOffset';
import { GROUP_MESSAGES } from './groupMessages';
import { type GroupTimers, type TimerHandle, pageTimers } from './groupTimers';
import { type GroupSocket, SOCKET_OPEN } from './nativeSocket';
import { PendingRequests } from './pendingRequests';
import { type QueueReadyFor, readyTargetOf, sameReadyTarget } from './queuePlan';
import { ReconnectBackoff } from './reconnectBackoff';
import { GroupRecovery } from './recovery';

const WELCOME_TIMEOUT_MS = 10_000;
const FAST_CLOCK_SENDS = 3;
const FAST_CLOCK_MS = 100;
const SLOW_CLOCK_MS = 10_000;
const MAX_CLOCK_PENDING = 10;
const MAX_DEFERRED = 8;
const MAX_HANDLED = 100;
const MAX_ABORTED_RUNS = 128;
const BACKOFF_RESET_MS = 30_000;
const CODED_CREATE_TIMEOUTS = [18_000];
const UNCODED_CREATE_TIMEOUTS = [10_000, 18_000];
const SHARE_TOKEN = /^[0-9a-f]{64}$/;
/** A room's creation reply is a code and a token: anything near this size is not one. */
const ROOM_REPLY_LIMIT = 64 * 1024;
const ROOM_CODE = /^[0-9]{6}$/;

type Loose = Record<string, unknown>;

export interface InternetChannelOptions {
  /** The group server's base address. */
  baseUrl: string;
  /** Opens the room's socket: the native live socket in the program, a WebSocket on a web page. */
  openSocket: (url: string) => GroupSocket & { id?: string };
  /** Whether `openSocket` gives the native live socket (which reconnects by itself). */
  native: boolean;
  timers?: GroupTimers;
  fetch?: typeof fetch;
  randomBytes?: (length: number) => Uint8Array;
}

interface Target {
  code: string;
  name: string;
}

interface Deferred {
  message: Loose;
  snapshot: boolean;
}

export type ChannelAction = GroupAction & { nativeApplied?: number };

function digitsOf(code: string): string {
  return code.replace(/\D/g, '').slice(0, 6);
}

function hex(bytes: Uint8Array): string {
  return [...bytes].map((b) => b.toString(16).padStart(2, '0')).join('');
}

function sameTarget(a: QueueReadyFor | null, b: QueueReadyFor | null): boolean {
  return (a === null && b === null) || sameReadyTarget(a, b);
}

function parse(data: unknown): Loose | null {
  if (typeof data !== 'string') return null;
  try {
    const value: unknown = JSON.parse(data);
    return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Loose) : null;
  } catch {
    return null;
  }
}

class TimeoutError extends Error {}

function failureText(error: unknown): string {
  if (error instanceof TimeoutError) return GROUP_MESSAGES.requestTimeout;
  if (error instanceof TypeError) {
    return /blocked|content security policy/i.test(error.message) ? GROUP_MESSAGES.requestBlocked : GROUP_MESSAGES.networkFailure;
  }
  if (error instanceof Error && error.message !== '') return error.message;
  return GROUP_MESSAGES.serverFailure;
}

export class InternetChannel {
  state: ChannelState = { status: 'disconnected', code: '', master: false, ready: false, participants: [], problem: null };
  shareToken: string | null = null;
  onCommand: CommandSink = () => {};

  private readonly timers: GroupTimers;
  private readonly fetcher: typeof fetch;
  private readonly randomBytes: (length: number) => Uint8Array;
  private readonly base: string;
  private readonly listeners = new Set<() => void>();
  private readonly tokens = new Map<string, string>();

  private generation = 0;
  private socket: (GroupSocket & { id?: string }) | null = null;
  private target: Target | null = null;
  private left = false;
  private errorEnded = false;
  private lastError: string | null = null;
  private welcomed = false;
  private connectionWelcomed = false;
  private connectStartedAt = 0;
  private participantId: string | null = null;
  private coordinatedStart = false;
  private nativeStartProtocol = 0;

  private offset = 0;
  private readonly estimator = new ClockOffsetEstimator();
  private clockReady = false;
  private clockPending: number[] = [];
  private clockSends = 0;
  private queued: { action: GroupAction; id: string }[] = [];
  private deferred: Deferred[] = [];
  private readonly handled = new BoundedSet<string>(MAX_HANDLED);
  private readonly abortedRuns = new BoundedSet<string>(MAX_ABORTED_RUNS);
  private currentRun: string | null = null;
  private lastTarget: QueueReadyFor | null = null;
  private recovery = new GroupRecovery();
  private backoff: ReconnectBackoff | null = null;
  private readonly tracker: PendingRequests;

  private welcomeTimer: TimerHandle | null = null;
  private clockTimer: TimerHandle | null = null;
  private reconnectTimer: TimerHandle | null = null;
  private creation: AbortController | null = null;
  private outcome: ((welcomed: boolean) => void) | null = null;

  constructor(private readonly options: InternetChannelOptions) {
    this.timers = options.timers ?? pageTimers;
    this.fetcher = options.fetch ?? ((input, init) => globalThis.fetch(input, init));
    this.randomBytes = options.randomBytes ?? ((n) => crypto.getRandomValues(new Uint8Array(n)));
    this.base = options.baseUrl.replace(/\/+$/, '');
    this.tracker = new PendingRequests(this.timers);
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  /** The clock offset in ms (server minus interface clock) and whether it is known. */
  get clock(): { offset: number; ready: boolean } {
    return { offset: this.offset, ready: this.clockReady };
  }

  /** Creates (or re-creates) a room and connects to it; the room's code, or null. */
  async create(deviceName: string, code?: string): Promise<{ code: string } | null> {
    const generation = ++this.generation;
    this.cancelReconnect();
    this.creation?.abort();
    this.left = false;
    this.update({ status: 'connecting', problem: null });
    const digits = digitsOf(code ?? '');
    const token = digits ? (this.tokens.get(digits) ?? hex(this.randomBytes(24))) : null;
    const body = digits ? { code: digits, master_token: token } : {};
    let room: { code: string; token: string } | null = null;
    let failure: unknown = null;
    for (const timeout of digits ? CODED_CREATE_TIMEOUTS : UNCODED_CREATE_TIMEOUTS) {
      try {
        room = await this.requestRoom(body, timeout);
        break;
      } catch (error) {
        failure = error;
        if (generation !== this.generation) return null;
      }
    }
    if (generation !== this.generation) return null;
    if (!room) {
      this.update({ status: 'disconnected', problem: failureText(failure) });
      return null;
    }
    this.tokens.set(room.code, room.token);
    let connected = await this.connect({ code: room.code, name: deviceName }, false);
    if (!connected && generation === this.generation && !this.errorEnded) {
      connected = await this.connect({ code: room.code, name: deviceName }, false);
    }
    return connected && generation === this.generation ? { code: room.code } : null;
  }

  /** Connects to an existing room; true once the server welcomed this device. */
  async join(code: string, deviceName: string): Promise<boolean> {
    ++this.generation;
    this.cancelReconnect();
    this.timers.clearTimeout(this.clockTimer);
    this.creation?.abort();
    this.left = false;
    return this.connect({ code: digitsOf(code), name: deviceName }, false);
  }

  leave(): void {
    ++this.generation;
    this.left = true;
    this.cancelReconnect();
    this.timers.clearTimeout(this.clockTimer);
    this.timers.clearTimeout(this.welcomeTimer);
    this.recovery = new GroupRecovery();
    this.tracker.close();
    this.coordinatedStart = false;
    this.creation?.abort();
    this.creation = null;
    this.closeSocket();
    this.settle(false);
    this.backoff = null;
    this.target = null;
    this.welcomed = false;
    this.resetClock();
    this.queued = [];
    this.deferred = [];
    this.currentRun = null;
    this.lastTarget = null;
    this.shareToken = null;
    this.update({ status: 'disconnected', code: '', master: false, ready: false, participants: [], problem: null });
  }

  setReady(ready: boolean, readyFor: QueueReadyFor | null): void {
    if (!this.isOpen()) return;
    if (ready && this.recovery.waiting) return;
    this.sendRaw({ type: 'ready', ready, readyFor: ready ? readyFor : null });
    this.update({ ready });
  }

  send(action: GroupAction, commandId?: string): boolean {
    if (!this.state.master || !this.isOpen()) return false;
    const id = commandId ?? this.defaultId();
    if (isObjectAction(action) && !this.clockReady) {
      const item = { action, id };
      const target = action.playing ? readyTargetOf(action) : null;
      if (target) {
        const cue = [...this.queued]
          .reverse()
          .find((q) => isObjectAction(q.action) && !q.action.playing && sameReadyTarget(readyTargetOf(q.action), target));
        this.queued = cue ? [cue, item] : [item];
      } else {
        this.queued = [item];
      }
      return true;
    }
    return this.sendRaw({ type: 'command', action: shiftExecuteAt(action, this.offset), command_id: id });
  }

  publishShare(token: string): boolean {
    if (!this.state.master || !this.isOpen() || !SHARE_TOKEN.test(token)) return false;
    if (!this.sendRaw({ type: 'repertoire_share', token })) return false;
    this.shareToken = token;
    this.emit();
    return true;
  }

  get startChannel(): StartChannel | null {
    const socket = this.socket;
    if (!this.state.master || !this.coordinatedStart || !socket) return null;
    const native = this.options.native && this.nativeStartProtocol === 4 ? (socket.id ?? null) : null;
    return {
      native,
      prepare: (action, id) =>
        this.tracker.request('start_prepared', id, () => {
          if (this.socket !== socket || socket.readyState !== SOCKET_OPEN || !this.clockReady) {
            throw new Error(GROUP_MESSAGES.channelNotReady);
          }
          this.sendRaw({ type: 'prepare_start', action: shiftExecuteAt(action, this.offset), command_id: id });
        }),
      commit: (id, executeAt) =>
        this.tracker.request('start_committed', id, () => {
          if (this.socket !== socket || socket.readyState !== SOCKET_OPEN) throw new Error(GROUP_MESSAGES.connectionChanged);
          this.sendRaw({ type: 'commit_start', command_id: id, execute_at: executeAt + this.offset });
        }),
      cancel: (id) => {
        if (this.socket === socket && socket.readyState === SOCKET_OPEN) this.sendRaw({ type: 'cancel_start', command_id: id });
      },
    };
  }

  // --- room creation ---------------------------------------------------------------

  private async requestRoom(body: Loose, timeoutMs: number): Promise<{ code: string; token: string }> {
    const controller = new AbortController();
    this.creation = controller;
    let timedOut = false;
    const timer = this.timers.setTimeout(() => {
      timedOut = true;
      controller.abort();
    }, timeoutMs);
    try {
      const response = await this.fetcher(this.base + '/live-sessions', {
        method: 'POST',
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify(body),
        signal: controller.signal,
      });
      let reply: Loose | null = null;
      try {
        reply = parse(await readLimitedText(response, ROOM_REPLY_LIMIT));
      } catch (error) {
        if (error instanceof BodyTooLarge) throw new Error(GROUP_MESSAGES.serverFailure, { cause: error });
        reply = null;
      }
      if (!response.ok) {
        const text = reply?.error;
        throw new Error(typeof text === 'string' && text !== '' ? text : GROUP_MESSAGES.serverUnavailable);
      }
      const code = reply?.code;
      const token = reply?.master_token;
      if (typeof code !== 'string' || !ROOM_CODE.test(code) || typeof token !== 'string' || token === '') {
        throw new Error(GROUP_MESSAGES.incompleteReply);
      }
      return { code, token };
    } catch (error) {
      if (timedOut) throw new TimeoutError();
      throw error;
    } finally {
      this.timers.clearTimeout(timer);
      if (this.creation === controller) this.creation = null;
    }
  }

  // --- connection --------------------------------------------------------------------

  private socketUrl(target: Target): string {
    const url = new URL(this.base + '/live-sessions/ws');
    url.protocol = url.protocol === 'https:' ? 'wss:' : 'ws:';
    url.searchParams.set('code', target.code);
    url.searchParams.set('name', target.name);
    url.searchParams.set('start_protocol', '2');
    const token = this.tokens.get(target.code);
    if (token) url.searchParams.set('master_token', token);
    return url.toString();
  }

  private connect(target: Target, reconnect: boolean): Promise<boolean> {
    if (!reconnect) {
      this.backoff = null;
      this.recovery = new GroupRecovery();
      this.welcomed = false;
    }
    this.settle(false);
    this.tracker.close();
    this.coordinatedStart = false;
    this.closeSocket();
    this.target = target;
    this.errorEnded = false;
    this.lastError = null;
    this.shareToken = null;
    this.update({ status: 'connecting', problem: null, participants: [], code: '', master: false, ready: false });
    let socket: GroupSocket & { id?: string };
    try {
      socket = this.options.openSocket(this.socketUrl(target));
    } catch {
      // The error's own text may quote the address, and with it the token.
      this.update({ status: 'disconnected', problem: GROUP_MESSAGES.serverFailure });
      return Promise.resolve(false);
    }
    this.socket = socket;
    this.connectStartedAt = this.timers.now();
    this.connectionWelcomed = false;
    this.participantId = null;
    this.resetClock();
    this.queued = [];
    this.deferred = [];
    this.welcomeTimer = this.timers.setTimeout(() => {
      if (this.socket !== socket || this.connectionWelcomed) return;
      this.update({ status: 'disconnected', problem: GROUP_MESSAGES.noWelcome });
      this.closeSocket();
      this.settle(false);
    }, WELCOME_TIMEOUT_MS);
    socket.addEventListener('message', (event) => {
      if (this.socket === socket) this.receive(socket, parse(event.data));
    });
    socket.addEventListener('error', () => this.onError(socket));
    socket.addEventListener('close', () => this.onClose(socket));
    socket.addEventListener('reconnecting', () => this.onReconnecting(socket));
    return new Promise<boolean>((resolve) => {
      this.outcome = resolve;
    });
  }

  private onError(socket: GroupSocket): void {
    if (this.socket !== socket) return;
    this.lastError = GROUP_MESSAGES.internetFailed;
    this.update({ status: 'disconnected', problem: GROUP_MESSAGES.internetFailed });
    socket.close();
  }

  private onReconnecting(socket: GroupSocket): void {
    if (this.socket !== socket) return;
    this.recovery.startWaiting();
    this.tracker.close();
    this.coordinatedStart = false;
    this.resetClock();
    this.deferred = [];
    this.queued = [];
    this.lastTarget = null;
    this.update({ status: 'connecting', ready: false, participants: [], problem: GROUP_MESSAGES.reconnecting });
  }

  private onClose(socket: GroupSocket): void {
    if (this.socket !== socket) return;
    this.socket = null;
    this.timers.clearTimeout(this.welcomeTimer);
    this.tracker.close();
    this.coordinatedStart = false;
    this.timers.clearTimeout(this.clockTimer);
    this.clockReady = false;
    this.queued = [];
    this.settle(false);
    const target = this.target;
    if (!this.left && !this.errorEnded && !this.options.native && (this.welcomed || this.state.master) && target) {
      this.recovery.startWaiting();
      const now = this.timers.now();
      if (this.connectionWelcomed && now - this.connectStartedAt >= BACKOFF_RESET_MS) this.backoff = null;
      this.backoff ??= new ReconnectBackoff(now);
      const delay = this.backoff.next(now);
      if (delay !== null) {
        const generation = this.generation;
        this.update({ status: 'connecting', problem: GROUP_MESSAGES.reconnecting, code: target.code, master: this.tokens.has(target.code) });
        this.reconnectTimer = this.timers.setTimeout(() => {
          this.reconnectTimer = null;
          if (generation === this.generation) void this.connect(target, true);
        }, delay);
        return;
      }
    }
    const problem = this.left ? null : (this.lastError ?? (this.welcomed ? GROUP_MESSAGES.connectionLost : GROUP_MESSAGES.roomNotFound));
    this.update({ status: 'disconnected', problem, ready: false, participants: [] });
  }

  private closeSocket(): void {
    const socket = this.socket;
    this.socket = null;
    this.timers.clearTimeout(this.welcomeTimer);
    this.timers.clearTimeout(this.clockTimer);
    try {
      socket?.close();
    } catch {
      // Already closed.
    }
  }

  private cancelReconnect(): void {
    this.timers.clearTimeout(this.reconnectTimer);
    this.reconnectTimer = null;
  }

  private settle(welcomed: boolean): void {
    const outcome = this.outcome;
    this.outcome = null;
    outcome?.(welcomed);
  }

  // --- messages ----------------------------------------------------------------------

  private receive(socket: GroupSocket, message: Loose | null): void {
    if (!message) return;
    switch (message.type) {
      case 'clock':
        this.onClock(message);
        return;
      case 'start_prepared':
      case 'start_committed':
        this.tracker.settle(message.type, message.command_id, message.accepted, message.message);
        return;
      case 'welcome':
        this.onWelcome(socket, message);
        return;
      case 'recovery_snapshot':
        this.lastTarget = null;
        this.update({ problem: typeof message.message === 'string' ? message.message : GROUP_MESSAGES.reprepare, ready: false });
        return;
      case 'repertoire_shared':
        if (typeof message.token === 'string' && SHARE_TOKEN.test(message.token)) {
          this.shareToken = message.token;
          this.emit();
        }
        return;
      case 'participants':
        this.update({ participants: readParticipants(message.participants, 'server') });
        return;
      case 'queue_aborted':
        this.abort(message);
        return;
      case 'command':
        if (isObjectAction(message.action) && !this.clockReady) {
          if (this.deferred.length < MAX_DEFERRED) this.deferred.push({ message, snapshot: this.recovery.waiting });
          return;
        }
        this.handleCommand(message, false);
        return;
      case 'operation_error':
        if (typeof message.message === 'string') this.update({ problem: message.message });
        return;
      case 'error': {
        const text = typeof message.message === 'string' && message.message !== '' ? message.message : GROUP_MESSAGES.serverFailure;
        this.errorEnded = true;
        this.lastError = text;
        this.update({ status: 'disconnected', problem: text });
        socket.close();
        return;
      }
      default:
        return;
    }
  }

  private onWelcome(socket: GroupSocket, message: Loose): void {
    this.welcomed = true;
    this.connectionWelcomed = true;
    this.timers.clearTimeout(this.welcomeTimer);
    this.coordinatedStart = message.coordinated_start === true;
    this.nativeStartProtocol = Number.isInteger(message.native_start_protocol) ? (message.native_start_protocol as number) : 0;
    this.participantId = typeof message.participant_id === 'string' ? message.participant_id : null;
    this.startClock(socket);
    const code = typeof message.code === 'string' && ROOM_CODE.test(message.code) ? message.code : (this.target?.code ?? '');
    const recovered = message.room_recovered === true;
    if (message.resumed === true || recovered) {
      this.recovery.startWaiting();
      if (recovered) this.shareToken = null;
    }
    const master = message.master === true;
    const waiting = this.recovery.waiting;
    let problem = this.state.problem === GROUP_MESSAGES.reconnecting ? null : this.state.problem;
    if (waiting) {
      problem = recovered ? GROUP_MESSAGES.serverRestarted : GROUP_MESSAGES.reprepare;
      this.sendRaw({ type: 'ready', ready: false });
      if (!this.options.native) this.sendRaw({ type: 'resume' });
    }
    this.update({ status: 'connected', code, master, ready: master && !waiting, problem });
    this.settle(true);
  }

  private startClock(socket: GroupSocket): void {
    this.timers.clearTimeout(this.clockTimer);
    this.clockSends = 0;
    const tick = () => {
      if (this.socket !== socket || socket.readyState !== SOCKET_OPEN) return;
      const sentAt = this.timers.now();
      this.clockPending.push(sentAt);
      if (this.clockPending.length > MAX_CLOCK_PENDING) this.clockPending.shift();
      this.sendRaw({ type: 'clock', sent_at: sentAt });
      this.clockSends += 1;
      this.clockTimer = this.timers.setTimeout(tick, this.clockSends < FAST_CLOCK_SENDS ? FAST_CLOCK_MS : SLOW_CLOCK_MS);
    };
    tick();
  }

  private resetClock(): void {
    this.timers.clearTimeout(this.clockTimer);
    this.offset = 0;
    this.estimator.reset();
    this.clockPending = [];
    this.clockReady = false;
  }

  private onClock(message: Loose): void {
    if (this.participantId === null || message.participant_id !== this.participantId) return;
    const sentAt = message.sent_at;
    const at = typeof sentAt === 'number' ? this.clockPending.indexOf(sentAt) : -1;
    if (at < 0) return;
    this.clockPending.splice(at, 1);
    const offset = this.estimator.sample(sentAt as number, this.timers.now(), message.server_ms as number);
    if (offset === null) return;
    this.offset = offset;
    const first = !this.clockReady;
    this.clockReady = true;
    if (!first) return;
    this.emit();
    const queued = this.queued;
    this.queued = [];
    for (const q of queued) this.sendRaw({ type: 'command', action: shiftExecuteAt(q.action, this.offset), command_id: q.id });
    const deferred = this.deferred;
    this.deferred = [];
    for (const d of deferred) this.handleCommand(d.message, d.snapshot);
  }

  private handleCommand(message: Loose, snapshot: boolean): void {
    const id = message.command_id;
    if (typeof id !== 'string' || id === '') return;
    const action = message.action;
    const record = message.queue_abort;
    if (isObjectAction(record) && (record as unknown as Loose).runId === id) {
      this.currentRun = id;
      this.abort(record as unknown as Loose);
      return;
    }
    if (!this.recovery.accept({ command_id: id, action, snapshot })) {
      if (this.recovery.waiting) this.update({ problem: GROUP_MESSAGES.reprepare });
      return;
    }
    if (this.abortedRuns.has(id) || this.handled.has(id)) return;
    this.currentRun = id;
    this.handled.add(id);
    let out = action as ChannelAction;
    if (isObjectAction(action)) {
      const copy: Loose = { ...action };
      if (this.options.native && Number.isSafeInteger(message.native_applied)) copy.nativeApplied = message.native_applied;
      if (typeof copy.executeAt === 'number') copy.executeAt = copy.executeAt - this.offset;
      out = copy as unknown as ChannelAction;
    }
    const target = isObjectAction(out) ? readyTargetOf(out) : null;
    const changes: Partial<ChannelState> = {};
    if (this.state.problem === GROUP_MESSAGES.reprepare || this.state.problem === GROUP_MESSAGES.serverRestarted) changes.problem = null;
    if (!sameTarget(target, this.lastTarget)) changes.ready = false;
    this.lastTarget = target;
    this.state = { ...this.state, ...changes };
    this.onCommand(out, id);
    this.emit();
  }

  private abort(record: Loose): void {
    const runId = record.runId;
    if (typeof runId !== 'string' || runId === '') return;
    this.abortedRuns.add(runId);
    this.recovery.retire(runId);
    if (this.currentRun === null || this.currentRun === runId) {
      this.lastTarget = null;
      this.update({ problem: typeof record.message === 'string' ? record.message : GROUP_MESSAGES.lanAborted, ready: false });
    }
  }

  // --- helpers -----------------------------------------------------------------------

  private isOpen(): boolean {
    return this.socket !== null && this.socket.readyState === SOCKET_OPEN;
  }

  private sendRaw(message: Loose): boolean {
    if (!this.socket) return false;
    try {
      this.socket.send(JSON.stringify(message));
      return true;
    } catch {
      return false;
    }
  }

  private defaultId(): string {
    const digits = [...this.randomBytes(8)].map((b) => (b % 36).toString(36)).join('');
    return `${Math.floor(this.timers.now()).toString(36)}-${digits}`;
  }

  private update(changes: Partial<ChannelState>): void {
    this.state = { ...this.state, ...changes };
    this.emit();
  }

  private emit(): void {
    for (const listener of [...this.listeners]) listener();
  }
}
