// Sharing chosen setlists with another device, and adding what another
// device shared to the working repertoire.
import { RU_ONLY } from '../i18n/russianTexts';
import { toPortableRepertoire, withLocalPaths } from './portable';
import type { Group, RepertoireDocument } from './types';
import { validateRepertoire } from './validate';

/** A group with every ancestor, in the list's order. */
function withAncestors(groups: readonly Group[], ids: ReadonlySet<string>): Group[] {
  const byId = new Map(groups.map((g) => [g.id, g]));
  const kept = new Set<string>();
  for (const id of ids) {
    let group = byId.get(id);
    // The set of kept ids also ends a parent chain that loops.
    while (group && !kept.has(group.id)) {
      kept.add(group.id);
      group = group.parentId === undefined ? undefined : byId.get(group.parentId);
    }
  }
  return groups.filter((g) => kept.has(g.id));
}

/**
 * The part of the repertoire that chosen setlists need, in portable form:
 * their tracks, the banks those start on, the presets and modifications
 * they use with their groups and destinations. The classic pedalboard's
 * `pad` and `padMods` go whole: their positions cut them into banks of four.
 * Throws with the message for the musician when no chosen id names a setlist.
 */
export function selectSharedRepertoire(doc: RepertoireDocument, chosenIds: readonly string[]): RepertoireDocument {
  const chosen = new Set(chosenIds);
  const setlists = doc.setlists.filter((s) => chosen.has(s.id));
  if (setlists.length === 0) throw new Error(RU_ONLY.shareNoSetlist);

  const trackIds = new Set(setlists.flatMap((s) => s.trackIds).filter((id) => Object.hasOwn(doc.tracks, id)));
  const tracks = [...trackIds].map((id) => doc.tracks[id]);
  const overrides = setlists.flatMap((s) => (s.modes ?? []).flatMap((m) => Object.values(m.trackOverrides)));
  const banksInDoc = doc.pedalboardBanks ?? [];

  const bankIds = new Set<string>();
  for (const track of tracks) {
    if (track.pedalboardStartBankId) bankIds.add(track.pedalboardStartBankId);
    else if (banksInDoc.length > 0) bankIds.add(banksInDoc[0].id);
  }
  for (const o of overrides) if (o.pedalboardStartBankId) bankIds.add(o.pedalboardStartBankId);
  const banks = banksInDoc.filter((b) => bankIds.has(b.id));

  const presetIds = new Set<string>();
  const add = (id: string | null | undefined) => {
    if (typeof id === 'string') presetIds.add(id);
  };
  for (const track of tracks) for (const block of track.blocks) add(block.presetId);
  for (const o of overrides) for (const id of Object.values(o.blockPresetIds ?? {})) add(id);
  for (const bank of banks) for (const id of bank.presetIds) add(id);
  for (const id of doc.pad ?? []) add(id);

  const modIds = new Set<string>(doc.padMods ?? []);
  for (const track of tracks) for (const block of track.blocks) for (const id of Object.keys(block.overrides)) modIds.add(id);

  const presets = doc.presets.filter((p) => presetIds.has(p.id));
  const effects = doc.effects.filter((m) => modIds.has(m.id));
  const presetGroups = withAncestors(doc.presetGroups, new Set(presets.map((p) => p.group)));
  const effectGroups = withAncestors(doc.effectGroups, new Set(effects.map((m) => m.group)));

  const destinationIds = new Set([...presetGroups, ...effectGroups].map((g) => g.targetId));
  for (const track of tracks) for (const cue of track.midiCues ?? []) destinationIds.add(cue.destinationId);
  const presetDestinations = doc.presetDestinations.filter((d) => destinationIds.has(d.id));

  const shared: RepertoireDocument = {
    ...doc,
    tracks: Object.fromEntries(tracks.map((t) => [t.id, t])),
    setlists,
    presets,
    presetGroups,
    presetDestinations,
    effects,
    effectGroups,
  };
  if (doc.pedalboardBanks !== undefined) shared.pedalboardBanks = banks;
  return toPortableRepertoire(shared);
}

/** The working list with records of the same id replaced in place, then the new ones. */
function mergeById<T extends { id: string }>(working: readonly T[] | undefined, received: readonly T[] | undefined): T[] {
  const incoming = new Map((received ?? []).map((r) => [r.id, r]));
  const merged = (working ?? []).map((w) => incoming.get(w.id) ?? w);
  const present = new Set(merged.map((r) => r.id));
  return [...merged, ...(received ?? []).filter((r) => !present.has(r.id))];
}

/**
 * Adds a received repertoire to the working one. Tracks and library records
 * of the received side replace those with the same id; destinations stay
 * this device's (its ports, channels and companion targets). Received tracks
 * never bring the sender's paths, only those this device knows, also when
 * there is no working repertoire. Throws with the message for the musician
 * when the received value is not a repertoire.
 */
export function mergeSharedRepertoire(working: RepertoireDocument | null | undefined, received: unknown): RepertoireDocument {
  const valid = validateRepertoire(received);
  if (!valid) throw new Error(RU_ONLY.shareNoRepertoire);
  if (!working) return toPortableRepertoire(valid);
  const incoming = withLocalPaths(valid, working);
  const local = new Map(working.presetDestinations.map((d) => [d.id, d]));
  const receivedDestinations = incoming.presetDestinations.map((d) => local.get(d.id) ?? d);
  const shared = new Set(receivedDestinations.map((d) => d.id));
  const merged: RepertoireDocument = {
    ...working,
    tracks: { ...working.tracks, ...incoming.tracks },
    setlists: mergeById(working.setlists, incoming.setlists),
    presets: mergeById(working.presets, incoming.presets),
    effects: mergeById(working.effects, incoming.effects),
    presetGroups: mergeById(working.presetGroups, incoming.presetGroups),
    effectGroups: mergeById(working.effectGroups, incoming.effectGroups),
    presetDestinations: [...receivedDestinations, ...working.presetDestinations.filter((d) => !shared.has(d.id))],
  };
  if (working.pedalboardBanks !== undefined || incoming.pedalboardBanks !== undefined) {
    merged.pedalboardBanks = mergeById(working.pedalboardBanks, incoming.pedalboardBanks);
  }
  // Two valid halves can still meet badly (a bank naming a preset only the
  // other side dropped): the merge is normalised like any document read in.
  return validateRepertoire(merged) ?? merged;
}
