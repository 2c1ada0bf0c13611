// The contract with the native side: every command the program registers,
// with the arguments it reads and the reply it gives. `invoke` takes its
// types from here, so a misspelt command or a wrong argument fails to compile.
import type { GroupQueuePlan } from '../group/queuePlan';
import type { Channel } from './bridge';
import type {
  AudioRouteInput,
  AudioStemInput,
  AudioStemStateInput,
  EngineClock,
  EngineStatus,
  OutputDeviceInfo,
  PerformancePlanInput,
  ScheduledPresetBlock,
  SetlistSongInput,
} from './records/audio';
import type { FileDigest, LibrarySearch, UploadProgress } from './records/files';
import type { KesBankSlot, KesControl, KestrinLaunchResult, KestrinResponse } from './records/kestrin';
import type { LocalSessionStatus, QueueReadyFor, TransportAction } from './records/localSession';
import type { MidiOutputMessage, MidiPortStatus, ScheduledMidiCue } from './records/midi';
import type { MonitorInfo, OpenDialogOptions, SaveDialogOptions } from './records/shell';

interface Command<Args, Result> {
  args: Args;
  result: Result;
}

type NoArgs = Record<string, never>;

/** One song of the local group catalog: a track at one of its appearances in the setlist. */
interface GroupCatalogItem {
  trackId: string;
  song: SetlistSongInput;
  startSeconds: number;
  occurrence: number;
}

/** The song a guarded companion-host request belongs to; without a track it is not guarded. */
interface ExpectedEntry {
  expectedTrackId?: string | null;
  expectedEntryIndex?: number | null;
}

