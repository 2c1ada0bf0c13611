// The controllers at run time: the profile list the program holds, the input
// ports kept open for it, and every incoming message turned into a monitor
// entry (while the settings console is open) or into an action. One service
// for the whole page, so the Pedals pane, the editor and the Perform view see
// the same statuses, monitor and debounce.
import type { MidiPortStatus } from '../services/records/midi';
import {
  type ActionFilter,
  type ControllerActionEvent,
  type ControllerProfile,
  type MidiInputPayload,
  type ParsedMidiInput,
  connectionKey,
  matchControllerAction,
  parseMidiInput,
  profilePorts,
} from './controllers';
import { BROWSER_PORT_ERROR } from './service';

export const INPUT_SYNC_MS = 1000;
export const DEBOUNCE_MS = 60;

export interface MonitorEntry {
  id: number;
  message: ParsedMidiInput;
}

export interface ControllerInputDeps {
  desktop: boolean;
  /** `midi_list_input_ports`; rejects with the program's text. */
  listInputs: () => Promise<string[] | null>;
  /** `midi_sync_input_ports`; rejects with the program's text. */
  syncInputs: (portNames: string[]) => Promise<MidiPortStatus[] | null>;
  /** Subscribes to "midi-input-message"; answers the unsubscribe function. */
  listen: (handler: (payload: MidiInputPayload) => void) => Promise<() => void>;
  /** Where a changed profile list is kept. */
  save: (profiles: readonly ControllerProfile[]) => void;
  /** Monotonic milliseconds. */
  now?: () => number;
  log?: (message: string, error: unknown) => void;
}

export interface ControllerInputSnapshot {
  profiles: readonly ControllerProfile[];
  statuses: readonly MidiPortStatus[];
  monitor: MonitorEntry | null;
  connectionKey: string;
}

const errorText = (error: unknown) => (error instanceof Error ? error.message : String(error));

function sameStatuses(a: readonly MidiPortStatus[], b: readonly MidiPortStatus[]) {
  return a.length === b.length && a.every((s, i) => s.portName === b[i].portName && s.connected === b[i].connected && s.error === b[i].error);
}

export function createControllerInput(deps: ControllerInputDeps, initial: readonly ControllerProfile[] = []) {
  const now = deps.now ?? (() => performance.now());
  const log = deps.log ?? ((m: string, e: unknown) => console.error(m, e));
  let snapshot: ControllerInputSnapshot = { profiles: initial, statuses: [], monitor: null, connectionKey: '' };
  let consoleOpen = false;
  let filter: ActionFilter = { manualCueIds: [] };
  let monitorSeq = 0;
  let actionSeq = 0;
  let lastKey: string | null = null;
  let lastAt = 0;
  let timer: ReturnType<typeof setInterval> | undefined;
  let syncing = false;
  let generation = 0;
  let unlisten: (() => void) | null = null;
  let started = false;
  let listenGen = 0;
  const listeners = new Set<() => void>();
  const actionListeners = new Set<(event: ControllerActionEvent) => void>();
  const monitorListeners = new Set<(entry: MonitorEntry) => void>();

  function publish(patch: Partial<ControllerInputSnapshot>) {
    snapshot = { ...snapshot, ...patch };
    if (patch.statuses) snapshot.connectionKey = connectionKey(snapshot.statuses);
    for (const listener of listeners) listener();
  }

  async function syncInputs(portNames: string[]): Promise<MidiPortStatus[]> {
    if (!deps.desktop) return portNames.map((portName) => ({ portName, connected: false, error: BROWSER_PORT_ERROR }));
    try {
      return (await deps.syncInputs(portNames)) ?? [];
    } catch (error) {
      log('midi_sync_input_ports', error);
      return portNames.map((portName) => ({ portName, connected: false, error: errorText(error) }));
    }
  }

  async function tick(gen: number, ports: string[]) {
    if (syncing) return;
    syncing = true;
    try {
      const statuses = await syncInputs(ports);
      if (gen === generation && !sameStatuses(snapshot.statuses, statuses)) publish({ statuses });
    } finally {
      syncing = false;
    }
  }

  // A new list replaces the repetition of the old one.
  function restartSync() {
    clearInterval(timer);
    timer = undefined;
    if (!started) return;
    const gen = ++generation;
    const ports = profilePorts(snapshot.profiles);
    syncing = false;
    void tick(gen, ports);
    // Nothing to reopen without ports, and a page without the desktop has none to reopen.
    if (ports.length > 0 && deps.desktop) timer = setInterval(() => void tick(gen, ports), INPUT_SYNC_MS);
  }

  function handle(payload: MidiInputPayload) {
    const message = parseMidiInput(payload);
    if (!message) return;
    if (consoleOpen) {
      const entry = { id: ++monitorSeq, message };
      publish({ monitor: entry });
      for (const listener of monitorListeners) listener(entry);
      return;
    }
    const match = matchControllerAction(snapshot.profiles, message, filter);
    if (!match) return;
    const key = `${message.portName}:${match.mapping.id}:${message.value}`;
    const at = now();
    if (key === lastKey && at - lastAt < DEBOUNCE_MS) return;
    lastKey = key;
    lastAt = at;
    const event: ControllerActionEvent = { id: ++actionSeq, action: match.mapping.action, trigger: match.trigger };
    for (const listener of actionListeners) listener(event);
  }

  function setProfiles(profiles: readonly ControllerProfile[]) {
    deps.save(profiles);
    publish({ profiles });
    restartSync();
  }

  return {
    /** Opens the input ports of the profiles and listens to them. */
    start() {
      if (started) return;
      started = true;
      restartSync();
      // A stop (and maybe a new start) before the subscription is made drops it.
      const mine = ++listenGen;
      void deps.listen(handle).then(
        (stop) => {
          if (started && mine === listenGen) unlisten = stop;
          else stop();
        },
        (error: unknown) => log('midi-input-message', error),
      );
    },
    stop() {
      started = false;
      generation++;
      listenGen++;
      clearInterval(timer);
      timer = undefined;
      unlisten?.();
      unlisten = null;
    },
    snapshot: () => snapshot,
    subscribe(listener: () => void) {
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },
    /** Every published action, once. */
    onAction(listener: (event: ControllerActionEvent) => void) {
      actionListeners.add(listener);
      return () => void actionListeners.delete(listener);
    },
    /** Every monitor entry, once (learning examines each). */
    onMonitor(listener: (entry: MonitorEntry) => void) {
      monitorListeners.add(listener);
      return () => void monitorListeners.delete(listener);
    },
    setProfiles,
    /** Changes the list from its latest state; learning and the pane edit through this. */
    updateProfiles(change: (profiles: readonly ControllerProfile[]) => readonly ControllerProfile[]) {
      const next = change(snapshot.profiles);
      if (next !== snapshot.profiles) setProfiles(next);
    },
    /** While the settings console is open, messages feed the monitor and fire nothing. */
    setConsoleOpen(open: boolean) {
      consoleOpen = open;
    },
    setFilter(next: ActionFilter) {
      filter = next;
    },
    /** The system's input ports; empty outside the desktop or when the listing fails. */
    async listInputs(): Promise<string[]> {
      if (!deps.desktop) return [];
      try {
        return (await deps.listInputs()) ?? [];
      } catch (error) {
        log('midi_list_input_ports', error);
        return [];
      }
    },
    handle,
  };
}

export type ControllerInput = ReturnType<typeof createControllerInput>;
