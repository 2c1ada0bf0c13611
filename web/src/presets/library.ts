// Where a preset or a modification goes and how its number reads. The blocks
// only name a preset and the modifications to switch; the destination, its
// route, the numbering the musician sees and the path through the companion
// host are all resolved here, fresh for every command.
import type { Block, Group, Modification, PresetDestination, RepertoireDocument } from '../model/types';
import type { KestrinTarget } from '../services/records/kestrin';

export interface MidiRoute {
  kind: 'midi';
  portName: string;
  /** 0-based. */
  channel: number;
  deviceProfile?: PresetDestination['deviceProfile'];
  qlinkBridgeTargetId?: string;
  destinationName: string;
}

export interface CompanionRoute {
  kind: 'quorrel';
  targetId: string;
  destinationName: string;
}

export type PresetRoute = MidiRoute | CompanionRoute;

/** One command to switch a destination: a preset, modification switches, or both. */
export interface PresetCommand {
  route: PresetRoute | null;
  /** The stored (1-based) program, or null for switches only. */
  program: number | null;
  ccs: [number, number][];
  key: string;
  /** The MIDI route a bridged command came from. */
  silenceRoute?: MidiRoute;
}

/** What bridging reads of a companion target. */
export type CompanionTarget = Pick<KestrinTarget, 'id' | 'ready' | 'midiPort'>;

const DEFAULT_TARGET = 'rack-1';
const MVAVE = 'mvave-mk300';

// ---- groups to destinations ------------------------------------------------

/** The destination of the top group above `groupId`; only the top group's target counts. */
export function groupTreeDestination(groups: readonly Group[], destinations: readonly PresetDestination[], groupId: string | undefined) {
  const byId = new Map(groups.map((g) => [g.id, g]));
  let group = groupId === undefined ? undefined : byId.get(groupId);
  if (!group) return undefined;
  const seen = new Set<string>([group.id]);
  while (group.parentId !== undefined) {
    const parent = byId.get(group.parentId);
    if (!parent || seen.has(parent.id)) break;
    seen.add(parent.id);
    group = parent;
  }
  const targetId = group.targetId;
  return destinations.find((d) => d.id === targetId);
}

export function resolveGroupDestination(doc: RepertoireDocument, groupId: string | undefined): PresetDestination | undefined {
  return groupTreeDestination(doc.presetGroups, doc.presetDestinations, groupId);
}

export function presetDestination(doc: RepertoireDocument, preset: { group: string } | null | undefined): PresetDestination | undefined {
  return preset ? resolveGroupDestination(doc, preset.group) : undefined;
}

export function resolveModificationGroupDestination(doc: RepertoireDocument, groupId: string | undefined): PresetDestination | undefined {
  return groupTreeDestination(doc.effectGroups, doc.presetDestinations, groupId);
}

export function modificationDestination(doc: RepertoireDocument, modification: { group: string } | null | undefined): PresetDestination | undefined {
  return modification ? resolveModificationGroupDestination(doc, modification.group) : undefined;
}

/** The modifications that go where the preset goes, in library order. */
export function modificationsForPreset(doc: RepertoireDocument, preset: { group: string } | null | undefined): Modification[] {
  const destination = presetDestination(doc, preset);
  if (!destination) return [];
  return doc.effects.filter((m) => modificationDestination(doc, m)?.id === destination.id);
}

// ---- routes ------------------------------------------------------------------

function clampChannel(channel: unknown): number {
  if (typeof channel !== 'number' || !Number.isFinite(channel)) return 1;
  return Math.min(16, Math.max(1, Math.floor(channel + 0.5)));
}

export function destinationRoute(destination: PresetDestination | null | undefined): PresetRoute | null {
  if (!destination || !destination.enabled) return null;
  if (destination.kind === 'quorrel') {
    return { kind: 'quorrel', targetId: destination.qlinkTargetId || 'default', destinationName: destination.name };
  }
  if (!destination.portName) return null;
  const route: MidiRoute = {
    kind: 'midi',
    portName: destination.portName,
    channel: clampChannel(destination.channel) - 1,
    destinationName: destination.name,
  };
  if (destination.deviceProfile) route.deviceProfile = destination.deviceProfile;
  if (destination.qlinkBridgeTargetId !== undefined) route.qlinkBridgeTargetId = destination.qlinkBridgeTargetId;
  return route;
}

