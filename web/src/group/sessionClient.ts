// One group session over the internet and LAN channels: one status, one
// code, one participant list, one readiness and one stream of commands. The
// master's commands carry this controller's ids; a queue entry plays only
// once every device has prepared it, and with both channels connected a
// start is agreed on both at once.
import {
  BoundedSet,
  type ChannelState,
  type ChannelStatus,
  type GroupAction,
  type GroupParticipant,
  type StartChannel,
  isObjectAction,
} from './channel';
import { CommandFence, parseCommandId } from './commandFence';
import { GROUP_MESSAGES } from './groupMessages';
import { type GroupTimers, pageTimers } from './groupTimers';
import type { InternetChannel } from './internetChannel';
import type { LanChannel } from './lanChannel';
import {
  type GroupQueuePlan,
  type QueueReadyFor,
  type TransportState,
  allJoinersReady,
  isConsistentTransportQueue,
  readyTargetOf,
  sameReadyTarget,
} from './queuePlan';

export type ChannelChoice = 'wifi' | 'internet' | 'auto';

const START_LEAD_MS = 650;
const MAX_SEEN = 128;

export interface NativeStart {
  start(args: { socketId: string; lanOperation: number; commandId: string; action: GroupAction }): Promise<unknown>;
  cancel(commandId: string): Promise<unknown>;
}

export interface GroupSessionOptions {
  internet: InternetChannel;
  /** The program's LAN room; absent on a plain web page. */
  lan?: LanChannel | null;
  nativeStart?: NativeStart | null;
  timers?: GroupTimers;
  /** Receives every applied command; the Perform view plays them. */
  onCommand?: (action: GroupAction, commandId: string) => void;
  randomUUID?: () => string;
  /** A random unsigned 32-bit value, for new room codes. */
  random32?: () => number;
  /**
   * The interface's locale, for the order of names; a function when the
   * language can change while the session lives. Left out, the process's
   * own locale orders them: code points under a plain "C" environment.
   */
  locale?: string | (() => string);
}

interface PendingStart {
  id: string;
  fingerprint: string;
  action: TransportState;
  native: boolean;
  accepted: { action: GroupAction; id: string } | null;
}

/** A transport state of the master for its current song. */
export function masterTransport(
  input: { trackId: string; position: number; playing: boolean; rate?: number; queue?: GroupQueuePlan; entryIndex?: number },
  now: number,
): TransportState {
  const rate = input.rate ?? 1;
  const state: TransportState = {
    type: 'transport',
    trackId: input.trackId,
    position: Math.max(0, input.position),
    playing: input.playing,
    rate,
    executeAt: input.playing ? now + START_LEAD_MS : now,
  };
  if (input.queue !== undefined) {
    state.queue = input.queue;
    state.entryIndex = input.entryIndex;
    const entry = Number.isInteger(input.entryIndex) ? input.queue.entries[input.entryIndex as number] : undefined;
    if (!isConsistentTransportQueue(state) || !entry || entry.rate !== rate) throw new Error(GROUP_MESSAGES.songMismatch);
  }
  return state;
}

/** Where a state is at time t, in seconds, kept within the song. */
export function positionAt(state: TransportState, t: number, duration: number): number {
  const at = state.playing ? state.position + (Math.max(0, t - state.executeAt) / 1000) * state.rate : state.position;
  return Math.min(Math.max(0, at), duration);
}

function targetOf(action: GroupAction | null): QueueReadyFor | null {
  return isObjectAction(action) ? readyTargetOf(action) : null;
}

function sameTarget(a: QueueReadyFor | null, b: QueueReadyFor | null): boolean {
  return (a === null && b === null) || sameReadyTarget(a, b);
}

function playingWithTarget(action: GroupAction): action is TransportState {
  return isObjectAction(action) && action.playing === true && readyTargetOf(action) !== null;
}

export class GroupSession {
  readonly internet: InternetChannel;
  readonly lan: LanChannel | null;
  onCommand: (action: GroupAction, commandId: string) => void;

  private readonly nativeStart: NativeStart | null;
  private readonly timers: GroupTimers;
  private readonly random32: () => number;
  private readonly locale: () => string | undefined;
  private collator: { locale: string | undefined; compare: (a: string, b: string) => number } | null = null;
  private readonly prefix: string;
  private readonly listeners = new Set<() => void>();