/** The program's own commands. Arguments marked optional may be left out or sent as null. */
export interface NativeCommands {
  audio_backing_volume: Command<{ volume: number }, null>;
  audio_cancel_setlist: Command<NoArgs, null>;
  audio_cancel_start: Command<{ generation: number }, null>;
  audio_claim_manual_preset: Command<{ trackId: string; entryIndex: number }, boolean>;
  audio_click_only: Command<{ duration: number }, null>;
  audio_clock: Command<NoArgs, EngineClock>;
  /** Answers the sample rate in Hz now in force. */
  audio_init: Command<
    { outputs: AudioRouteInput[]; metroOutputId: string; outputMode?: string | null; force?: boolean | null },
    number
  >;
  audio_list_output_info: Command<{ skipAsio?: boolean | null }, OutputDeviceInfo[]>;
  audio_list_outputs: Command<NoArgs, string[]>;
  /** Answers the length of the loaded audio in seconds. */
  audio_load: Command<{ path: string }, number>;
  audio_load_stems: Command<{ stems: AudioStemInput[] }, number>;
  audio_manual_midi: Command<{ trackId: string; entryIndex: number; portName: string; messages: MidiOutputMessage[] }, boolean>;
  audio_pause: Command<NoArgs, null>;
  audio_peaks: Command<{ buckets: number; stemId?: string | null }, (number | null)[]>;
  audio_performance_plan: Command<{ plan: PerformancePlanInput }, null>;
  audio_play: Command<NoArgs, null>;
  audio_play_at: Command<
    { deadlineMs: number; generation: number; seconds?: number | null; outputLatencyMs?: number | null },
    null
  >;
  audio_prefetch_stems: Command<{ paths: string[] }, null>;
  audio_schedule_midi_timeline: Command<{ cues: ScheduledMidiCue[] }, null>;
  audio_schedule_preset_timeline: Command<{ blocks: ScheduledPresetBlock[]; replayCurrent: boolean }, null>;
  audio_seek: Command<{ seconds: number }, null>;
  audio_set_offset: Command<{ ms: number }, null>;
  /** Answers the rate that applies. */
  audio_set_playback_rate: Command<{ playbackRate: number }, number | null>;
  audio_set_stem: Command<{ id: string; enabled: boolean; volume: number; offsetMs: number; outputId: string }, null>;
  audio_set_stems: Command<{ stems: AudioStemStateInput[] }, null>;
  /** Answers the new setlist generation. */
  audio_setlist: Command<{ songs: SetlistSongInput[] }, number>;
  audio_status: Command<NoArgs, EngineStatus>;
  audio_unload: Command<NoArgs, null>;
  audio_volumes: Command<{ backing?: number | null; metro?: number | null }, null>;
  copy_audio_to_folder: Command<{ sourcePath: string; folder: string }, string>;
  /** `sizeBytes`: the registry's size of the file; a longer body is refused (without it, a generous ceiling). */
  download_audio_to_folder: Command<
    { url: string; authorization: string; folder: string; fileName: string; checksum: string; sizeBytes?: number | null },
    string
  >;
  file_digest: Command<{ path: string }, FileDigest>;
  find_library_audio: Command<{ folder: string; fileNames: string[] }, LibrarySearch>;
  kestrin_activate: Command<{ targetId: string; generation: number } & ExpectedEntry, KestrinResponse>;
  kestrin_activate_bank_slot: Command<{ slot: number; bankId?: string | null } & ExpectedEntry, KestrinResponse>;
  kestrin_control: Command<{ targetId: string; ccs: KesControl[] } & ExpectedEntry, KestrinResponse>;
  kestrin_launch: Command<{ preferredPath?: string | null }, KestrinLaunchResult>;
  kestrin_load_bank: Command<{ bankId: string; slots: KesBankSlot[] } & ExpectedEntry, KestrinResponse>;
  kestrin_open: Command<{ preferredPath?: string | null }, KestrinLaunchResult>;
  kestrin_prepare: Command<{ targetId: string; program: number; ccs: KesControl[] } & ExpectedEntry, KestrinResponse>;
  kestrin_status: Command<NoArgs, KestrinResponse>;
  local_session_cancel_start: Command<{ operation: number; commandId: string }, null>;
  local_session_clock: Command<NoArgs, { nowMs: number | null }>;
  local_session_commit_start: Command<{ operation: number; commandId: string; executeAt: number }, null>;
  /** Ends any session and opens this device's room. */
  local_session_host: Command<{ code: string; name: string }, LocalSessionStatus>;
  /** Ends any session and joins the room found by the code or at the typed address. */
  local_session_join: Command<{ code: string; name: string; address?: string | null }, LocalSessionStatus>;
  local_session_leave: Command<NoArgs, null>;
  local_session_prepare_start: Command<{ operation: number; action: TransportAction; commandId: string }, null>;
  local_session_ready: Command<{ ready: boolean; readyFor?: QueueReadyFor | null }, null>;
  local_session_send: Command<{ action: TransportAction; commandId: string }, null>;
  metro_enabled: Command<{ on: boolean }, null>;
  metro_set: Command<{ bpm: number; beats: number; phaseSeconds: number }, null>;
  metro_sound: Command<{ sound: number }, null>;
  midi_control_change: Command<{ portName: string; channel: number; cc: number; value: number }, null>;
  midi_list_input_ports: Command<NoArgs, string[]>;
  midi_list_ports: Command<NoArgs, string[]>;
  midi_program_change: Command<{ portName: string; channel: number; program: number }, null>;
  /** Each element of `ccs` is a [controller, value] pair. */
  midi_send_block: Command<{ portName: string; channel: number; program?: number | null; ccs: [number, number][] }, null>;
  midi_send_messages: Command<{ portName: string; messages: MidiOutputMessage[] }, null>;
  midi_send_sysex: Command<{ portName: string; data: number[] }, null>;
  midi_sync_input_ports: Command<{ portNames: string[] }, MidiPortStatus[]>;
  midi_sync_ports: Command<{ portNames: string[]; reopen?: boolean | null }, MidiPortStatus[]>;
  /** Registers the set-list just handed to the engine for a room; `generation` is the one "audio_setlist" answered. */
  native_group_bind: Command<
    { code: string; queue: GroupQueuePlan; songs: SetlistSongInput[]; generation: number; catalog?: GroupCatalogItem[] | null },
    null
  >;
  native_group_start: Command<{ socketId: string; lanOperation: number; commandId: string; action: TransportAction }, null>;
  native_group_start_cancel: Command<{ commandId: string }, null>;
  native_group_unbind: Command<NoArgs, null>;
  native_live_socket_close: Command<{ id: string }, null>;
  native_live_socket_open: Command<{ id: string; url: string }, null>;
  native_live_socket_send: Command<{ id: string; data: string }, null>;
  open_external_url: Command<{ url: string }, null>;
  path_exists: Command<{ path: string }, boolean>;
  read_text: Command<{ path: string }, string>;
  save_text: Command<{ path: string; contents: string }, null>;
  stage_power_perform: Command<{ active: boolean }, null>;
  upload_file: Command<
    { path: string; url: string; headers: Record<string, string>; onProgress: Channel<UploadProgress> },
    null
  >;
}

