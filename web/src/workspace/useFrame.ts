// The workspace's project, selection and mode choices, with its operations
// bound. The latest state is also kept in a reference, so an operation that
// resumes after a confirmation works on the project as it is then.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useConfirmation } from '../confirm';
import { useI18n } from '../i18n';
import type { TrackChange } from '../locks/lockedTracks';
import { useTrackLocks } from '../locks/useTrackLocks';
import { type StemChange, readModeChoices } from '../model/modes';
import { newSetlist as makeSetlist, newTrack } from '../model/newObjects';
import { normalizeRepertoire } from '../model/normalize';
import type { RepertoireDocument } from '../model/types';
import { STORAGE_KEYS, readText, writeText } from '../services/storage';
import * as ops from './frame';

export interface FrameHooks {
  /** Called whenever a track is opened: the editor closes its popovers and menus. */
  onTrackOpened?: () => void;
  /** Called with the ids of a track deleted everywhere. */
  onTrackDeleted?: (trackId: string) => void;
  /** Called after the whole repertoire was replaced. */
  onRepertoireReplaced?: () => void;
}

export function useFrame(initialProject: RepertoireDocument, hooks: FrameHooks = {}, now: () => number = Date.now) {
  const { t } = useI18n();
  const confirm = useConfirmation();
  const { locks, locksRef, toggleTrackLock } = useTrackLocks();
  const [frame, setFrame] = useState(() => ops.initialFrame(initialProject, readModeChoices(readText(STORAGE_KEYS.setlistModes))));
  const latest = useRef(frame);
  const hooksRef = useRef(hooks);
  useEffect(() => {
    hooksRef.current = hooks;
  });

  const update = useCallback((step: (state: ops.FrameState) => ops.FrameState) => {
    const before = latest.current;
    const next = step(before);
    if (next !== before) {
      latest.current = next;
      setFrame(next);
      if (next.trackId !== before.trackId) hooksRef.current.onTrackOpened?.();
    }
    return next;
  }, []);

  // Written whole after every change and once at start; a failing write is
  // ignored and the choice lasts until the page is reloaded.
  const { modeChoices } = frame;
  useEffect(() => {
    writeText(STORAGE_KEYS.setlistModes, JSON.stringify(modeChoices));
  }, [modeChoices]);

  const setlist = useMemo(() => ops.currentSetlist(frame), [frame]);
  const mode = useMemo(() => ops.currentMode(frame), [frame]);
  const setlistTracks = useMemo(() => ops.setlistTracks(frame), [frame]);
  const outsideTracks = useMemo(() => ops.tracksOutsideSet(frame), [frame]);
  const track = ops.currentTrack(frame);

  const operations = useMemo(
    () => ({
      openSetlist: (id: string) => update((s) => ops.openSetlist(s, id)),
      /** Answers the new setlist's id. */
      newSetlist: () => update((s) => ops.addSetlist(s, makeSetlist(now(), t('newSet'), t('baseMode'), s.project))).setlistId,
      renameSetlist: (id: string, name: string) => update((s) => ops.renameSetlist(s, id, name)),
      deleteSetlist: (id: string) => update((s) => ops.deleteSetlist(s, id)),
      reorderSetlists: (draggedId: string, targetId: string | null) => update((s) => ops.reorderSetlists(s, draggedId, targetId)),
      createTrack: () => update((s) => ops.createTrack(s, newTrack(now(), t('untitled'), t('block'), s.project))),
      addExistingTrack: (id: string) => update((s) => ops.addExistingTrack(s, id)),
      removeFromSetlist: (id: string) => update((s) => ops.removeFromSetlist(s, id)),
      deleteTrackEverywhere: async (id: string) => {
        const track = latest.current.project.tracks[id];
        if (!track || locksRef.current.has(id)) return;
        const yes = await confirm({ title: t('confirmDelTrack'), name: track.title });
        // The track may have been locked while the question was open.
        if (!yes || locksRef.current.has(id)) return;
        const before = latest.current;
        if (update((s) => ops.deleteTrackEverywhere(s, id)) !== before) hooksRef.current.onTrackDeleted?.(id);
      },
      reorderTracks: (draggedId: string, targetId: string | null) => update((s) => ops.reorderTracks(s, draggedId, targetId)),
      moveTrackInSetlist: (from: number, to: number) => update((s) => ops.moveTrackInSetlist(s, from, to)),
      openTrack: (id: string) => update((s) => ops.openTrack(s, id)),
      openBlock: (id: string) => update((s) => ops.openBlock(s, id)),
      chooseMode: (setlistId: string, modeId: string) => update((s) => ops.chooseMode(s, setlistId, modeId)),
      createMode: (setlistId: string, name: string) => update((s) => ops.createMode(s, setlistId, name, now())),
      removeMode: async (setlistId: string, modeId: string) => {
        const target = latest.current.project.setlists.find((s) => s.id === setlistId)?.modes?.find((m) => m.id === modeId);
        if (!target) return;
        if (await confirm({ title: t('deleteMode'), name: target.name })) update((s) => ops.removeMode(s, setlistId, modeId));
      },
      patchTrack: (trackId: string, change: TrackChange, force = false) =>
        update((s) => ops.patchTrack(s, locksRef.current, trackId, change, force)),
      patchStemState: (trackId: string, stemId: string, change: StemChange) =>
        update((s) => ops.patchStemState(s, locksRef.current, trackId, stemId, change)),
      /** Installs a whole repertoire (import, cloud, share); answers it as normalised. */
      replaceRepertoire: (project: RepertoireDocument) => {
        const normalised = normalizeRepertoire(project, readText(STORAGE_KEYS.legacyMidiPort) ?? '');
        update((s) => ops.replaceProject(s, normalised));
        hooksRef.current.onRepertoireReplaced?.();
        return normalised;
      },
      /** Changes of the document that are not track edits (the library, background linking). */
      updateProject: (change: (project: RepertoireDocument) => RepertoireDocument) =>
        update((s) => {
          const project = change(s.project);
          return project === s.project ? s : { ...s, project };
        }),
    }),
    [update, now, t, confirm, locksRef],
  );

  return {
    frame,
    project: frame.project,
    setlist,
    mode,
    setlistTracks,
    outsideTracks,
    track,
    locks,
    toggleTrackLock,
    ...operations,
  };
}

export type Frame = ReturnType<typeof useFrame>;
