// Backup files: chosen sections of the repertoire in portable form, and
// putting such sections back into the current project.
import { RU_ONLY } from '../i18n/russianTexts';
import { type Obj, cloneJson, isPlainObject } from '../model/guards';
import { portableTrack } from '../model/portable';
import { pruneSetlists } from '../model/setlists';
import type { Block, RepertoireDocument, Track } from '../model/types';
import { validateRepertoire } from '../model/validate';

export const BACKUP_FORMAT = 'tessaro-backup';
export const BACKUP_FORMAT_VERSION = 1;
export const BACKUP_SECTIONS = ['songs', 'presets', 'mods', 'pad'] as const;
export type BackupSection = (typeof BACKUP_SECTIONS)[number];
export type SectionSelection = Record<BackupSection, boolean>;

export interface BackupFile {
  format: typeof BACKUP_FORMAT;
  formatVersion: number;
  createdAt: string;
  schemaVersion: 3;
  sections: BackupSection[];
  data: Obj;
}

export interface ParsedBackup {
  fileName?: string;
  data: Obj;
  available: SectionSelection;
  createdAt: string | null;
  legacy: boolean;
  counts: { songs: number; setlists: number; presets: number; mods: number; pad: number };
}

/** "tessaro-backup-" and the UTC date. */
export function backupFileName(now: Date): string {
  return `tessaro-backup-${now.toISOString().slice(0, 10)}.json`;
}

const arrayOr = <T>(value: unknown, fallback: T[]): T[] => (Array.isArray(value) ? (value as T[]) : fallback);

export function createBackup(document: RepertoireDocument, selection: SectionSelection, now: Date): BackupFile {
  const sections = BACKUP_SECTIONS.filter((s) => selection[s]);
  const data: Obj = { schemaVersion: 3 };
  if (selection.songs) {
    data.tracks = Object.fromEntries(Object.entries(document.tracks).map(([id, t]) => [id, portableTrack(t)]));
    data.setlists = document.setlists;
  }
  if (selection.presets) {
    data.presets = document.presets;
    data.presetGroups = document.presetGroups;
    data.presetDestinations = document.presetDestinations;
  }
  if (selection.mods) {
    data.effects = document.effects;
    data.effectGroups = document.effectGroups;
  }
  if (selection.pad) {
    data.pedalboardBanks = document.pedalboardBanks ?? [];
    data.pedalboardMode = document.pedalboardMode ?? 'banks';
    data.pad = document.pad ?? [];
    data.padMods = document.padMods ?? [];
  }
  return {
    format: BACKUP_FORMAT,
    formatVersion: BACKUP_FORMAT_VERSION,
    createdAt: now.toISOString(),
    schemaVersion: 3,
    sections,
    data: cloneJson(data),
  };
}

const length = (value: unknown) => (Array.isArray(value) ? value.length : 0);

export function readBackup(value: unknown): ParsedBackup {
  if (!isPlainObject(value)) throw new Error(RU_ONLY.backupNotBackup);
  let data: Obj;
  let createdAt: string | null = null;
  let legacy: boolean;
  if (value.format === BACKUP_FORMAT) {
    if (value.formatVersion !== BACKUP_FORMAT_VERSION) throw new Error(RU_ONLY.backupVersion);
    if (!isPlainObject(value.data)) throw new Error(RU_ONLY.backupNoData);
    data = value.data;
    if (typeof value.createdAt === 'string') createdAt = value.createdAt;
    legacy = false;
  } else {
    data = value;
    legacy = true;
  }
  const available: SectionSelection = {
    songs: isPlainObject(data.tracks),
    presets: Array.isArray(data.presets),
    mods: Array.isArray(data.effects),
    pad: Array.isArray(data.pedalboardBanks) || Array.isArray(data.pad) || Array.isArray(data.padMods),
  };
  if (!BACKUP_SECTIONS.some((s) => available[s])) throw new Error(RU_ONLY.backupNoSections);
  const banks = length(data.pedalboardBanks);
  return {
    data,
    available,
    createdAt,
    legacy,
    counts: {
      songs: isPlainObject(data.tracks) ? Object.keys(data.tracks).length : 0,
      setlists: length(data.setlists),
      presets: length(data.presets),
      mods: length(data.effects),
      pad: banks > 0 ? banks : length(data.pad),
    },
  };
}

