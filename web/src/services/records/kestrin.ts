// Records of the companion-host commands. Replies are written back whole,
// so every member of a reply is present.

export interface KesControl {
  cc: number;
  value: number;
}

/** One slot of a bank to load; `ccs` defaults to none. */
export interface KesBankSlot {
  slot: number;
  targetId: string;
  program: number;
  ccs?: KesControl[];
}

export interface KestrinTarget {
  id: string;
  name: string;
  midiPort: string;
  ready: boolean;
  pluginsReady: boolean;
  active: boolean;
  activeSlot: string;
}

export interface KestrinBankSlot {
  slot: number;
  ready: boolean;
  targetId: string;
  program: number;
  rack: number;
  physicalSlot: string;
}

export interface KestrinResponse {
  ok: boolean;
  protocolVersion: number;
  hostVersion: string;
  settingsSaveError: string;
  fullStatePending: boolean;
  parameterRecoveryRejected: boolean;
  capabilities: string[];
  crossfadeMs: number;
  bankCrossfadeMs: number;
  maximumTailSeconds: number;
  instanceId: string;
  ready: boolean;
  pluginsReady: boolean;
  audioReady: boolean;
  sampleRate: number;
  blockSize: number;
  audioBridgeActive: boolean;
  audioBridgePlaying: boolean;
  audioBridgeFill: number;
  audioBridgeUnderruns: number;
  prepared: boolean;
  pending: boolean;
  requestId: string;
  activated: boolean;
  generation: number;
  bankReady: boolean;
  bankId: string;
  bankLease: string;
  bankRevision: number;
  stagedBankReady: boolean;
  stagedBankId: string;
  stagedBankLease: string;
  stagedBankRevision: number;
  retryable: boolean;
  /** -1 when no slot is active. */
  activeBankSlot: number;
  bankSlots: KestrinBankSlot[];
  activeSlot: string;
  inactiveSlot: string;
  programA: number;
  programB: number;
  targetId: string;
  targets: KestrinTarget[];
  error: string;
}

/** Either the host was already running, or the program opened it from `path`. */
export interface KestrinLaunchResult {
  launched: boolean;
  alreadyRunning: boolean;
  path: string;
}

/** The pedalboard bank a preset block asks the companion host to stage. */
export interface ScheduledPedalboardBank {
  id: string;
  slots: KesBankSlot[];
  initialSlot?: number | null;
}
