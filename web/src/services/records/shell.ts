// Options of the shell's own file dialogs, and the window's monitor.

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
  directory?: boolean;
  title?: string;
  defaultPath?: string;
}

export interface PhysicalSize {
  width: number;
  height: number;
}

/** A monitor as the window commands describe it, in physical pixels. */
export interface MonitorInfo {
  name: string | null;
  size: PhysicalSize;
  position: { x: number; y: number };
  workArea: { position: { x: number; y: number }; size: PhysicalSize };
  scaleFactor: number;
}
