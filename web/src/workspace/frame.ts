// The working project and what is selected in it, with every operation of
// the workspace as a pure step from one state to the next. Each step leaves a
// consistent selection: an open track exists (or none is open) and the open
// block belongs to it. A step that changes nothing returns the same state.
import { patchTrack as patchLockedTrack, type TrackChange } from '../locks/lockedTracks';
import { type ModeChoices, type StemChange, createMode as addMode, patchStemState as patchStem, resolveSetlistMode, resolveSetlistTracks } from '../model/modes';
import {
  createTrack as addTrack,
  deleteSetlist as dropSetlist,
  deleteTrackEverywhere as dropTrack,
  removeFromSetlist as dropFromSetlist,
  removeMode as dropMode,
} from '../model/newObjects';
import type { RepertoireDocument, Setlist, SetlistMode, Track } from '../model/types';
import { arrayMove, dropMove } from '../ui/SortableList';

export interface FrameState {
  project: RepertoireDocument;
  /** The current setlist's id as chosen; see `currentSetlist` for the one in effect. */
  setlistId: string;
  trackId: string | null;
  blockId: string | null;
  modeChoices: ModeChoices;
}

/** The chosen setlist, else the first one, else none. */
export function currentSetlist(state: FrameState): Setlist | null {
  const { setlists } = state.project;
  return setlists.find((s) => s.id === state.setlistId) ?? setlists[0] ?? null;
}

export function currentMode(state: FrameState): SetlistMode | null {
  const setlist = currentSetlist(state);
  return setlist ? resolveSetlistMode(setlist, state.modeChoices[setlist.id]) : null;
}

export function setlistTracks(state: FrameState): Track[] {
  const setlist = currentSetlist(state);
  return setlist ? resolveSetlistTracks(state.project, setlist, state.modeChoices[setlist.id]) : [];
}

export function tracksOutsideSet(state: FrameState): Track[] {
  const listed = new Set(currentSetlist(state)?.trackIds ?? []);
  return Object.values(state.project.tracks).filter((t) => !listed.has(t.id));
}

export function currentTrack(state: FrameState): Track | null {
  return state.trackId !== null && Object.hasOwn(state.project.tracks, state.trackId) ? state.project.tracks[state.trackId] : null;
}

function firstTrackOf(project: RepertoireDocument, setlist: Setlist | null | undefined): string {
  return setlist?.trackIds.find((id) => Object.hasOwn(project.tracks, id)) ?? '';
}

/** Opens a track of the project with its first block; an unknown id opens none. */
export function openTrack(state: FrameState, id: string): FrameState {
  const track = id !== '' && Object.hasOwn(state.project.tracks, id) ? state.project.tracks[id] : null;
  const trackId = track?.id ?? null;
  const blockId = track?.blocks[0]?.id ?? null;
  if (trackId === state.trackId && blockId === state.blockId) return state;
  return { ...state, trackId, blockId };
}

/** Selects a block of the open track. */
export function openBlock(state: FrameState, id: string): FrameState {
  if (state.blockId === id || !currentTrack(state)?.blocks.some((b) => b.id === id)) return state;
  return { ...state, blockId: id };
}

/** The first setlist current, with its first existing track open. */
export function initialFrame(project: RepertoireDocument, modeChoices: ModeChoices): FrameState {
  const first = project.setlists[0];
  return openTrack({ project, setlistId: first?.id ?? '', trackId: null, blockId: null, modeChoices }, firstTrackOf(project, first));
}

export function openSetlist(state: FrameState, id: string): FrameState {
  const setlist = state.project.setlists.find((s) => s.id === id);
  if (!setlist) return state;
  return openTrack({ ...state, setlistId: id }, firstTrackOf(state.project, setlist));
}

/** Appends a setlist and makes it current with nothing open. */
export function addSetlist(state: FrameState, setlist: Setlist): FrameState {
  const project = { ...state.project, setlists: [...state.project.setlists, setlist] };
  return { ...state, project, setlistId: setlist.id, trackId: null, blockId: null };
}

function withSetlist(state: FrameState, id: string, change: (s: Setlist) => Setlist): FrameState {
  const index = state.project.setlists.findIndex((s) => s.id === id);
  if (index < 0) return state;
  const setlists = [...state.project.setlists];
  setlists[index] = change(setlists[index]);
  return { ...state, project: { ...state.project, setlists } };
}

/** The name as typed, blank included. */
export function renameSetlist(state: FrameState, id: string, name: string): FrameState {
  return withSetlist(state, id, (s) => (s.name === name ? s : { ...s, name }));
}

/** Tracks stay. When the current setlist goes, the first remaining one opens with its first track. */
export function deleteSetlist(state: FrameState, id: string): FrameState {
  if (!state.project.setlists.some((s) => s.id === id)) return state;
  const wasCurrent = currentSetlist(state)?.id === id;
  const project = dropSetlist(state.project, id);
  if (!wasCurrent) return { ...state, project };
  const first = project.setlists[0];
  return openTrack({ ...state, project, setlistId: first?.id ?? '' }, firstTrackOf(project, first));
}