export function presetRoute(doc: RepertoireDocument, preset: { group: string } | null | undefined): PresetRoute | null {
  return destinationRoute(presetDestination(doc, preset));
}

/** Routes with one key reach the same device the same way. */
export function routeKey(route: PresetRoute | null | undefined): string {
  if (!route) return '-';
  if (route.kind === 'quorrel') return `quorrel:${route.targetId}`;
  return `midi:${route.portName}:${route.channel}:${route.deviceProfile ?? 'generic'}`;
}

export function destinationLabel(destination: PresetDestination | null | undefined): string {
  if (!destination) return '';
  if (destination.kind === 'quorrel') return destination.name.trim() || destination.qlinkTargetId || DEFAULT_TARGET;
  if (destination.qlinkBridgeTargetId) return destination.name.trim() || destination.qlinkBridgeTargetId;
  return `MIDI · ${destination.portName?.trim() || '—'} · CH ${clampChannel(destination.channel)}`;
}

// ---- numbering -----------------------------------------------------------------

type Numbered = Pick<PresetDestination, 'kind' | 'deviceProfile' | 'pcDisplayBase'> | null | undefined;

const isMvave = (d: Numbered) => d?.kind === 'midi' && d.deviceProfile === MVAVE;
// Halves go up, as the device settings round.
const nearest = (value: number) => Math.floor(value + 0.5);
const clamp = (value: number, [low, high]: readonly [number, number]) => Math.min(high, Math.max(low, value));

/** 0 when the musician counts programs from 0; the M-Vave always counts from 1. */
export function presetNumberingBase(destination: Numbered): 0 | 1 {
  if (isMvave(destination)) return 1;
  return destination?.kind === 'midi' && destination.pcDisplayBase === 0 ? 0 : 1;
}

export function presetNumberRange(destination: Numbered): [number, number] {
  if (isMvave(destination)) return [1, 160];
  return presetNumberingBase(destination) === 0 ? [0, 127] : [1, 128];
}

/** The number shown for a stored (1-based) program. */
export function displayPresetNumber(destination: Numbered, stored: number | null | undefined): number {
  const value = typeof stored === 'number' && Number.isFinite(stored) && stored !== 0 ? stored : 1;
  const limited = clamp(nearest(value), [1, isMvave(destination) ? 160 : 128]);
  return presetNumberingBase(destination) === 0 ? limited - 1 : limited;
}

/** The stored (1-based) program for a shown number. */
export function storedPresetNumber(destination: Numbered, shown: number | null | undefined): number {
  const value = typeof shown === 'number' && Number.isFinite(shown) ? shown : 0;
  const limited = clamp(nearest(value), presetNumberRange(destination));
  return presetNumberingBase(destination) === 0 ? limited + 1 : limited;
}

// The library's names for the same numbering.
export const pcNumberingBase = presetNumberingBase;
export const pcDisplayRange = presetNumberRange;
export const toDisplayProgram = displayPresetNumber;
export const fromDisplayProgram = storedPresetNumber;

/** A preset's number as its own destination shows it. */
export function presetDisplayProgram(doc: RepertoireDocument, preset: { group: string; program: number }): number {
  return displayPresetNumber(presetDestination(doc, preset), preset.program);
}

// ---- block modifications -------------------------------------------------------

export function blockModificationCcs(block: Pick<Block, 'overrides'>, modifications: readonly Modification[]): [number, number][] {
  const byId = new Map(modifications.map((m) => [m.id, m]));
  const ccs: [number, number][] = [];
  for (const [id, on] of Object.entries(block.overrides ?? {})) {
    const modification = byId.get(id);
    if (modification) ccs.push([modification.cc, on ? 127 : 0]);
  }
  return ccs;
}