/** The shell's own commands that the interface uses. */
export interface FrameworkCommands {
  /** The chosen path, the chosen paths when several may be chosen, or null when cancelled. */
  'plugin:dialog|open': Command<{ options: OpenDialogOptions }, string | string[] | null>;
  /** The chosen path, or null when cancelled. */
  'plugin:dialog|save': Command<{ options: SaveDialogOptions }, string | null>;
  'plugin:window|destroy': Command<{ label: string }, null>;
  'plugin:window|is_maximized': Command<{ label: string }, boolean>;
  /** Sizes and positions in physical pixels; null when the window is on no monitor. */
  'plugin:window|current_monitor': Command<{ label: string }, MonitorInfo | null>;
  /** Logical pixels. */
  'plugin:window|set_size': Command<{ label: string; value: { width: number; height: number } }, null>;
  'plugin:webview|set_webview_zoom': Command<{ label: string; value: number }, null>;
}

type Commands = NativeCommands & FrameworkCommands;

export type CommandName = keyof Commands;
export type CommandArgs<N extends CommandName> = Commands[N]['args'];
export type CommandResult<N extends CommandName> = Commands[N]['result'];

/**
 * Where the program runs a command: at once on its main thread, as a task,
 * on its pool for blocking work, or on its pool for network transfers.
 */
export type CommandMode = 'now' | 'task' | 'blocking' | 'transfer';

interface CommandEntry {
  mode: CommandMode;
  /** The arguments the program reads, in the order it reads them. */
  args: readonly string[];
}

