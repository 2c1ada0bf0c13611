// Options of the shell's own file dialogs.

export interface FileFilter {
  name: string;
  extensions: string[];
}

export interface SaveDialogOptions {
  defaultPath?: string;
  filters?: FileFilter[];
}

export interface OpenDialogOptions {
  multiple?: boolean;
  filters?: FileFilter[];
}
