import type { ParsedBackup, SectionSelection } from '../persistence/backup';
import type { RepertoireDocument } from '../model/types';

export type SectionCounts = Record<keyof SectionSelection, number>;

/** What the current project would put into a backup, section by section. */
export function projectCounts(project: RepertoireDocument): SectionCounts {
  return {
    songs: Object.keys(project.tracks).length,
    presets: project.presets.length,
    mods: project.effects.length,
    pad: project.pedalboardBanks ? project.pedalboardBanks.length : (project.pad?.length ?? 0),
  };
}

export function fileCounts(parsed: ParsedBackup): SectionCounts {
  const { songs, presets, mods, pad } = parsed.counts;
  return { songs, presets, mods, pad };
}
