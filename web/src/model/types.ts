// The repertoire document, schema version 3. Records keep unknown keys they
// were given (an older or newer writer may know more), hence the index types.

export type Sig = [number, number];
export type PresetControlMode = 'automatic' | 'midi-script' | 'pedalboard';

export interface TrackMetadata {
  summary?: string;
  notes?: string;
}

export interface Block {
  id: string;
  name: string;
  bars: number;
  bpm: number;
  sig: Sig;
  presetId: string | null;
  presetLeadSec?: number;
  overrides: Record<string, boolean>;
  mutedStemIds?: string[];
  lyrics?: string;
  startSec?: number;
  [extra: string]: unknown;
}

export interface AudioStem {
  id: string;
  name: string;
  fileName: string;
  path?: string;
  enabled: boolean;
  solo?: boolean;
  volume: number;
  offsetMs?: number;
  outputId?: string;
  [extra: string]: unknown;
}

export interface MidiCueMessage {
  kind: 'pc' | 'cc';
  program?: number;
  controller?: number;
  value?: number;
  channel?: number;
}

export type CueTrigger = 'load' | 'play' | 'timeline' | 'block' | 'manual';

export interface MidiCue {
  id: string;
  name: string;
  destinationId: string;
  trigger: CueTrigger;
  atSec?: number;
  blockId?: string;
  behavior?: 'state' | 'pulse';
  pedalId?: string;
  manualBehavior?: 'press' | 'hold' | 'toggle';
  messages: MidiCueMessage[];
  releaseMessages?: MidiCueMessage[];
}

export interface Track {
  id: string;
  title: string;
  artist?: string;
  hasBacking: boolean;
  audioStems?: AudioStem[];
  audioName?: string;
  audioPath?: string;
  audioDurSec?: number;
  midiCues?: MidiCue[];
  blocks: Block[];
  defaultBpm?: number;
  defaultSig?: Sig;
  backingVolume?: number;
  playbackRate?: number;
  offsetMs?: number;
  breakAfterSec?: number;
  presetControlMode?: PresetControlMode;
  pedalboardStartBankId?: string;
  loop?: boolean;
  precount?: boolean;
  precountClicks?: number;
  metadata?: TrackMetadata;
  [extra: string]: unknown;
}

export interface TrackOverride {
  disabledStemIds?: string[];
  enabledStemIds?: string[];
  presetControlMode?: PresetControlMode;
  pedalboardStartBankId?: string;
  blockPresetIds?: Record<string, string | null>;
}

export interface SetlistMode {
  id: string;
  name: string;
  trackOverrides: Record<string, TrackOverride>;
  [extra: string]: unknown;
}

export interface Setlist {
  id: string;
  name: string;
  trackIds: string[];
  venue?: string;
  date?: string;
  modes?: SetlistMode[];
  defaultModeId?: string;
  [extra: string]: unknown;
}

export const DEVICE_PROFILES = [
  'generic',
  'mvave-mk300',
  'quad-cortex',
  'line6-helix',
  'kemper-profiler',
  'fractal-axe-fx',
  'boss-gt1000',
] as const;
export type DeviceProfile = (typeof DEVICE_PROFILES)[number];

export interface PresetDestination {
  id: string;
  kind: 'midi' | 'quorrel';
  name: string;
  description?: string;
  enabled: boolean;
  qlinkTargetId?: string;
  portName?: string;
  channel?: number;
  pcDisplayBase?: 0 | 1;
  muteProgram?: number;
  deviceProfile?: DeviceProfile;
  sceneController?: number;
  qlinkBridgeTargetId?: string;
}

export interface Group {
  id: string;
  name: string;
  targetId: string;
  parentId?: string;
}

export interface Preset {
  id: string;
  name: string;
  program: number;
  group: string;
  note?: string;
  [extra: string]: unknown;
}

export interface Modification {
  id: string;
  name: string;
  cc: number;
  group: string;
  [extra: string]: unknown;
}

export interface PedalboardBank {
  id: string;
  name: string;
  presetIds: (string | null)[];
}

export interface RepertoireDocument {
  schemaVersion: number;
  tracks: Record<string, Track>;
  setlists: Setlist[];
  presets: Preset[];
  presetGroups: Group[];
  presetDestinations: PresetDestination[];
  effectGroups: Group[];
  effects: Modification[];
  pedalboardBanks?: PedalboardBank[];
  pedalboardMode?: 'classic' | 'banks';
  pad?: string[];
  padMods?: string[];
  [extra: string]: unknown;
}

/** The document of a first start: nothing in it yet. */
export function emptyRepertoire(): RepertoireDocument {
  return {
    schemaVersion: 3,
    tracks: {},
    setlists: [],
    presets: [],
    presetGroups: [],
    presetDestinations: [],
    effectGroups: [],
    effects: [],
    pad: [],
    padMods: [],
  };
}