  private generationValue = 0;
  private counter = 0;
  private fence = new CommandFence();
  private readonly seen = new BoundedSet<string>(MAX_SEEN);
  private lastTransport: TransportState | null = null;
  private preparedTarget: QueueReadyFor | null = null;
  private pendingPlay: TransportState | null = null;
  private pendingStart: PendingStart | null = null;
  private message: string | null = null;
  private choice: ChannelChoice = 'auto';
  private lastFingerprint = '';
  private versionValue = 0;

  constructor(options: GroupSessionOptions) {
    this.internet = options.internet;
    this.lan = options.lan ?? null;
    this.nativeStart = options.nativeStart ?? null;
    this.timers = options.timers ?? pageTimers;
    this.onCommand = options.onCommand ?? (() => {});
    this.random32 = options.random32 ?? (() => crypto.getRandomValues(new Uint32Array(1))[0]);
    const locale = options.locale;
    this.locale = typeof locale === 'function' ? locale : () => locale;
    this.prefix = (options.randomUUID ?? (() => crypto.randomUUID()))();
    this.internet.onCommand = (action, id) => this.apply(action, id);
    this.internet.subscribe(() => this.channelsChanged());
    if (this.lan) {
      this.lan.onCommand = (action, id) => this.apply(action, id);
      this.lan.subscribe(() => this.channelsChanged());
    }
    this.lastFingerprint = this.fingerprint();
  }

  // --- what the interface reads -------------------------------------------------------

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  /** Changes whenever anything readable here changed. */
  get version(): number {
    return this.versionValue;
  }

  get generation(): number {
    return this.generationValue;
  }

  private get channelStates(): ChannelState[] {
    return this.lan ? [this.internet.state, this.lan.state] : [this.internet.state];
  }

  get status(): ChannelStatus {
    const states = this.channelStates;
    if (states.some((s) => s.status === 'connected')) return 'connected';
    if (states.some((s) => s.status === 'connecting')) return 'connecting';
    return 'disconnected';
  }

  get code(): string {
    return this.internet.state.status === 'connected' ? this.internet.state.code : (this.lan?.state.code ?? this.internet.state.code);
  }

  get master(): boolean {
    return this.channelStates.some((s) => s.status === 'connected' && s.master);
  }

  get ready(): boolean {
    const target = targetOf(this.lastTransport);
    if (target) return sameReadyTarget(this.preparedTarget, target);
    return this.master || this.channelStates.some((s) => s.status === 'connected' && s.ready);
  }

  get channels(): { local: boolean; server: boolean } {
    return { local: this.lan?.state.status === 'connected', server: this.internet.state.status === 'connected' };
  }

  get localAvailable(): boolean {
    return this.lan !== null;
  }

  get localAddresses(): string[] {
    return this.lan?.addresses ?? [];
  }

  get transport(): TransportState | null {
    return this.lastTransport;
  }

  get shareToken(): string | null {
    return this.internet.shareToken;
  }

  /** The channel chosen for the current session. */
  get channelChoice(): ChannelChoice {
    return this.choice;
  }

  get problem(): string | null {
    if (this.message) return this.message;
    const internet = this.internet.state;
    const lan = this.lan?.state ?? null;
    if (this.choice === 'wifi') return lan?.problem ?? null;
    if (this.choice === 'internet') return internet.problem;
    if (internet.status === 'connected') return null;
    if (lan && lan.status === 'connected' && !lan.master) return null;
    if (internet.problem) return internet.problem;
    return this.status === 'disconnected' ? (lan?.problem ?? null) : null;
  }

  get participants(): GroupParticipant[] {
    const list: GroupParticipant[] = this.internet.state.participants.map((p) => ({ ...p, id: `server:${p.id}`, connection: 'server' }));
    const serverMaster = list.find((p) => p.master);
    for (const p of this.lan?.state.participants ?? []) {
      if (p.master && serverMaster) {
        serverMaster.connection = 'both';
        serverMaster.ready = serverMaster.ready || p.ready;
        continue;
      }
      list.push({ ...p, id: `local:${p.id}`, connection: 'local' });
    }
    const compare = this.compareNames();
    return list.sort((a, b) => (a.master !== b.master ? (a.master ? -1 : 1) : compare(a.name, b.name)));
  }

