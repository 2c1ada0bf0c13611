// The Library's trees: which groups are roots, the path a selector shows,
// counts, the move a drop makes among siblings, and the names destinations
// are offered under.
import type { Group, PresetDestination } from '../model/types';

/** Groups without a parent, or whose parent is missing, in list order. */
export function rootGroups(groups: readonly Group[]): Group[] {
  const ids = new Set(groups.map((g) => g.id));
  return groups.filter((g) => g.parentId === undefined || !ids.has(g.parentId));
}

export function childGroups(groups: readonly Group[], parentId: string): Group[] {
  return groups.filter((g) => g.parentId === parentId && g.id !== parentId);
}

const parentOf = (groups: readonly Group[], g: Group): string | null => {
  if (g.parentId === undefined) return null;
  return groups.some((x) => x.id === g.parentId) ? g.parentId : null;
};

/** The names from the root down to the group, each group once. */
export function groupPath(groups: readonly Group[], id: string): string {
  const byId = new Map(groups.map((g) => [g.id, g]));
  const names: string[] = [];
  const seen = new Set<string>();
  let g = byId.get(id);
  while (g && !seen.has(g.id)) {
    seen.add(g.id);
    names.unshift(g.name);
    g = g.parentId === undefined ? undefined : byId.get(g.parentId);
  }
  return names.join(' › ');
}

/** The group and its subgroups, each once. */
export function subtreeIds(groups: readonly Group[], id: string): Set<string> {
  const ids = new Set([id]);
  for (let grew = true; grew; ) {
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

export function itemCount(groups: readonly Group[], items: readonly { group: string }[], id: string): number {
  const ids = subtreeIds(groups, id);
  return items.filter((item) => ids.has(item.group)).length;
}

/**
 * The list after dropping group `dragged` on group `target`: it takes the
 * place of the target, or of the target's ancestor that is its sibling,
 * among its siblings; every other group keeps its slot. Null when nothing
 * changes.
 */
export function reorderAmongSiblings(groups: readonly Group[], dragged: string, target: string): Group[] | null {
  const a = groups.find((g) => g.id === dragged);
  if (!a || dragged === target) return null;
  const parent = parentOf(groups, a);
  const isSibling = (g: Group) => parentOf(groups, g) === parent;
  const byId = new Map(groups.map((g) => [g.id, g]));
  let b = byId.get(target);
  const seen = new Set<string>();
  while (b && !isSibling(b) && !seen.has(b.id)) {
    seen.add(b.id);
    const up = parentOf(groups, b);
    b = up === null ? undefined : byId.get(up);
  }
  if (!b || b.id === dragged || !isSibling(b)) return null;
  const slots = groups.flatMap((g, i) => (isSibling(g) ? [i] : []));
  const sequence = slots.map((i) => groups[i]);
  const from = sequence.indexOf(a);
  const to = sequence.indexOf(b);
  sequence.splice(from, 1);
  sequence.splice(to, 0, a);
  const next = [...groups];
  slots.forEach((slot, k) => (next[slot] = sequence[k]));
  return next;
}

/** A typed program: the decimal integer its leading digits read, when it lies in the range. */
export function readProgram(text: string, [low, high]: readonly [number, number]): number | null {
  const match = /^\s*(\d+)/.exec(text);
  if (!match) return null;
  const value = Number.parseInt(match[1], 10);
  return value >= low && value <= high ? value : null;
}

/** A modification's CC as typed: an integer 0..127, else null. */
export function readController(text: string): number | null {
  if (!/^\s*\d+\s*$/.test(text)) return null;
  const value = Number(text);
  return Number.isInteger(value) && value >= 0 && value <= 127 ? value : null;
}

/** How a destination is offered in a group's selector. */
export function destinationOptionLabel(destination: PresetDestination, all: readonly PresetDestination[], legacy: string, via: string): string {
  if (destination.kind === 'quorrel') return `${destination.name || 'Quorrel'} — ${legacy}`;
  const name = destination.name || destination.portName || '';
  if (!destination.qlinkBridgeTargetId) return name;
  const rack = all.find((d) => d.kind === 'quorrel' && d.qlinkTargetId === destination.qlinkBridgeTargetId);
  return `${name} — ${via} ${rack?.name || destination.qlinkBridgeTargetId}`;
}

/** The destinations a root group may be routed to: its companion destination first, then every MIDI one. */
export function rootGroupDestinations(current: PresetDestination | undefined, all: readonly PresetDestination[]): PresetDestination[] {
  const midi = all.filter((d) => d.kind === 'midi');
  return current?.kind === 'quorrel' ? [current, ...midi] : midi;
}

/** Which groups are open once the given groups are shown: new subgroups closed, the first new root open. */
export function openAfterChange(groups: readonly Group[], known: ReadonlySet<string>, open: ReadonlySet<string>): Set<string> {
  const next = new Set([...open].filter((id) => groups.some((g) => g.id === id)));
  const firstNewRoot = rootGroups(groups).find((g) => !known.has(g.id));
  if (firstNewRoot) next.add(firstNewRoot.id);
  return next;
}
