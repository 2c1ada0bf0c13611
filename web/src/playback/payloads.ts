// What the engine is handed to play a song or a whole setlist: the
// repertoire, seen through the current setlist mode, turned into the engine's
// playback records. Pure functions of their arguments; only the views decide
// when to build and send.
import { isStemPlayingInBlock } from '../audio/stemRules';
import { RU_ONLY } from '../i18n/russianTexts';
import { normalizeMidiCues } from '../model/midiCues';
import { isFiniteNumber } from '../model/guards';
import { blockTimeline } from '../model/timeline';
import type { Block, PedalboardBank, RepertoireDocument, Track } from '../model/types';
import {
  type CompanionTarget,
  type MidiRoute,
  type PresetRoute,
  buildBlockPresetRequest,
  destinationRoute,
  findReadyQuorrelTarget,
  isBridgedDestination,
  presetDestination,
  routeKey,
  routeThroughCompanion,
} from '../presets/library';
import type { AudioStemInput, PerformancePlanInput, ScheduledPresetBlock, SetlistSongInput } from '../services/records/audio';
import type { KesBankSlot } from '../services/records/kestrin';
import type { MidiOutputMessage, ScheduledMidiBatch } from '../services/records/midi';
import { MVAVE_PROFILE, blockCuesToTimeline, buildMidiTimelineCues, programChangeMessage } from './midiMessages';

export type OutputResolver = (outputId: string | undefined) => string;

export const defaultOutputResolver: OutputResolver = (outputId) => outputId ?? 'output-1';

/** The engine refuses a whole setlist over one song offset beyond this, so none is sent. */
export const MAX_SONG_OFFSET_MS = 5000;

export function songOffsetMs(track: Pick<Track, 'offsetMs'>): number {
  const ms = isFiniteNumber(track.offsetMs) ? track.offsetMs : 0;
  return Math.min(MAX_SONG_OFFSET_MS, Math.max(-MAX_SONG_OFFSET_MS, ms));
}

/** The song's blocks, grids and per-block stem states. */
export function buildPerformancePlan(track: Track, stemOverrides: Record<string, boolean> = {}, resolveOutput: OutputResolver = defaultOutputResolver): PerformancePlanInput {
  const { starts, total } = blockTimeline(track);
  const stems = track.audioStems ?? [];
  const plan: PerformancePlanInput = {
    trackId: track.id,
    durationSeconds: total,
    blocks: track.blocks.map((block, i) => ({
      seconds: starts[i],
      // The block tempo counts quarter notes; the click counts the meter's own note.
      grid: { bpm: (block.bpm * block.sig[1]) / 4, beats: block.sig[0], phaseSeconds: starts[i] },
      stems: stems.map((stem) => ({
        id: stem.id,
        enabled: isStemPlayingInBlock(stem, block, stems) && stemOverrides[stem.id] !== false,
        volume: stem.volume ?? 1,
        offsetMs: stem.offsetMs ?? 0,
        outputId: resolveOutput(stem.outputId),
      })),
    })),
  };
  if (track.loop) plan.loopStartSeconds = starts[0] ?? 0;
  return plan;
}

export interface MuteEntry {
  key: string;
  program: number;
  batch: ScheduledMidiBatch;
}

/** The silent presets of every other MIDI destination, one per route key. */
export function buildMuteBatches(doc: RepertoireDocument, route: PresetRoute | null | undefined, muteInactive: boolean, targets: readonly CompanionTarget[]): MuteEntry[] {
  if (!muteInactive || !route) return [];
  const own = routeKey(route);
  const byKey = new Map<string, MuteEntry>();
  for (const destination of doc.presetDestinations) {
    if (destination.kind !== 'midi' || !destination.enabled || isBridgedDestination(destination, targets)) continue;
    const max = destination.deviceProfile === MVAVE_PROFILE ? 160 : 128;
    const program = destination.muteProgram;
    if (!Number.isInteger(program) || program === undefined || program < 1 || program > max) continue;
    const destRoute = destinationRoute(destination);
    if (destRoute?.kind !== 'midi') continue;
    const key = routeKey(destRoute);
    if (key === own) continue;
    const message = programChangeMessage(destRoute, program);
    if (!message) continue;
    byKey.set(key, { key, program, batch: { portName: destRoute.portName, messages: [message] } });
  }
  return [...byKey.values()];
}

function midiMessages(route: MidiRoute, program: number | null, ccs: readonly [number, number][], lastProgram: Map<string, number>) {
  const key = routeKey(route);
  const messages: MidiOutputMessage[] = [];
  const restoreMessages: MidiOutputMessage[] = [];
  if (program !== null) {
    const change = programChangeMessage(route, program);
    if (change) {
      restoreMessages.push(change);
      if (lastProgram.get(key) !== program) messages.push(change);
    }
    lastProgram.set(key, program);
  }
  for (const [controller, value] of ccs) {
    const cc: MidiOutputMessage = { kind: 'cc', channel: route.channel, controller, value };
    messages.push(cc);
    restoreMessages.push(cc);
  }
  return { messages, restoreMessages };
}