  private compareNames(): (a: string, b: string) => number {
    const locale = this.locale();
    if (!this.collator || this.collator.locale !== locale) this.collator = { locale, compare: new Intl.Collator(locale).compare };
    return this.collator.compare;
  }

  /** Installs the handler of every applied command (the Perform view's); null removes it. */
  registerGroupPlayback(handler: ((action: GroupAction, commandId: string) => void) | null): void {
    this.onCommand = handler ?? (() => {});
  }

  publishShare(token: string): boolean {
    return this.internet.publishShare(token);
  }

  // --- what the interface does ------------------------------------------------------

  async create(deviceName: string, channel: ChannelChoice): Promise<boolean> {
    this.cancelPendingStart();
    this.reset();
    this.choice = channel;
    const generation = this.generationValue;
    const internet = this.internet.state;
    const lan = this.lan?.state;
    const code =
      internet.status === 'connected' && internet.master
        ? internet.code
        : lan && lan.status === 'connected' && lan.master
          ? lan.code
          : String(this.random32() % 1_000_000).padStart(6, '0');
    const lanMaster = () => this.lan?.state.status === 'connected' && this.lan.state.master;
    if (channel === 'wifi') {
      if (!this.lan) return false;
      return lanMaster() ? true : this.lan.create(code, deviceName);
    }
    let roomCode = code;
    let ok = true;
    if (!(internet.status === 'connected' && internet.master)) {
      const room = await this.internet.create(deviceName);
      if (generation !== this.generationValue) return false;
      ok = room !== null;
      if (room) roomCode = room.code;
    }
    if (channel === 'auto' && this.lan && !lanMaster()) {
      const lanOk = await this.lan.create(roomCode, deviceName);
      if (generation !== this.generationValue) return false;
      ok = ok || lanOk;
    }
    return ok;
  }

  async join(code: string, deviceName: string, address: string | null, channel: ChannelChoice): Promise<boolean> {
    this.cancelPendingStart();
    this.reset();
    this.choice = channel;
    const generation = this.generationValue;
    const digits = code.replace(/\D/g, '').slice(0, 6);
    const typed = (address ?? '').trim() !== '';
    if (channel === 'internet') return this.internet.join(digits, deviceName);
    if (channel === 'wifi' || typed) return this.lan ? this.lan.join(digits, deviceName, address) : false;
    if (await this.internet.join(digits, deviceName)) return true;
    if (generation !== this.generationValue || !this.lan) return false;
    this.internet.leave();
    return this.lan.join(digits, deviceName, address);
  }

  leave(): void {
    this.cancelPendingStart();
    this.reset();
    this.internet.leave();
    this.lan?.leave();
    this.changed();
  }

  setReady(ready: boolean, readyFor: QueueReadyFor | null, generation = this.generationValue): void {
    if (generation !== this.generationValue) return;
    const lastTarget = targetOf(this.lastTransport);
    if (readyFor && !sameReadyTarget(readyFor, lastTarget)) return;
    if (ready && lastTarget && !sameReadyTarget(readyFor, lastTarget)) return;
    if (!ready) this.cancelPendingStart();
    this.preparedTarget = ready && lastTarget ? readyFor : null;
    if (!ready && !readyFor) {
      this.pendingPlay = null;
      this.counter += 1;
      this.message = null;
    }
    this.reportReady(ready, readyFor);
    this.changed();
    this.tryPendingPlay();
  }

  /**
   * This device is preparing its target again (its engine is about to let go
   * of the set it had ready): until it reports ready once more, a play of
   * that target waits for it instead of going out to be refused. Unlike a
   * withdrawn readiness it cancels nothing: a start already on its way and a
   * play waiting for the group both stay.
   */
  unprepare(generation = this.generationValue): void {
    if (generation !== this.generationValue || this.preparedTarget === null) return;
    this.preparedTarget = null;
    this.reportReady(false, null);
    this.changed();
  }