// A native test compares this table with the program's command table; it
// reads it line by line, so each command stays on one line, sorted by name.
export const COMMANDS = {
  audio_backing_volume: { mode: 'now', args: ['volume'] },
  audio_cancel_setlist: { mode: 'now', args: [] },
  audio_cancel_start: { mode: 'now', args: ['generation'] },
  audio_claim_manual_preset: { mode: 'now', args: ['trackId', 'entryIndex'] },
  audio_click_only: { mode: 'now', args: ['duration'] },
  audio_clock: { mode: 'now', args: [] },
  audio_init: { mode: 'blocking', args: ['outputs', 'metroOutputId', 'outputMode', 'force'] },
  audio_list_output_info: { mode: 'task', args: ['skipAsio'] },
  audio_list_outputs: { mode: 'task', args: [] },
  audio_load: { mode: 'task', args: ['path'] },
  audio_load_stems: { mode: 'task', args: ['stems'] },
  audio_manual_midi: { mode: 'now', args: ['trackId', 'entryIndex', 'portName', 'messages'] },
  audio_pause: { mode: 'now', args: [] },
  audio_peaks: { mode: 'now', args: ['buckets', 'stemId'] },
  audio_performance_plan: { mode: 'now', args: ['plan'] },
  audio_play: { mode: 'now', args: [] },
  audio_play_at: { mode: 'now', args: ['deadlineMs', 'generation', 'seconds', 'outputLatencyMs'] },
  audio_prefetch_stems: { mode: 'blocking', args: ['paths'] },
  audio_schedule_midi_timeline: { mode: 'now', args: ['cues'] },
  audio_schedule_preset_timeline: { mode: 'now', args: ['blocks', 'replayCurrent'] },
  audio_seek: { mode: 'now', args: ['seconds'] },
  audio_set_offset: { mode: 'now', args: ['ms'] },
  audio_set_playback_rate: { mode: 'now', args: ['playbackRate'] },
  audio_set_stem: { mode: 'now', args: ['id', 'enabled', 'volume', 'offsetMs', 'outputId'] },
  audio_set_stems: { mode: 'now', args: ['stems'] },
  audio_setlist: { mode: 'now', args: ['songs'] },
  audio_status: { mode: 'now', args: [] },
  audio_unload: { mode: 'now', args: [] },
  audio_volumes: { mode: 'now', args: ['backing', 'metro'] },
  copy_audio_to_folder: { mode: 'blocking', args: ['sourcePath', 'folder'] },
  download_audio_to_folder: { mode: 'transfer', args: ['url', 'authorization', 'folder', 'fileName', 'checksum', 'sizeBytes'] },
  file_digest: { mode: 'blocking', args: ['path'] },
  find_library_audio: { mode: 'blocking', args: ['folder', 'fileNames'] },
  kestrin_activate: { mode: 'task', args: ['targetId', 'generation', 'expectedTrackId', 'expectedEntryIndex'] },
  kestrin_activate_bank_slot: { mode: 'task', args: ['slot', 'bankId', 'expectedTrackId', 'expectedEntryIndex'] },
  kestrin_control: { mode: 'task', args: ['targetId', 'ccs', 'expectedTrackId', 'expectedEntryIndex'] },
  kestrin_launch: { mode: 'task', args: ['preferredPath'] },
  kestrin_load_bank: { mode: 'task', args: ['bankId', 'slots', 'expectedTrackId', 'expectedEntryIndex'] },
  kestrin_open: { mode: 'task', args: ['preferredPath'] },
  kestrin_prepare: { mode: 'task', args: ['targetId', 'program', 'ccs', 'expectedTrackId', 'expectedEntryIndex'] },
  kestrin_status: { mode: 'task', args: [] },
  local_session_cancel_start: { mode: 'now', args: ['operation', 'commandId'] },
  local_session_clock: { mode: 'now', args: [] },
  local_session_commit_start: { mode: 'now', args: ['operation', 'commandId', 'executeAt'] },
  local_session_host: { mode: 'task', args: ['code', 'name'] },
  local_session_join: { mode: 'task', args: ['code', 'name', 'address'] },
  local_session_leave: { mode: 'task', args: [] },
  local_session_prepare_start: { mode: 'now', args: ['operation', 'action', 'commandId'] },
  local_session_ready: { mode: 'now', args: ['ready', 'readyFor'] },
  local_session_send: { mode: 'now', args: ['action', 'commandId'] },
  metro_enabled: { mode: 'now', args: ['on'] },
  metro_set: { mode: 'now', args: ['bpm', 'beats', 'phaseSeconds'] },
  metro_sound: { mode: 'now', args: ['sound'] },
  midi_control_change: { mode: 'now', args: ['portName', 'channel', 'cc', 'value'] },
  midi_list_input_ports: { mode: 'task', args: [] },
  midi_list_ports: { mode: 'task', args: [] },
  midi_program_change: { mode: 'now', args: ['portName', 'channel', 'program'] },
  midi_send_block: { mode: 'now', args: ['portName', 'channel', 'program', 'ccs'] },
  midi_send_messages: { mode: 'now', args: ['portName', 'messages'] },
  midi_send_sysex: { mode: 'now', args: ['portName', 'data'] },
  midi_sync_input_ports: { mode: 'task', args: ['portNames'] },
  midi_sync_ports: { mode: 'task', args: ['portNames', 'reopen'] },
  native_group_bind: { mode: 'blocking', args: ['code', 'queue', 'songs', 'generation', 'catalog'] },
  native_group_start: { mode: 'task', args: ['socketId', 'lanOperation', 'commandId', 'action'] },
  native_group_start_cancel: { mode: 'now', args: ['commandId'] },
  native_group_unbind: { mode: 'blocking', args: [] },
  native_live_socket_close: { mode: 'now', args: ['id'] },
  native_live_socket_open: { mode: 'now', args: ['id', 'url'] },
  native_live_socket_send: { mode: 'now', args: ['id', 'data'] },
  open_external_url: { mode: 'now', args: ['url'] },
  path_exists: { mode: 'now', args: ['path'] },
  read_text: { mode: 'task', args: ['path'] },
  save_text: { mode: 'task', args: ['path', 'contents'] },
  stage_power_perform: { mode: 'now', args: ['active'] },
  upload_file: { mode: 'transfer', args: ['path', 'url', 'headers', 'onProgress'] },
} as const satisfies Record<keyof NativeCommands, CommandEntry>;
