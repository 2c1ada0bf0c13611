// Edits of the preset and modification libraries. Each yields a new document
// and leaves no block, pad slot or mode pointing at something removed.
import { clearMissingPresetRefs } from '../model/setlists';
import { newIds } from '../model';
import type { Group, Modification, Preset, RepertoireDocument } from '../model/types';

const taken = (list: readonly { id: string }[]) => {
  const ids = new Set(list.map((item) => item.id));
  return (id: string) => ids.has(id);
};

/** A fresh id of the given form, not yet used in the list (two edits can fall in one millisecond). */
function freshId(make: (clock: number) => string, now: number, list: readonly { id: string }[]): string {
  const used = taken(list);
  let clock = now;
  while (used(make(clock))) clock += 1;
  return make(clock);
}

/** The group and every group below it. */
export function groupSubtree(groups: readonly Group[], rootId: string): Set<string> {
  const ids = new Set([rootId]);
  let grew = true;
  while (grew) {
    grew = false;
    for (const g of groups) {
      if (g.parentId !== undefined && ids.has(g.parentId) && !ids.has(g.id)) {
        ids.add(g.id);
        grew = true;
      }
    }
  }
  return ids;
}

// ---- preset groups and presets --------------------------------------------------

export function addPresetGroup(doc: RepertoireDocument, name: string, destinationId: string, parentId: string | undefined, now: number): RepertoireDocument {
  const parent = parentId === undefined ? undefined : doc.presetGroups.find((g) => g.id === parentId);
  const group: Group = {
    id: freshId((c) => newIds.presetGroup(c), now, doc.presetGroups),
    name,
    targetId: parent ? parent.targetId : destinationId,
  };
  if (parent) group.parentId = parent.id;
  return { ...doc, presetGroups: [...doc.presetGroups, group] };
}

export function renamePresetGroup(doc: RepertoireDocument, id: string, name: string): RepertoireDocument {
  return { ...doc, presetGroups: doc.presetGroups.map((g) => (g.id === id ? { ...g, name } : g)) };
}

/** Only that group: its subgroups keep their own target, which only a top group's counts anyway. */
export function movePresetGroup(doc: RepertoireDocument, id: string, destinationId: string): RepertoireDocument {
  return { ...doc, presetGroups: doc.presetGroups.map((g) => (g.id === id ? { ...g, targetId: destinationId } : g)) };
}

export function reorderPresetGroups(doc: RepertoireDocument, groups: Group[]): RepertoireDocument {
  return { ...doc, presetGroups: groups };
}

/**
 * The group goes with everything below it. Its presets move to its parent,
 * else to the first remaining top group of the same destination, else to the
 * first remaining group; with no group left they are deleted.
 */
export function deletePresetGroup(doc: RepertoireDocument, id: string): RepertoireDocument {
  const removed = doc.presetGroups.find((g) => g.id === id);
  if (!removed) return doc;
  const gone = groupSubtree(doc.presetGroups, id);
  const presetGroups = doc.presetGroups.filter((g) => !gone.has(g.id));
  const parent = removed.parentId === undefined ? undefined : presetGroups.find((g) => g.id === removed.parentId);
  const heir =
    parent ?? presetGroups.find((g) => g.parentId === undefined && g.targetId === removed.targetId) ?? presetGroups[0];
  const presets = heir
    ? doc.presets.map((p) => (gone.has(p.group) ? { ...p, group: heir.id } : p))
    : doc.presets.filter((p) => !gone.has(p.group));
  return clearMissingPresetRefs({ ...doc, presetGroups, presets });
}

export function addPreset(doc: RepertoireDocument, name: string, program: number, groupId: string, now: number): RepertoireDocument {
  const preset: Preset = { id: freshId((c) => newIds.preset(c), now, doc.presets), name, program, group: groupId };
  return { ...doc, presets: [...doc.presets, preset] };
}

export type PresetPatch = Partial<Pick<Preset, 'name' | 'program' | 'group' | 'note'>>;

export function patchPreset(doc: RepertoireDocument, id: string, fields: PresetPatch): RepertoireDocument {
  return { ...doc, presets: doc.presets.map((p) => (p.id === id ? { ...p, ...fields } : p)) };
}

export function deletePreset(doc: RepertoireDocument, id: string): RepertoireDocument {
  return clearMissingPresetRefs({ ...doc, presets: doc.presets.filter((p) => p.id !== id) });
}

// ---- modifications ------------------------------------------------------------------

/** Both lists at once; blocks and the pad keep switches of modifications that still exist. */
export function replaceModifications(doc: RepertoireDocument, effectGroups: Group[], effects: Modification[]): RepertoireDocument {
  const exists = new Set(effects.map((m) => m.id));
  const tracks = Object.fromEntries(
    Object.entries(doc.tracks).map(([trackId, track]) => [
      trackId,
      {
        ...track,
        blocks: track.blocks.map((block) => {
          const entries = Object.entries(block.overrides ?? {});
          const kept = entries.filter(([id]) => exists.has(id));
          return kept.length === entries.length ? block : { ...block, overrides: Object.fromEntries(kept) };
        }),
      },
    ]),
  );
  const next: RepertoireDocument = { ...doc, effectGroups, effects, tracks };
  if (doc.padMods) next.padMods = doc.padMods.filter((id) => exists.has(id));
  return next;
}

/** The two lists after a modification edit, for `replaceModifications`. */
export interface ModificationLists {
  effectGroups: Group[];
  effects: Modification[];
}

export function addModificationGroup(lists: ModificationLists, name: string, destinationId: string, parentId: string | undefined, now: number): ModificationLists {
  const parent = parentId === undefined ? undefined : lists.effectGroups.find((g) => g.id === parentId);
  const group: Group = {
    id: freshId((c) => newIds.modificationGroup(c), now, lists.effectGroups),
    name,
    targetId: parent ? parent.targetId : destinationId,
  };
  if (parent) group.parentId = parent.id;
  return { ...lists, effectGroups: [...lists.effectGroups, group] };
}

export function addModification(lists: ModificationLists, name: string, cc: number, groupId: string, now: number): ModificationLists {
  const value = Math.min(127, Math.max(0, Math.round(Number.isFinite(cc) ? cc : 0)));
  const modification: Modification = { id: freshId((c) => newIds.modification(c), now, lists.effects), name: name.trim(), cc: value, group: groupId };
  return { ...lists, effects: [...lists.effects, modification] };
}

/** Unlike presets, its modifications go to the first remaining group, whatever its destination. */
export function deleteModificationGroup(lists: ModificationLists, id: string): ModificationLists {
  if (!lists.effectGroups.some((g) => g.id === id)) return lists;
  const gone = groupSubtree(lists.effectGroups, id);
  const effectGroups = lists.effectGroups.filter((g) => !gone.has(g.id));
  const heir = effectGroups[0];
  const effects = heir
    ? lists.effects.map((m) => (gone.has(m.group) ? { ...m, group: heir.id } : m))
    : lists.effects.filter((m) => !gone.has(m.group));
  return { effectGroups, effects };
}

export function deleteModification(lists: ModificationLists, id: string): ModificationLists {
  return { ...lists, effects: lists.effects.filter((m) => m.id !== id) };
}