  /** Sends the master's action to the group; false when nothing went out. */
  send(action: GroupAction): boolean {
    if (this.status !== 'connected' || !this.master) return false;
    this.cancelPendingStart();
    this.counter += 1;
    this.pendingPlay = null;
    if (playingWithTarget(action)) {
      const target = readyTargetOf(action);
      if (
        !sameReadyTarget(target, targetOf(this.lastTransport)) ||
        !sameReadyTarget(this.preparedTarget, target) ||
        !allJoinersReady(this.participants, target)
      ) {
        this.pendingPlay = action;
        this.message = GROUP_MESSAGES.preparing;
        this.publish({ ...action, playing: false, executeAt: this.timers.now() });
        this.changed();
        return true;
      }
    }
    this.message = null;
    const sent = this.publish(action);
    this.changed();
    return sent;
  }

  // --- inside -----------------------------------------------------------------------

  private nextId(): string {
    this.counter += 1;
    return `${this.prefix}:${this.counter}`;
  }

  private reset(): void {
    this.generationValue += 1;
    this.counter += 1;
    this.fence = new CommandFence();
    this.seen.clear();
    this.lastTransport = null;
    this.preparedTarget = null;
    this.pendingPlay = null;
    this.message = null;
  }

  private connected(): { internet: boolean; lan: boolean } {
    return { internet: this.internet.state.status === 'connected', lan: this.lan?.state.status === 'connected' };
  }

  private publish(action: GroupAction): boolean {
    const id = this.nextId();
    const on = this.connected();
    if (playingWithTarget(action) && on.internet && on.lan && this.lan) {
      const internetStart = this.internet.startChannel;
      const lanStart = this.lan.startChannel;
      if (!this.internet.state.master || !this.lan.state.master || this.internet.state.code !== this.lan.state.code || !internetStart || !lanStart) {
        this.message = GROUP_MESSAGES.channelsDiffer;
        return false;
      }
      const native = action.queue?.autoAdvance === true;
      if (native && (typeof internetStart.native !== 'string' || typeof lanStart.native !== 'number' || !this.nativeStart)) {
        this.message = GROUP_MESSAGES.nativeBothUnavailable;
        return false;
      }
      const pending: PendingStart = { id, fingerprint: this.fingerprint(), action, native, accepted: null };
      this.pendingStart = pending;
      this.message = GROUP_MESSAGES.startingBoth;
      const run = native
        ? this.nativeStart!.start({ socketId: internetStart.native as string, lanOperation: lanStart.native as number, commandId: id, action })
        : this.twoPhase(pending, [internetStart, lanStart]);
      run.then(
        () => {
          if (this.pendingStart !== pending) return;
          this.pendingStart = null;
          this.message = null;
          if (pending.accepted) this.apply(pending.accepted.action, pending.accepted.id);
          this.changed();
        },
        (error: unknown) => {
          if (this.pendingStart !== pending) return;
          const text = error instanceof Error && error.message ? error.message : typeof error === 'string' && error ? error : GROUP_MESSAGES.startFailed;
          this.cancelPendingStart();
          this.message = text;
          this.changed();
        },
      );
      return true;
    }
    if (!playingWithTarget(action)) this.apply(action, id);
    let sent = false;
    if (on.internet && this.internet.state.master) sent = this.internet.send(action, id) || sent;
    if (on.lan && this.lan?.state.master) sent = this.lan.send(action, id) || sent;
    return sent;
  }

  private async twoPhase(pending: PendingStart, channels: StartChannel[]): Promise<void> {
    const generation = this.generationValue;
    const counter = this.counter;
    const current = () =>
      this.pendingStart === pending && this.generationValue === generation && this.counter === counter && this.fingerprint() === pending.fingerprint;
    try {
      if (!current()) throw new Error(GROUP_MESSAGES.startCancelled);
      await Promise.all(channels.map((c) => c.prepare(pending.action, pending.id)));
      if (!current()) throw new Error(GROUP_MESSAGES.startCancelled);
      const executeAt = this.timers.now() + START_LEAD_MS;
      await Promise.all(channels.map((c) => c.commit(pending.id, executeAt)));
      if (!current()) throw new Error(GROUP_MESSAGES.startCancelled);
    } catch (error) {
      for (const c of channels) {
        try {
          void Promise.resolve(c.cancel(pending.id)).catch(() => {});
        } catch {
          // The channel is gone already.
        }
      }
      throw error;
    }
  }

