// The sharing dialog as the group panel opens it: bound to this window's
// repertoire, library folder and cloud service.
import { useEffect, useState } from 'react';
import { CloudClient } from '../cloud/client';
import { cloudBase } from '../cloud/config';
import { type ShareDialogProps as SlotProps, type ShareRoom, registerShareDialog } from '../group/shareDialogSlot';
import type { RepertoireDocument } from '../model/types';
import { libraryFiles } from './libraryFiles';
import { publishRepertoire, receiveRepertoire } from './share';
import { ShareDialog, type Sharing } from './ShareDialog';

export interface ShareBinding {
  project: RepertoireDocument;
  folder: string;
  desktop: boolean;
  /** Makes a folder the library folder as it is, importing nothing. */
  storeFolder: (folder: string) => void;
  applyRepertoire: (document: RepertoireDocument) => unknown;
}

let current: ShareBinding | null = null;
let currentRoom: ShareRoom | null = null;

function sharingOf(b: () => ShareBinding, room: () => ShareRoom | null): Sharing {
  return {
    project: b().project,
    load: (token) => new CloudClient(cloudBase(), token).loadRepertoireShare(token),
    publish: (ids, progress) =>
      publishRepertoire(ids, { base: cloudBase(), repertoire: b().project, folder: b().folder, pathExists: libraryFiles.pathExists, publishShare: room()?.publishShare, progress }),
    receive: async (token, shared, progress) => {
      await receiveRepertoire(token, shared, {
        base: cloudBase(),
        desktop: b().desktop,
        files: libraryFiles,
        repertoire: () => b().project,
        folder: () => b().folder,
        storeFolder: (f) => b().storeFolder(f),
        applyRepertoire: (d) => b().applyRepertoire(d),
        progress,
      });
    },
  };
}

function BoundShareDialog({ token, room, onClose }: SlotProps) {
  // The room as the panel shows it now: a publish that ends after the room
  // changed announces in the room of that moment.
  useEffect(() => {
    currentRoom = room;
  });
  const [sharing] = useState(() => sharingOf(() => current as ShareBinding, () => currentRoom));
  return <ShareDialog sharing={sharing} token={token} groupCode={room?.code ?? null} onClose={onClose} />;
}

/**
 * The window's repertoire and library folder as the workspace last showed
 * them, or null without a workspace. Work that outlives the screen that
 * started it (a synchronisation still downloading when the settings console
 * closes) reads them here, where they do not go stale.
 */
export function windowRepertoire(): { project: RepertoireDocument; folder: string } | null {
  return current && { project: current.project, folder: current.folder };
}

/** Keeps the group panel's sharing dialog bound to what the window holds now. */
export function useShareDialog(binding: ShareBinding): void {
  useEffect(() => {
    current = binding;
  });
  useEffect(() => {
    registerShareDialog(BoundShareDialog);
    return () => registerShareDialog(null);
  }, []);
}
