// What the workspace keeps doing while it is open: the MIDI outputs of the
// destinations open, companion-host targets linked to MIDI devices, and a
// token that tells the Perform view the companion host is back.
import { useEffect, useEffectEvent, useRef, useState } from 'react';
import type { PresetDestination } from '../model/types';
import { destinationPorts } from '../midi/service';
import type { MidiService } from '../services/midi';
import { FRESH_MEMORY, type HostMemory, observeHost } from '../services/companion/hostPolling';
import type { KestrinResponse, KestrinTarget } from '../services/records/kestrin';
import type { MidiPortStatus } from '../services/records/midi';

/** The output ports of the enabled MIDI destinations, each once. */
export const midiOutputPorts = destinationPorts;

/**
 * Every MIDI destination, enabled or not, that has a port and no bridge
 * field yet (an empty one is the musician's "direct MIDI") gets the companion target whose MIDI port is that port, when exactly one
 * target reports it. Null when nothing changes.
 */
export function linkBridgeTargets(destinations: readonly PresetDestination[], targets: readonly Pick<KestrinTarget, 'id' | 'midiPort'>[]): PresetDestination[] | null {
  let changed = false;
  const linked = destinations.map((d) => {
    if (d.kind !== 'midi' || !d.portName || d.qlinkBridgeTargetId !== undefined) return d;
    const matches = targets.filter((target) => target.midiPort === d.portName);
    if (matches.length !== 1) return d;
    changed = true;
    return { ...d, qlinkBridgeTargetId: matches[0].id };
  });
  return changed ? linked : null;
}

/**
 * Keeps the ports open whenever the destinations' ports change (and once at
 * start); answers the latest statuses of any destination sync, Refresh and
 * reconnects included. A failed sync is also reported as a problem.
 */
export function useMidiOutputSync(destinations: readonly PresetDestination[], midi: MidiService, onProblem: (error: unknown) => void): MidiPortStatus[] {
  const [statuses, setStatuses] = useState<readonly MidiPortStatus[]>(midi.statuses());
  const report = useEffectEvent(onProblem);
  const latest = useRef(destinations);
  useEffect(() => {
    latest.current = destinations;
  });
  useEffect(
    () =>
      midi.subscribe((next, error) => {
        setStatuses(next);
        if (error != null) report(error);
      }),
    [midi],
  );
  const key = JSON.stringify(midiOutputPorts(destinations));
  useEffect(() => {
    void midi.syncDestinationPorts(latest.current);
  }, [key, midi]);
  return statuses as MidiPortStatus[];
}

/** Links MIDI destinations to companion targets each time the host reports its targets. */
export function useBridgeLinking(targets: readonly KestrinTarget[] | undefined, link: (targets: readonly KestrinTarget[]) => void): void {
  const apply = useEffectEvent(link);
  // Every report counts, also an unchanged one: a destination may have been added since.
  useEffect(() => {
    if (targets && targets.length > 0) apply(targets);
  }, [targets]);
}

/**
 * Raised whenever the companion host comes back (ready again, or another
 * instance while ready; never its first status); the engine's output revision
 * is added so a reopened output also re-arms the Perform view's automation.
 */
export function useQuorrelRecoveryToken(
  status: Partial<Pick<KestrinResponse, 'ready' | 'instanceId'>> | null | undefined,
  outputRevision: number,
  onBack: () => void = () => {},
  /** Off: the host is not in use, and a new run starts with nothing remembered. */
  watching = true,
): number {
  const present = status != null;
  const ready = status?.ready ?? false;
  const instanceId = status?.instanceId ?? '';
  const observe = (memory: HostMemory) => (watching ? observeHost(memory, present ? { ready, instanceId } : null) : { back: false, memory: FRESH_MEMORY });
  // Worked out while rendering, not in an effect: the render that first shows
  // the host back already carries the risen token, so a screen that reloads
  // on either change reloads once instead of sending the host a second load.
  const [seen, setSeen] = useState(() => ({ watching, present, ready, instanceId, memory: observe(FRESH_MEMORY).memory, recoveries: 0 }));
  let current = seen;
  if (seen.watching !== watching || seen.present !== present || seen.ready !== ready || seen.instanceId !== instanceId) {
    const observed = observe(seen.memory);
    current = { watching, present, ready, instanceId, memory: observed.memory, recoveries: seen.recoveries + (observed.back ? 1 : 0) };
    setSeen(current);
  }
  const back = useEffectEvent(onBack);
  const told = useRef(current.recoveries);
  useEffect(() => {
    if (current.recoveries === told.current) return;
    told.current = current.recoveries;
    back();
  }, [current.recoveries]);
  return current.recoveries + outputRevision;
}
