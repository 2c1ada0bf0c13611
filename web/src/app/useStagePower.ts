import { useCallback, useEffect, useRef, useState } from 'react';
import { stagePower, type StagePowerClient } from '../services/stagePower';

export interface StagePower {
  /** The standing problem text, or null. */
  problem: string | null;
  dismiss: () => void;
}

/**
 * Keeps the machine awake while `performing` (the Perform view shows a
 * selected track): calls the native side whenever that changes, listens for
 * its problem reports, and on unmount says the performance is over. A later
 * successful call does not clear a problem; only a null report or
 * dismissal does.
 */
export function useStagePower(performing: boolean, client: StagePowerClient = stagePower): StagePower {
  const [problem, setProblem] = useState<string | null>(null);
  const sent = useRef(false);
  const current = useRef(performing);

  useEffect(() => {
    let active = true;
    let unlisten: (() => void) | null = null;
    void client.listenStagePowerProblems(setProblem).then((stop) => {
      if (active) unlisten = stop;
      else stop();
    });
    return () => {
      active = false;
      unlisten?.();
      sent.current = false;
      client.setStagePower(false).catch((error: unknown) => console.error('stage_power_perform', error));
    };
  }, [client]);

  useEffect(() => {
    current.current = performing;
    if (sent.current === performing) return;
    sent.current = performing;
    client.setStagePower(performing).catch((error: unknown) => {
      // An answer to a request that has since changed is no longer news.
      if (current.current === performing) setProblem(typeof error === 'string' ? error : String(error));
    });
  }, [performing, client]);

  const dismiss = useCallback(() => setProblem(null), []);
  return { problem, dismiss };
}

/**
 * What the Perform view shows as its transport problem: the stage-power
 * notice before a pending MIDI or companion-host message. Dismissing it there
 * clears both.
 */
export function transportProblem(stagePowerNotice: string | null, presetNotice: string | null): string | null {
  return stagePowerNotice ?? presetNotice;
}