export function reorderSetlists(state: FrameState, draggedId: string, targetId: string | null): FrameState {
  const move = dropMove(state.project.setlists.map((s) => s.id), draggedId, targetId);
  if (!move) return state;
  return { ...state, project: { ...state.project, setlists: arrayMove(state.project.setlists, move.from, move.to) } };
}

/** A new track at the end of the current setlist, open with its block. */
export function createTrack(state: FrameState, track: Track): FrameState {
  const setlist = currentSetlist(state);
  if (!setlist || Object.hasOwn(state.project.tracks, track.id)) return state;
  return openTrack({ ...state, setlistId: setlist.id, project: addTrack(state.project, setlist.id, track) }, track.id);
}

export function addExistingTrack(state: FrameState, trackId: string): FrameState {
  const setlist = currentSetlist(state);
  if (!setlist || !Object.hasOwn(state.project.tracks, trackId)) return state;
  const next = withSetlist(state, setlist.id, (s) => ({ ...s, trackIds: [...s.trackIds, trackId] }));
  return openTrack({ ...next, setlistId: setlist.id }, trackId);
}

/** The track leaves the current setlist and its modes, not the project. */
export function removeFromSetlist(state: FrameState, trackId: string): FrameState {
  const setlist = currentSetlist(state);
  if (!setlist?.trackIds.includes(trackId)) return state;
  const project = dropFromSetlist(state.project, setlist.id, trackId);
  const next = { ...state, project, setlistId: setlist.id };
  return state.trackId === trackId ? openTrack(next, firstTrackOf(project, currentSetlist(next))) : next;
}

/** The track leaves the project, every setlist and every mode. The caller checks the lock. */
export function deleteTrackEverywhere(state: FrameState, trackId: string): FrameState {
  if (!Object.hasOwn(state.project.tracks, trackId)) return state;
  const next = { ...state, project: dropTrack(state.project, trackId) };
  return state.trackId === trackId ? openTrack(next, firstTrackOf(next.project, currentSetlist(next))) : next;
}

/** Moves one entry of the current setlist's running order; a repeated track id moves by its position. */
export function moveTrackInSetlist(state: FrameState, from: number, to: number): FrameState {
  const setlist = currentSetlist(state);
  const count = setlist?.trackIds.length ?? 0;
  if (!setlist || from === to || from < 0 || to < 0 || from >= count || to >= count) return state;
  return withSetlist(state, setlist.id, (s) => ({ ...s, trackIds: arrayMove(s.trackIds, from, to) }));
}

export function reorderTracks(state: FrameState, draggedId: string, targetId: string | null): FrameState {
  const move = dropMove(currentSetlist(state)?.trackIds ?? [], draggedId, targetId);
  return move ? moveTrackInSetlist(state, move.from, move.to) : state;
}

export function chooseMode(state: FrameState, setlistId: string, modeId: string): FrameState {
  const setlist = state.project.setlists.find((s) => s.id === setlistId);
  if (!setlist?.modes?.some((m) => m.id === modeId) || state.modeChoices[setlistId] === modeId) return state;
  return { ...state, modeChoices: { ...state.modeChoices, [setlistId]: modeId } };
}

/** A mode from a non-blank name, current from now on. */
export function createMode(state: FrameState, setlistId: string, name: string, now: number): FrameState {
  const made = addMode(state.project, setlistId, name, now);
  if (!made) return state;
  return { ...state, project: made.doc, modeChoices: { ...state.modeChoices, [setlistId]: made.modeId } };
}

/** After confirmation: the first remaining mode becomes the choice, "" when none remains. */
export function removeMode(state: FrameState, setlistId: string, modeId: string): FrameState {
  const setlist = state.project.setlists.find((s) => s.id === setlistId);
  if (!setlist?.modes?.some((m) => m.id === modeId)) return state;
  const project = dropMode(state.project, setlistId, modeId);
  const remaining = project.setlists.find((s) => s.id === setlistId)?.modes ?? [];
  return { ...state, project, modeChoices: { ...state.modeChoices, [setlistId]: remaining[0]?.id ?? '' } };
}

/** Every track edit comes through here; a locked track changes only when forced. */
export function patchTrack(state: FrameState, locks: ReadonlySet<string>, trackId: string, change: TrackChange, force = false): FrameState {
  const project = patchLockedTrack(state.project, locks, trackId, change, force);
  if (project === state.project) return state;
  // A change may have removed the open block.
  const track = project.tracks[trackId];
  const blockGone = state.trackId === trackId && !track.blocks.some((b) => b.id === state.blockId);
  return { ...state, project, blockId: blockGone ? (track.blocks[0]?.id ?? null) : state.blockId };
}

export function patchStemState(state: FrameState, locks: ReadonlySet<string>, trackId: string, stemId: string, change: StemChange): FrameState {
  const project = patchStem(state.project, { locked: locks.has(trackId), setlist: currentSetlist(state), mode: currentMode(state) }, trackId, stemId, change);
  return project === state.project ? state : { ...state, project };
}

/** A whole new (already normalised) project: its first setlist current, its first track open. */
export function replaceProject(state: FrameState, project: RepertoireDocument): FrameState {
  return initialFrame(project, state.modeChoices);
}
