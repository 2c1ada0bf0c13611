export * from './types';
export { validateRepertoire } from './validate';
export { blockDurationSeconds, blockTimeline, precountClickCount, type BlockTimeline } from './timeline';
export {
  normalizeRepertoire,
  normalizeTrack,
  normalizePresetRouting,
  normalizeModifications,
  normalizePedalboardBanks,
} from './normalize';
export { normalizeMidiCues } from './midiCues';
export { renumberBlockNames } from './blockNames';
export { pruneSetlists, compactTrackOverride, clearMissingPresetRefs } from './setlists';
export {
  toPortableRepertoire,
  portableTrack,
  referencedAudioFileNames,
  attachPathsByFileName,
  withLocalPaths,
} from './portable';
export { selectSharedRepertoire, mergeSharedRepertoire } from './share';
export * from './modes';
export * from './newObjects';