  private cancelPendingStart(reason?: string): void {
    const pending = this.pendingStart;
    if (!pending) return;
    this.pendingStart = null;
    if (pending.native) this.nativeStart?.cancel(pending.id).catch(() => {});
    for (const start of [this.internet.startChannel, this.lan?.startChannel ?? null]) {
      try {
        void Promise.resolve(start?.cancel(pending.id)).catch(() => {});
      } catch {
        // Errors of a cancel change nothing.
      }
    }
    const stop: TransportState = { ...pending.action, playing: false, executeAt: this.timers.now(), cancelledStart: pending.id };
    const id = this.nextId();
    this.apply(stop, id);
    const on = this.connected();
    if (on.internet && this.internet.state.master) this.internet.send(stop, id);
    if (on.lan && this.lan?.state.master) this.lan.send(stop, id);
    if (reason) this.message = reason;
  }

  /** An incoming command, from any channel or published here. */
  private apply(action: GroupAction, id: string): void {
    const parsed = parseCommandId(id);
    if (parsed && parsed.prefix === this.prefix && parsed.counter < BigInt(this.counter)) return;
    if (!this.fence.admit(id, action)) return;
    const pending = this.pendingStart;
    if (pending && pending.id === id && isObjectAction(action) && action.playing) {
      pending.accepted = { action, id };
      return;
    }
    const target = targetOf(action);
    if (this.seen.has(id)) {
      if (target && sameReadyTarget(target, this.preparedTarget)) this.reportReady(true, target);
      return;
    }
    this.seen.add(id);
    if (!sameTarget(target, targetOf(this.lastTransport))) this.preparedTarget = null;
    if (this.pendingPlay && !sameReadyTarget(readyTargetOf(this.pendingPlay), target)) this.pendingPlay = null;
    this.lastTransport = isObjectAction(action) ? action : null;
    if (action === 'stop') this.message = null;
    this.onCommand(action, id);
    this.changed();
  }

  private reportReady(ready: boolean, readyFor: QueueReadyFor | null): void {
    if (this.internet.state.status === 'connected' && !this.internet.state.master) this.internet.setReady(ready, readyFor);
    if (this.lan && this.lan.state.status === 'connected' && !this.lan.state.master) this.lan.setReady(ready, readyFor);
  }

  private fingerprint(): string {
    const channel = (s: ChannelState) => [
      s.status,
      s.code,
      s.master,
      [...s.participants]
        .sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0))
        .map((p) => [p.id, p.master, p.master ? null : p.ready, p.master ? null : sortedMembers(p.readyFor ?? null)]),
    ];
    return JSON.stringify([channel(this.lan?.state ?? emptyState), channel(this.internet.state)]);
  }

  private channelsChanged(): void {
    const fingerprint = this.fingerprint();
    if (fingerprint !== this.lastFingerprint) {
      this.lastFingerprint = fingerprint;
      if (this.pendingStart && this.pendingStart.fingerprint !== fingerprint) this.cancelPendingStart(GROUP_MESSAGES.rosterChanged);
      this.tryPendingPlay();
    }
    this.changed();
  }

  private tryPendingPlay(): void {
    const play = this.pendingPlay;
    if (!play) return;
    const target = readyTargetOf(play);
    if (!sameReadyTarget(target, targetOf(this.lastTransport)) || !sameReadyTarget(target, this.preparedTarget)) return;
    if (!allJoinersReady(this.participants, target)) return;
    this.pendingPlay = null;
    this.message = null;
    this.publish({ ...play, executeAt: this.timers.now() + START_LEAD_MS });
    this.changed();
  }

  private changed(): void {
    this.versionValue += 1;
    for (const listener of [...this.listeners]) listener();
  }
}

// A value with every object's members in name order: the same readiness
// written by another writer (the interface and the native group answer
// order its members differently) reads the same.
function sortedMembers(value: unknown): unknown {
  if (Array.isArray(value)) return value.map(sortedMembers);
  if (value === null || typeof value !== 'object') return value;
  const object = value as Record<string, unknown>;
  return Object.fromEntries(Object.keys(object).sort().map((key) => [key, sortedMembers(object[key])]));
}

const emptyState: ChannelState = { status: 'disconnected', code: '', master: false, ready: false, participants: [], problem: null };
