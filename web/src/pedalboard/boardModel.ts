// What both pedalboards (the standalone screen and the Perform view's manual
// board) read of the repertoire: banks and their slots, the classic rack,
// stepping with and without wrap, what a slot shows, and which controller
// commands reach a pedalboard at all.
import type { Modification, PedalboardBank, Preset, RepertoireDocument, Track } from '../model/types';
import { newIds } from '../model/ids';
import { RU_ONLY } from '../i18n/russianTexts';
import { destinationLabel, modificationsForPreset, presetDestination, presetDisplayProgram } from '../presets/library';

export const SLOT_LETTERS = ['A', 'B', 'C', 'D'] as const;

export const FOOTSWITCH = '/assets/pedalboard/footswitch.png';
export const FOOTSWITCH_ACTIVE = '/assets/pedalboard/footswitch-active.png';
export const RACK_SCREW = '/assets/pedalboard/rack-screw.png';

export function banksOf(doc: RepertoireDocument): PedalboardBank[] {
  return doc.pedalboardBanks ?? [];
}

export function isClassic(doc: RepertoireDocument): boolean {
  return doc.pedalboardMode === 'classic';
}

export function findPreset(doc: RepertoireDocument, id: string | null | undefined): Preset | undefined {
  return id ? doc.presets.find((p) => p.id === id) : undefined;
}

/** The bank a song starts on: its start bank when it still exists, else the first. */
export function startBankIndex(banks: readonly PedalboardBank[], track: Pick<Track, 'pedalboardStartBankId'> | null | undefined): number {
  const at = banks.findIndex((b) => b.id === track?.pedalboardStartBankId);
  return at < 0 ? 0 : at;
}

/** A step through `count` places that wraps around; 0 with nothing to step through. */
export function wrapStep(index: number, step: number, count: number): number {
  if (count <= 0) return 0;
  return (((index + step) % count) + count) % count;
}

/** The classic rack: the pad's presets that exist, in order. */
export function padPresets(doc: RepertoireDocument): Preset[] {
  return (doc.pad ?? []).flatMap((id) => {
    const preset = findPreset(doc, id);
    return preset ? [preset] : [];
  });
}

/** The next classic station: from the selection by `step` with wrap; without one, +1 takes the first and −1 the last. */
export function classicStep(ids: readonly string[], selected: string | null, step: number): string | null {
  if (ids.length === 0) return null;
  const at = selected === null ? -1 : ids.indexOf(selected);
  if (at < 0) return step > 0 ? ids[0] : ids[ids.length - 1];
  return ids[wrapStep(at, step, ids.length)];
}

/** The presets a controller may select: the pad in the classic layout, else every bank slot, each once. */
export function pedalboardPresetIds(doc: RepertoireDocument): string[] {
  const ids = isClassic(doc) ? (doc.pad ?? []) : banksOf(doc).flatMap((b) => b.presetIds);
  return [...new Set(ids.filter((id): id is string => typeof id === 'string' && id !== ''))];
}

/** The first slot of a bank whose preset exists. */
export function firstPresetOfBank(doc: RepertoireDocument, bank: PedalboardBank | undefined): string | null {
  return bank?.presetIds.slice(0, 4).find((id) => findPreset(doc, id) !== undefined) ?? null;
}

/** A new bank at the end: four empty slots, named by its position. */
export function newBank(position: number, now: number, random: () => number = Math.random): PedalboardBank {
  return { id: newIds.bank(position, now, random), name: `${RU_ONLY.bank} ${position}`, presetIds: [null, null, null, null] };
}

/** The preset's group names from the top group down. */
export function groupChain(doc: RepertoireDocument, preset: Preset): string[] {
  const names: string[] = [];
  const seen = new Set<string>();
  let group = doc.presetGroups.find((g) => g.id === preset.group);
  while (group && !seen.has(group.id)) {
    seen.add(group.id);
    names.unshift(group.name);
    const parent = group.parentId;
    group = parent ? doc.presetGroups.find((g) => g.id === parent) : undefined;
  }
  return names;
}

/** What a preset's slot or station shows. */
export interface PresetFace {
  name: string;
  program: number;
  /** Empty when the preset has no destination. */
  route: string;
  chain: string[];
  note: string;
}

export function presetFace(doc: RepertoireDocument, preset: Preset): PresetFace {
  return {
    name: preset.name,
    program: presetDisplayProgram(doc, preset),
    route: destinationLabel(presetDestination(doc, preset)),
    chain: groupChain(doc, preset),
    note: typeof preset.note === 'string' ? preset.note : '',
  };
}

/** The pinned modifications that go where the preset goes. */
export function pinnedModsFor(doc: RepertoireDocument, preset: Preset | undefined): Modification[] {
  if (!preset) return [];
  const pinned = new Set(doc.padMods ?? []);
  return modificationsForPreset(doc, preset).filter((m) => pinned.has(m.id));
}

/** Modifications that are on and do not go where `next` goes: they are switched off first. */
export function modsToSwitchOff(doc: RepertoireDocument, states: Readonly<Record<string, boolean>>, next: Preset): Modification[] {
  const valid = new Set(modificationsForPreset(doc, next).map((m) => m.id));
  return doc.effects.filter((m) => states[m.id] === true && !valid.has(m.id));
}

// ---- controller commands ---------------------------------------------------------

/** A controller command as the mappings deliver it: what fired it, so a bounce can be told apart. */
export interface PedalboardCommandInput {
  action: string;
  port?: string;
  mappingId?: string;
  value?: number;
}

const BANK_ACTIONS = /^(slot-[1-4]|bank-prev|bank-next)$/;
const CLASSIC_ACTIONS = /^(classic-prev|classic-next)$/;
export const REPEAT_WINDOW_MS = 60;

/**
 * The application's filter in front of a pedalboard: bank and slot commands
 * only in the banks layout, classic ones only in the classic layout, and a
 * repeat of the same port, mapping and value within 60 ms dropped (a
 * footswitch that bounces must not step twice).
 */
export function createPedalboardCommandFilter(now: () => number) {
  const last = new Map<string, number>();
  return (command: PedalboardCommandInput, classic: boolean): boolean => {
    if (BANK_ACTIONS.test(command.action) && classic) return false;
    if (CLASSIC_ACTIONS.test(command.action) && !classic) return false;
    const key = JSON.stringify([command.port ?? '', command.mappingId ?? command.action, command.value ?? null]);
    const at = now();
    const before = last.get(key);
    last.set(key, at);
    return before === undefined || at - before >= REPEAT_WINDOW_MS;
  };
}
