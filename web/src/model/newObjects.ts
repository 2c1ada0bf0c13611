// Ids and defaults of the objects the editors create, and the document-wide
// cascades that keep setlists intact when something is removed.
import { isFiniteNumber } from './guards';
import { renumberBlockNames } from './blockNames';
import { type IdTaken, idsOf, newIds } from './ids';
import { createSetlistMode } from './modes';
import { pruneSetlists } from './setlists';
import { blockDurationSeconds } from './timeline';
import type { AudioStem, Block, PresetDestination, RepertoireDocument, Setlist, Track } from './types';

export { freeId, idsOf, newIds, type IdTaken } from './ids';

/**
 * A new track: `untitled` and `blockWord` are the current language's
 * dictionary texts; `doc` is where it goes, whose track ids it must not reuse.
 */
export function newTrack(now: number, untitled: string, blockWord: string, doc?: RepertoireDocument): Track {
  return {
    id: newIds.track(now, doc ? (id) => Object.hasOwn(doc.tracks, id) : undefined),
    title: untitled,
    hasBacking: false,
    audioStems: [],
    playbackRate: 1,
    defaultBpm: 120,
    defaultSig: [4, 4],
    breakAfterSec: 0,
    blocks: [
      {
        id: newIds.block(now),
        name: `${blockWord} 1`,
        bars: 8,
        bpm: 120,
        sig: [4, 4],
        presetId: null,
        presetLeadSec: 0,
        overrides: {},
        mutedStemIds: [],
      },
    ],
  };
}

export function createTrack(doc: RepertoireDocument, setlistId: string, track: Track): RepertoireDocument {
  return {
    ...doc,
    tracks: { ...doc.tracks, [track.id]: track },
    setlists: doc.setlists.map((s) => (s.id === setlistId ? { ...s, trackIds: [...s.trackIds, track.id] } : s)),
  };
}

/** The block appended after the last one of a track. */
export function appendedBlock(track: Track, now: number, blockWord: string): Block {
  const last = track.blocks[track.blocks.length - 1];
  const block: Block = {
    id: newIds.block(now, idsOf(track.blocks)),
    name: `${blockWord} ${track.blocks.length + 1}`,
    bars: 8,
    bpm: track.defaultBpm ?? 120,
    sig: track.defaultSig ? [...track.defaultSig] : [4, 4],
    presetId: last ? last.presetId : null,
    presetLeadSec: last?.presetLeadSec ?? 0,
    overrides: {},
    mutedStemIds: [],
  };
  if (last && isFiniteNumber(last.startSec)) {
    const end = isFiniteNumber(track.audioDurSec) ? track.audioDurSec : last.startSec + blockDurationSeconds(last);
    if (end > last.startSec) block.startSec = (last.startSec + end) / 2;
  }
  return block;
}

/** A stem made from a file; `taken` holds the ids of the stems it joins. */
export function newStem(now: number, fileName: string, outputId: string, path?: string, index?: number, taken?: IdTaken): AudioStem {
  const dot = fileName.lastIndexOf('.');
  const stem: AudioStem = {
    id: newIds.stem(now, index, taken),
    name: dot > 0 ? fileName.slice(0, dot) : fileName,
    fileName,
    enabled: true,
    solo: false,
    volume: 1,
    offsetMs: 0,
    outputId,
  };
  if (path !== undefined) stem.path = path;
  return stem;
}

/**
 * A new setlist: `newSetName` and `baseModeName` are the `newSet` and
 * `baseMode` texts; `doc` is where it goes, whose setlist ids it must not reuse.
 */
export function newSetlist(now: number, newSetName: string, baseModeName: string, doc?: RepertoireDocument): Setlist {
  const mode = createSetlistMode(baseModeName, newIds.mode(now));
  return { id: newIds.setlist(now, idsOf(doc?.setlists)), name: newSetName, trackIds: [], modes: [mode], defaultModeId: mode.id };
}

export function removeFromSetlist(doc: RepertoireDocument, setlistId: string, trackId: string): RepertoireDocument {
  return {
    ...doc,
    setlists: doc.setlists.map((s) => {
      if (s.id !== setlistId) return s;
      return {
        ...s,
        trackIds: s.trackIds.filter((id) => id !== trackId),
        modes: s.modes?.map((m) => {
          const { [trackId]: _removed, ...trackOverrides } = m.trackOverrides;
          return { ...m, trackOverrides };
        }),
      };
    }),
  };
}

