// What the preset picker lists for a query: one section per top group, its
// presets and then its subgroups, each subgroup shown only when something
// under it matches.
import type { Group, Preset, PresetDestination } from '../model/types';
import { displayPresetNumber, groupTreeDestination } from './library';

export interface PickerLibrary {
  targets: readonly PresetDestination[];
  groups: readonly Group[];
  presets: readonly Preset[];
}

export type PickerRow =
  | { kind: 'group'; group: Group; depth: number; count: number }
  | { kind: 'preset'; preset: Preset; shown: number; depth: number };

export interface PickerSection {
  group: Group;
  destination: PresetDestination | undefined;
  count: number;
  /** Rows below the section title: its presets, then its subgroups with theirs. */
  rows: PickerRow[];
}

/** The shown number of a preset within the library it is picked from. */
export function pickerShownNumber(library: PickerLibrary, preset: Preset): number {
  return displayPresetNumber(groupTreeDestination(library.groups, library.targets, preset.group), preset.program);
}

/** A preset matches by name, or by "pc" and its shown number (so "12" and "pc12" both find PC12). */
export function presetMatches(library: PickerLibrary, preset: Preset, query: string): boolean {
  const q = query.trim().toLowerCase();
  if (q === '') return true;
  return preset.name.toLowerCase().includes(q) || `pc${pickerShownNumber(library, preset)}`.includes(q);
}

function isRoot(groups: readonly Group[], group: Group): boolean {
  return group.parentId === undefined || !groups.some((g) => g.id === group.parentId);
}

/**
 * The sections for a query. `isOpen` says which groups show their content;
 * every group is open while a query is entered.
 */
export function pickerSections(library: PickerLibrary, query: string, isOpen: (groupId: string) => boolean = () => true): PickerSection[] {
  const searching = query.trim() !== '';
  const open = (id: string) => searching || isOpen(id);
  const matching = library.presets.filter((p) => presetMatches(library, p, query));
  const children = (id: string) => library.groups.filter((g) => g.parentId === id);
  // Counts through the tree, guarding against a parent chain that loops.
  const counts = new Map<string, number>();
  const count = (group: Group, seen: Set<string>): number => {
    const known = counts.get(group.id);
    if (known !== undefined) return known;
    seen.add(group.id);
    let n = matching.filter((p) => p.group === group.id).length;
    for (const child of children(group.id)) if (!seen.has(child.id)) n += count(child, seen);
    counts.set(group.id, n);
    return n;
  };

  const rowsOf = (group: Group, depth: number, seen: Set<string>): PickerRow[] => {
    const rows: PickerRow[] = matching
      .filter((p) => p.group === group.id)
      .map((preset) => ({ kind: 'preset', preset, shown: pickerShownNumber(library, preset), depth }));
    for (const child of children(group.id)) {
      if (seen.has(child.id)) continue;
      seen.add(child.id);
      const n = count(child, new Set());
      if (n === 0) continue;
      rows.push({ kind: 'group', group: child, depth: depth + 1, count: n });
      if (open(child.id)) rows.push(...rowsOf(child, depth + 1, seen));
    }
    return rows;
  };

  const sections: PickerSection[] = [];
  for (const group of library.groups) {
    if (!isRoot(library.groups, group)) continue;
    const n = count(group, new Set());
    const hasChildren = children(group.id).length > 0;
    if (n === 0 && (searching || !hasChildren)) continue;
    sections.push({
      group,
      destination: library.targets.find((d) => d.id === group.targetId),
      count: n,
      rows: open(group.id) ? rowsOf(group, 0, new Set([group.id])) : [],
    });
  }
  return sections;
}

/** Open at first: the selected preset's group and those above it, else the first top group. */
export function initiallyOpenGroups(library: PickerLibrary, selectedId: string | null): Set<string> {
  const opened = new Set<string>();
  const selected = selectedId === null ? undefined : library.presets.find((p) => p.id === selectedId);
  let group = selected ? library.groups.find((g) => g.id === selected.group) : undefined;
  if (!group) {
    const first = library.groups.find((g) => isRoot(library.groups, g));
    if (first) opened.add(first.id);
    return opened;
  }
  while (group && !opened.has(group.id)) {
    opened.add(group.id);
    const parentId: string | undefined = group.parentId;
    group = parentId === undefined ? undefined : library.groups.find((g) => g.id === parentId);
  }
  return opened;
}