export function blockModificationLabels(block: Pick<Block, 'overrides'>, modifications: readonly Modification[]): { id: string; label: string; on: boolean }[] {
  const byId = new Map(modifications.map((m) => [m.id, m]));
  const labels: { id: string; label: string; on: boolean }[] = [];
  for (const [id, on] of Object.entries(block.overrides ?? {})) {
    const modification = byId.get(id);
    if (modification) labels.push({ id, label: `${modification.name} ${on ? 'ON' : 'OFF'}`, on });
  }
  return labels;
}

// ---- the companion bridge --------------------------------------------------------

export function findReadyQuorrelTarget(
  targets: readonly CompanionTarget[],
  wanted: { targetId?: string | null; portName?: string | null },
): CompanionTarget | undefined {
  const ready = targets.filter((t) => t.ready);
  if (wanted.targetId) {
    const id = wanted.targetId === 'default' ? DEFAULT_TARGET : wanted.targetId;
    return ready.find((t) => t.id === id);
  }
  if (!wanted.portName) return undefined;
  return ready.find((t) => t.midiPort === wanted.portName);
}

/** The command as it goes when a ready companion target takes it over; otherwise as it is. */
export function routeThroughCompanion(command: PresetCommand, targets: readonly CompanionTarget[]): PresetCommand {
  const route = command.route;
  if (!route) return command;
  if (route.kind === 'quorrel') {
    const found = findReadyQuorrelTarget(targets, { targetId: route.targetId });
    if (!found || (route.targetId !== 'default' && found.id === route.targetId)) return command;
    const bridged: CompanionRoute = { kind: 'quorrel', targetId: found.id, destinationName: route.destinationName };
    return { ...command, route: bridged, key: `${command.key}:via:${routeKey(bridged)}` };
  }
  if (route.deviceProfile === MVAVE || route.qlinkBridgeTargetId === '') return command;
  const found = findReadyQuorrelTarget(targets, { targetId: route.qlinkBridgeTargetId, portName: route.portName });
  if (!found) return command;
  const bridged: CompanionRoute = { kind: 'quorrel', targetId: found.id, destinationName: route.destinationName };
  return { ...command, route: bridged, silenceRoute: route, key: `${command.key}:via:${routeKey(bridged)}` };
}

/** A MIDI device the companion host plays for; it gets no silent preset of its own. */
export function isBridgedDestination(destination: PresetDestination, targets: readonly CompanionTarget[]): boolean {
  if (destination.kind !== 'midi' || destination.deviceProfile === MVAVE) return false;
  if (destination.qlinkBridgeTargetId === '') return false;
  return findReadyQuorrelTarget(targets, { targetId: destination.qlinkBridgeTargetId, portName: destination.portName }) !== undefined;
}

// ---- commands -------------------------------------------------------------------------

/** What a block asks of its preset's destination, keyed so one request is never sent for another. */
export function buildBlockPresetRequest(doc: RepertoireDocument, trackId: string, block: Block): PresetCommand {
  const preset = block.presetId === null ? undefined : doc.presets.find((p) => p.id === block.presetId);
  const route = preset ? presetRoute(doc, preset) : null;
  const program = preset ? preset.program : null;
  const ccs = blockModificationCcs(block, modificationsForPreset(doc, preset));
  return { route, program, ccs, key: `${trackId}:${block.id}:${routeKey(route)}:${program ?? '-'}:${JSON.stringify(ccs)}` };
}

/** A preset heard alone, without any modification. */
export function auditionPresetCommand(doc: RepertoireDocument, preset: { id: string; group: string; program: number }): PresetCommand {
  const route = presetRoute(doc, preset);
  const ccs: [number, number][] = [];
  return { route, program: preset.program, ccs, key: `audition:${preset.id}:${routeKey(route)}:${preset.program}:${JSON.stringify(ccs)}` };
}

/** A modification switched on at once; no route, no command. */
export function auditionModificationCommand(doc: RepertoireDocument, modification: Modification): PresetCommand | null {
  const route = destinationRoute(modificationDestination(doc, modification));
  if (!route) return null;
  return { route, program: null, ccs: [[modification.cc, 127]], key: 'immediate-control' };
}
