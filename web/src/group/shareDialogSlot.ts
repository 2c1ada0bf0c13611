// Where the repertoire sharing dialog plugs into the group panel. The panel
// decides when it opens and with which token; the dialog itself is another
// part of the program and registers here.
import type { ComponentType } from 'react';
import type { Lang } from '../i18n/lang';

export interface ShareDialogProps {
  /** "send": this device shares; "receive": it takes what the token names. */
  mode: 'send' | 'receive';
  /** The share token to receive, or null. */
  token: string | null;
  lang: Lang;
  /** The group room this device is connected to, or null: its code goes into the link and a published token is announced there. */
  room: ShareRoom | null;
  onClose: () => void;
}

export interface ShareRoom {
  code: string;
  /** Announces a published token to the room; false when this device cannot (not the internet master). */
  publishShare: (token: string) => boolean;
}

let dialog: ComponentType<ShareDialogProps> | null = null;

export function registerShareDialog(component: ComponentType<ShareDialogProps> | null): void {
  dialog = component;
}

export function registeredShareDialog(): ComponentType<ShareDialogProps> | null {
  return dialog;
}
