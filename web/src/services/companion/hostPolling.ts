// The main view's watch over the companion host: launched once when it is
// wanted, its status read every second after the previous read ended (never
// two at once). `observeHost` is the one rule for noticing that the host came
// back, so whatever was prepared in the old host is dropped and the screens
// send their state again.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { KestrinResponse } from '../records/kestrin';
import type { CompanionService } from './service';

export const POLL_INTERVAL_MS = 1000;

/** What the watch remembers of the statuses it has seen in this run. */
export interface HostMemory {
  received: boolean;
  ready: boolean;
  /** The last non-empty instance id. */
  instanceId: string;
}

export const FRESH_MEMORY: HostMemory = { received: false, ready: false, instanceId: '' };

/**
 * Whether the host is back with this status, and what to remember of it. The
 * first status of a run never counts: the host was not away, it was just found.
 * A failed read (null) is a host that is not ready.
 */
export function observeHost(memory: HostMemory, status: Pick<KestrinResponse, 'ready' | 'instanceId'> | null): { back: boolean; memory: HostMemory } {
  const ready = status?.ready === true;
  const instanceId = status?.instanceId ?? '';
  const back =
    memory.received && ready && (!memory.ready || (instanceId !== '' && memory.instanceId !== '' && instanceId !== memory.instanceId));
  return {
    back,
    memory: { received: memory.received || status !== null, ready, instanceId: instanceId !== '' ? instanceId : memory.instanceId },
  };
}

export interface CompanionHostOptions {
  /** Desktop application and the host in use. */
  active: boolean;
  service: Pick<CompanionService, 'launch' | 'cachedStatus'>;
  /** Where a failed reconnect is shown (already the musician's text). */
  onReconnectError?: (error: unknown) => void;
}

export interface CompanionHost {
  status: KestrinResponse | null;
  launching: boolean;
  /** Takes a status that came with another command's reply. */
  accept: (status: KestrinResponse) => void;
  /** The Perform view's reconnect: a launch unless one is already running. */
  reconnect: () => Promise<void>;
}

export function useCompanionHost({ active, service, onReconnectError }: CompanionHostOptions): CompanionHost {
  const [status, setStatus] = useState<KestrinResponse | null>(null);
  // The run's own launch counts as launching until it settles or a status comes.
  const [startSettled, setStartSettled] = useState(false);
  const [reconnecting, setReconnecting] = useState(false);
  const launching = (active && !startSettled) || reconnecting;
  const launchingRef = useRef(launching);
  useEffect(() => {
    launchingRef.current = launching;
  });

  useEffect(() => {
    if (!active) return;
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const settle = () => {
      if (!stopped) setStartSettled(true);
    };
    service.launch().then(settle, (error: unknown) => {
      console.error('[Quorrel]', error);
      settle();
    });
    const poll = async () => {
      const next = await service.cachedStatus();
      if (stopped) return;
      setStatus(next);
      if (next) settle();
      timer = setTimeout(() => void poll(), POLL_INTERVAL_MS);
    };
    void poll();
    return () => {
      stopped = true;
      if (timer !== undefined) clearTimeout(timer);
      setStatus(null);
      setStartSettled(false);
    };
  }, [active, service]);

  const accept = useCallback(
    (next: KestrinResponse) => {
      if (active) setStatus(next);
    },
    [active],
  );

  const reconnectError = useRef(onReconnectError);
  useEffect(() => {
    reconnectError.current = onReconnectError;
  });
  const reconnect = useCallback(async () => {
    if (launchingRef.current) return;
    launchingRef.current = true;
    setReconnecting(true);
    try {
      await service.launch();
    } catch (error) {
      reconnectError.current?.(error);
    } finally {
      setReconnecting(false);
    }
  }, [service]);

  return { status: active ? status : null, launching, accept, reconnect };
}