/** The song's preset automation: one step per block, each prepared ahead by its lead. */
export function buildPresetTimelineBlocks(doc: RepertoireDocument, track: Track, targets: readonly CompanionTarget[], muteInactive: boolean): ScheduledPresetBlock[] {
  const { starts } = blockTimeline(track);
  const rate = Math.max(0.01, track.playbackRate ?? 1);
  // Within one build only: every build starts by sending each route's program.
  const lastProgram = new Map<string, number>();
  return track.blocks.map((block, i) => {
    const command = routeThroughCompanion(buildBlockPresetRequest(doc, track.id, block), targets);
    const lead = Math.min(10, Math.max(0, block.presetLeadSec ?? 0)) * rate;
    const atSec = starts[i];
    const timing = { atSec, prepareAtSec: Math.max(i === 0 ? 0 : starts[i - 1], atSec - lead), repeatPrepareLeadSec: lead };
    const route = command.route;
    if (!route) return { ...timing, route: { kind: 'none' }, mute: [] };
    const mute = buildMuteBatches(doc, command.silenceRoute ?? route, muteInactive, targets);
    if (route.kind === 'midi') {
      const { messages, restoreMessages } = midiMessages(route, command.program, command.ccs, lastProgram);
      for (const entry of mute) lastProgram.set(entry.key, entry.program);
      return { ...timing, route: { kind: 'midi', portName: route.portName, messages, restoreMessages }, mute: mute.map((e) => e.batch) };
    }
    for (const entry of mute) lastProgram.set(entry.key, entry.program);
    return {
      ...timing,
      route: { kind: 'quorrel', targetId: route.targetId, program: command.program, ccs: command.ccs.map(([cc, value]) => ({ cc, value })) },
      mute: mute.map((e) => e.batch),
    };
  });
}

export interface LoadableBankSlot {
  slot: number;
  presetId: string;
  targetId: string;
  program: number;
  ccs: [number, number][];
}

export interface LoadableBank {
  id: string;
  key: string;
  slots: LoadableBankSlot[];
  unsupportedSlots: number[];
  fallbackSlots: number[];
  unavailableSlots: number[];
}

/** Which of a bank's four slots the companion host can hold, and what becomes of the others. */
export function resolveLoadableBank(doc: RepertoireDocument, bank: PedalboardBank | null | undefined, targets: readonly CompanionTarget[]): LoadableBank | null {
  if (!bank) return null;
  const slots: LoadableBankSlot[] = [];
  const unsupportedSlots: number[] = [];
  const fallbackSlots: number[] = [];
  const unavailableSlots: number[] = [];
  bank.presetIds.slice(0, 4).forEach((presetId, slot) => {
    if (!presetId) return;
    const preset = doc.presets.find((p) => p.id === presetId);
    if (!preset) {
      unsupportedSlots.push(slot);
      unavailableSlots.push(slot);
      return;
    }
    const destination = presetDestination(doc, preset);
    const route = destinationRoute(destination);
    let target: CompanionTarget | undefined;
    if (route?.kind === 'quorrel') target = findReadyQuorrelTarget(targets, { targetId: route.targetId });
    else if (route?.kind === 'midi' && destination && isBridgedDestination(destination, targets))
      target = findReadyQuorrelTarget(targets, { targetId: route.qlinkBridgeTargetId, portName: route.portName });
    if (!target) {
      unsupportedSlots.push(slot);
      if (route?.kind === 'midi') fallbackSlots.push(slot);
      else unavailableSlots.push(slot);
      return;
    }
    slots.push({ slot, presetId, targetId: target.id, program: preset.program, ccs: [] });
  });
  const listed = slots.map((s) => `${s.slot}:${s.presetId}:${s.targetId}:${s.program}`).join('|');
  const key = `${bank.id}:${listed}:unsupported=${unsupportedSlots.join(',')}:unavailable=${unavailableSlots.join(',')}`;
  return { id: bank.id, key, slots, unsupportedSlots, fallbackSlots, unavailableSlots };
}

export interface CurrentPedalboard {
  presetId: string | null;
  bankIndex: number;
  overrides?: Record<string, boolean>;
}

export interface SetlistSongOptions {
  preloadPedalboardBanks?: boolean;
  /** The manual board's state, for the first song only. */
  currentPedalboard?: CurrentPedalboard;
}

