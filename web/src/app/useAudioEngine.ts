// The output connection controller: keeps the engine's outputs as the sound
// settings describe them and reports what keeps them from playing. Used once,
// by the application root.
import { useCallback, useEffect, useEffectEvent, useRef, useState } from 'react';
import { type AudioService, audioService } from '../services/audio';
import { type AudioSettings, outputRoutes } from '../settings/audioSettings';

export const STATUS_POLL_MS = 1000;

export type EngineService = Pick<AudioService, 'configureOutputs' | 'status' | 'setVolumes'>;

export interface AudioEngineState {
  /** Why the outputs do not play; empty while they do. */
  error: string;
  /** A configuration run is under way. */
  busy: boolean;
  /** Raised by every successful configuration. */
  revision: number;
  /** Configures the outputs again. */
  reconnect: () => void;
}

function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  return error instanceof Error ? error.message : String(error);
}

interface Control {
  /** The newest configuration request; an older one that has not begun is skipped. */
  requested: number;
  /** Configuration runs, one after another. */
  queue: Promise<void>;
  running: boolean;
  /** Runs begun so far, so a status read across a run's start can be dropped. */
  begun: number;
  failed: boolean;
  polling: boolean;
  reconnectPending: boolean;
}

export function useAudioEngine(
  settings: AudioSettings,
  reconnectKey: string,
  onReconnected: () => void,
  service: EngineService = audioService,
): AudioEngineState {
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const [revision, setRevision] = useState(0);
  const [reconnects, setReconnects] = useState(0);
  const control = useRef<Control>({
    requested: 0,
    queue: Promise.resolve(),
    running: false,
    begun: 0,
    failed: false,
    polling: false,
    reconnectPending: false,
  });
  const reconnected = useEffectEvent(onReconnected);

  const { outputs, metroOutputId, outputMode, metroVolume } = settings;
  // Compared by value: a new but equal list must not reopen the devices.
  const routes = JSON.stringify(outputRoutes(outputs));

  useEffect(() => {
    const c = control.current;
    const ticket = ++c.requested;
    const request = { outputs: JSON.parse(routes), metroOutputId, outputMode, force: true };
    c.queue = c.queue.then(async () => {
      if (ticket !== c.requested) return;
      c.running = true;
      c.begun += 1;
      setBusy(true);
      let failure: string | null = null;
      try {
        await service.configureOutputs(request);
      } catch (e) {
        failure = errorText(e);
      }
      c.running = false;
      c.failed = failure !== null;
      setError(failure ?? '');
      if (failure === null) {
        setRevision((r) => r + 1);
        if (c.reconnectPending) {
          c.reconnectPending = false;
          reconnected();
        }
      }
      // A newer request is waiting to run: stay busy through it.
      if (ticket === c.requested) setBusy(false);
    });
  }, [routes, metroOutputId, outputMode, reconnectKey, reconnects, service]);

  useEffect(() => {
    const c = control.current;
    const timer = setInterval(() => {
      // A failed configuration has said what is wrong; the engine's status
      // would only hide it until the next run.
      if (c.polling || c.running || c.failed) return;
      c.polling = true;
      const begun = c.begun;
      void service
        .status()
        .then((status) => {
          if (c.begun === begun && !c.running) setError(status?.error ?? '');
        })
        .finally(() => {
          c.polling = false;
        });
    }, STATUS_POLL_MS);
    return () => clearInterval(timer);
  }, [service]);

  useEffect(() => {
    void service.setVolumes({ backing: 1, metro: metroVolume });
  }, [metroVolume, service]);

  const reconnect = useCallback(() => {
    control.current.reconnectPending = true;
    setReconnects((n) => n + 1);
  }, []);

  return { error, busy, revision, reconnect };
}