function restoredTrack(raw: unknown, keepPresets: boolean, keepMods: boolean): unknown {
  if (!isPlainObject(raw)) return raw;
  const track = portableTrack(cloneJson(raw) as Track) as Obj;
  if (Array.isArray(track.blocks)) {
    track.blocks = track.blocks.map((b: unknown) => {
      if (!isPlainObject(b)) return b;
      return {
        ...b,
        presetId: keepPresets ? b.presetId : null,
        overrides: keepMods && isPlainObject(b.overrides) ? b.overrides : {},
      };
    });
  }
  return track;
}

export function applyBackup(document: RepertoireDocument, parsed: ParsedBackup, selection: SectionSelection): RepertoireDocument {
  const chosen = Object.fromEntries(BACKUP_SECTIONS.map((s) => [s, selection[s] && parsed.available[s]])) as SectionSelection;
  if (!BACKUP_SECTIONS.some((s) => chosen[s])) throw new Error(RU_ONLY.backupNoneChosen);
  const data = parsed.data;
  const next = cloneJson(document) as Obj;
  if (chosen.songs) {
    next.tracks = Object.fromEntries(
      Object.entries(data.tracks as Obj).map(([id, t]) => [id, restoredTrack(t, chosen.presets, chosen.mods)]),
    );
    next.setlists = cloneJson(arrayOr(data.setlists, []));
  }
  if (chosen.presets) {
    next.presets = cloneJson(data.presets);
    next.presetGroups = cloneJson(arrayOr(data.presetGroups, []));
    next.presetDestinations = cloneJson(arrayOr(data.presetDestinations, []));
  }
  if (chosen.mods) {
    next.effects = cloneJson(data.effects);
    next.effectGroups = cloneJson(arrayOr(data.effectGroups, []));
  }
  if (chosen.pad) {
    next.pedalboardBanks = cloneJson(arrayOr(data.pedalboardBanks, []));
    next.pad = cloneJson(arrayOr(data.pad, []));
    next.padMods = cloneJson(arrayOr(data.padMods, []));
    next.pedalboardMode = data.pedalboardMode === 'classic' ? 'classic' : 'banks';
  }
  let validated: RepertoireDocument | null = null;
  try {
    const repaired = repairReferences(next);
    validated = repaired && validateRepertoire(pruneSetlists(repaired));
  } catch {
    // A file damaged deep inside is refused like one the validator rejects.
  }
  if (!validated) throw new Error(RU_ONLY.backupDamaged);
  return validated;
}

/** References into sections that were replaced may now point nowhere. */
function repairReferences(doc: Obj): RepertoireDocument | null {
  if (!isPlainObject(doc.tracks) || !Array.isArray(doc.presets)) return null;
  const ids = (list: unknown) => new Set(arrayOr<Obj>(list, []).map((item) => (isPlainObject(item) ? item.id : undefined)));
  const presetIds = ids(doc.presets);
  const modIds = ids(doc.effects);
  const trackIds = new Set(Object.keys(doc.tracks));
  doc.setlists = arrayOr<Obj>(doc.setlists, []).map((s) =>
    isPlainObject(s) && Array.isArray(s.trackIds) ? { ...s, trackIds: s.trackIds.filter((id) => trackIds.has(id)) } : s,
  );
  for (const track of Object.values(doc.tracks)) {
    if (!isPlainObject(track) || !Array.isArray(track.blocks)) continue;
    track.blocks = track.blocks.map((b: unknown) => {
      if (!isPlainObject(b)) return b;
      const overrides = isPlainObject(b.overrides)
        ? Object.fromEntries(Object.entries(b.overrides).filter(([id]) => modIds.has(id)))
        : {};
      return { ...b, presetId: presetIds.has(b.presetId) ? b.presetId : null, overrides } as Block;
    });
  }
  if (Array.isArray(doc.pad)) doc.pad = doc.pad.filter((id) => presetIds.has(id));
  if (Array.isArray(doc.padMods)) doc.padMods = doc.padMods.filter((id) => modIds.has(id));
  if (Array.isArray(doc.pedalboardBanks)) {
    doc.pedalboardBanks = doc.pedalboardBanks.map((bank: unknown) =>
      isPlainObject(bank) && Array.isArray(bank.presetIds)
        ? { ...bank, presetIds: bank.presetIds.map((id: unknown) => (presetIds.has(id) ? id : null)) }
        : bank,
    );
  }
  return doc as RepertoireDocument;
}