export interface SetlistSongContext {
  /** The stem lists of a track; throws when they cannot be built. */
  stemSets: (track: Track) => AudioStemInput[][];
  resolveOutput?: OutputResolver;
  targets: readonly CompanionTarget[];
  muteInactive: boolean;
  options?: SetlistSongOptions;
}

export const PEDALBOARD_START_UNAVAILABLE = RU_ONLY.pedalboardStartUnavailable;

function pedalboardPresets(doc: RepertoireDocument, track: Track, first: boolean, context: SetlistSongContext): ScheduledPresetBlock[] {
  const options = context.options ?? {};
  const current = first ? options.currentPedalboard : undefined;
  const initialPreset = current ? current.presetId : (track.blocks[0]?.presetId ?? null);
  const banks = doc.pedalboardBanks ?? [];
  const bankIndex = current ? current.bankIndex : Math.max(0, banks.findIndex((b) => b.id === track.pedalboardStartBankId));
  const bank = banks[bankIndex];
  const resolved = options.preloadPedalboardBanks && doc.pedalboardMode !== 'classic' ? resolveLoadableBank(doc, bank, context.targets) : null;
  const initialSlot = initialPreset !== null && bank ? bank.presetIds.indexOf(initialPreset) : -1;
  if (initialSlot >= 0 && resolved?.unavailableSlots.includes(initialSlot)) throw new Error(PEDALBOARD_START_UNAVAILABLE + track.title);
  const firstBlock = track.blocks[0];
  if (!firstBlock) return [];
  const only: Block = { ...firstBlock, presetId: initialPreset, overrides: current?.overrides ?? {} };
  const blocks = buildPresetTimelineBlocks(doc, { ...track, blocks: [only] }, context.targets, context.muteInactive);
  return blocks.map((b) => {
    const step: ScheduledPresetBlock = { ...b, oneShot: true };
    if (resolved && resolved.slots.length > 0) {
      const slots: (KesBankSlot & { presetId: string })[] = resolved.slots.map((s) => ({
        slot: s.slot,
        presetId: s.presetId,
        targetId: s.targetId,
        program: s.program,
        ccs: s.ccs.map(([cc, value]) => ({ cc, value })),
      }));
      step.bank = { id: resolved.key, slots, initialSlot: resolved.slots.some((s) => s.slot === initialSlot) ? initialSlot : null };
    }
    return step;
  });
}

/** The songs of a setlist from `startIndex` on, for the native setlist player. Throws with the text to show. */
export function buildSetlistSongs(doc: RepertoireDocument, tracks: readonly Track[], startIndex: number, context: SetlistSongContext): SetlistSongInput[] {
  const resolveOutput = context.resolveOutput ?? defaultOutputResolver;
  return tracks.slice(startIndex).map((track, c) => {
    const midiScript = track.presetControlMode === 'midi-script';
    const presets = midiScript
      ? []
      : track.presetControlMode === 'pedalboard'
        ? pedalboardPresets(doc, track, c === 0, context)
        : buildPresetTimelineBlocks(doc, track, context.targets, context.muteInactive);
    const cues = midiScript ? blockCuesToTimeline(normalizeMidiCues(track), track.blocks, blockTimeline(track).starts) : [];
    const backing = track.backingVolume;
    return {
      entryIndex: startIndex + c,
      trackId: track.id,
      trackTitle: track.title,
      stemSets: context.stemSets(track),
      plan: buildPerformancePlan(track, {}, resolveOutput),
      playbackRate: track.playbackRate ?? 1,
      offsetMs: songOffsetMs(track),
      backingVolume: isFiniteNumber(backing) ? Math.min(1.5, Math.max(0, backing)) : 1,
      breakAfterSec: Math.min(600, Math.max(0, Math.round(track.breakAfterSec ?? 0))),
      midi: buildMidiTimelineCues(cues, doc.presetDestinations),
      loadMidi: buildMidiTimelineCues(cues, doc.presetDestinations, true),
      presets,
    };
  });
}

/**
 * The first block program of these songs that a plain program change cannot
 * carry (it is left out of their automation), or null: the one text the
 * musician is shown for it.
 */
export function refusedSongProgram(doc: RepertoireDocument, tracks: readonly Track[], targets: readonly CompanionTarget[]): number | null {
  for (const track of tracks) {
    if (track.presetControlMode === 'midi-script') continue;
    const blocks = track.presetControlMode === 'pedalboard' ? track.blocks.slice(0, 1) : track.blocks;
    for (const block of blocks) {
      const command = routeThroughCompanion(buildBlockPresetRequest(doc, track.id, block), targets);
      if (command.route?.kind === 'midi' && command.program !== null && !programChangeMessage(command.route, command.program)) return command.program;
    }
  }
  return null;
}
