// Records of the LAN session commands.
import type { QueueReadyFor, TransportState } from '../../group/queuePlan';

export type { QueueReadyFor };

/** What a LAN session asks its room to do: a bare verb or a whole transport state. */
export type TransportAction = 'play' | 'stop' | TransportState;

/** The reply of hosting or joining a room; every key is always present. */
export interface LocalSessionStatus {
  operation: number;
  connected: boolean;
  code: string;
  master: boolean;
  problem: string | null;
  /** "IPv4:port" of the master's room; empty on joiners. */
  addresses: string[];
  /** Milliseconds; null when not known. */
  clockOffset: number | null;
  nativeTime: boolean;
  transport: TransportState | null;
}