export function deleteTrackEverywhere(doc: RepertoireDocument, trackId: string): RepertoireDocument {
  const { [trackId]: _removed, ...tracks } = doc.tracks;
  return pruneSetlists({ ...doc, tracks });
}

export function deleteSetlist(doc: RepertoireDocument, setlistId: string): RepertoireDocument {
  return { ...doc, setlists: doc.setlists.filter((s) => s.id !== setlistId) };
}

export function removeMode(doc: RepertoireDocument, setlistId: string, modeId: string): RepertoireDocument {
  return {
    ...doc,
    setlists: doc.setlists.map((s) => {
      if (s.id !== setlistId) return s;
      const modes = (s.modes ?? []).filter((m) => m.id !== modeId);
      const next: Setlist = { ...s, modes };
      if (s.defaultModeId === modeId || !modes.some((m) => m.id === s.defaultModeId)) {
        if (modes.length) next.defaultModeId = modes[0].id;
        else delete next.defaultModeId;
      }
      return next;
    }),
  };
}

/** A MIDI destination being set up; the device settings decide when it joins the library. */
export function newMidiDestinationDraft(uuid: () => string = () => crypto.randomUUID()): PresetDestination {
  return { id: `midi-${uuid()}`, kind: 'midi', name: '', portName: '', channel: 1, deviceProfile: 'generic', pcDisplayBase: 1, enabled: true };
}

function blockEnd(track: Track, index: number): number | undefined {
  const next = track.blocks[index + 1];
  if (next && isFiniteNumber(next.startSec)) return next.startSec;
  return isFiniteNumber(track.audioDurSec) ? track.audioDurSec : undefined;
}

/** Splits the block that contains position p; the track is unchanged when none does. */
export function splitBlockAt(track: Track, p: number, now: number, blockWord: string): Track {
  const index = track.blocks.findIndex((b, i) => {
    const start = isFiniteNumber(b.startSec) ? b.startSec : 0;
    const end = blockEnd(track, i);
    return p >= start && (end === undefined || p < end);
  });
  if (index < 0) return track;
  const source = track.blocks[index];
  const added: Block = {
    id: newIds.block(now, idsOf(track.blocks)),
    name: '',
    bars: source.bars,
    bpm: source.bpm,
    sig: [...source.sig],
    presetId: source.presetId,
    presetLeadSec: source.presetLeadSec ?? 0,
    overrides: {},
    mutedStemIds: [],
    startSec: p,
  };
  const blocks = [...track.blocks.slice(0, index + 1), added, ...track.blocks.slice(index + 1)];
  return { ...track, blocks: renumberBlockNames(blocks, blockWord) };
}

/** A copy of a block right after it, starting halfway to the next boundary. */
export function duplicateBlock(track: Track, blockId: string, now: number, blockWord: string): Track {
  const index = track.blocks.findIndex((b) => b.id === blockId);
  if (index < 0) return track;
  const source = track.blocks[index];
  const copy: Block = {
    ...source,
    id: newIds.block(now, idsOf(track.blocks)),
    sig: [...source.sig],
    overrides: { ...source.overrides },
    mutedStemIds: [...(source.mutedStemIds ?? [])],
  };
  if (isFiniteNumber(source.startSec)) {
    const end = blockEnd(track, index) ?? source.startSec + blockDurationSeconds(source);
    copy.startSec = (source.startSec + end) / 2;
  }
  const blocks = [...track.blocks.slice(0, index + 1), copy, ...track.blocks.slice(index + 1)];
  return { ...track, blocks: renumberBlockNames(blocks, blockWord) };
}

/** The editor's replace action: the new stems are all the audio the track has. */
export function replaceStems(track: Track, stems: AudioStem[]): Track {
  const { audioDurSec: _cleared, ...rest } = track;
  const next: Track = {
    ...rest,
    audioStems: stems,
    hasBacking: stems.length > 0,
    blocks: track.blocks.map((b) => ({ ...b, mutedStemIds: [] })),
  };
  return withFirstStemAsAudio(next);
}

export function addStems(track: Track, stems: AudioStem[]): Track {
  return withFirstStemAsAudio({ ...track, audioStems: [...(track.audioStems ?? []), ...stems], hasBacking: true });
}

function withFirstStemAsAudio(track: Track): Track {
  const first = track.audioStems?.[0];
  const next: Track = { ...track };
  delete next.audioName;
  delete next.audioPath;
  if (first) {
    next.audioName = first.fileName;
    if (first.path !== undefined) next.audioPath = first.path;
  }
  return next;
}
