// The desktop window, as far as the interface drives it. Outside the shell
// every call does nothing.
import { invoke, isDesktopShell, listen } from './bridge';
import type { MonitorInfo } from './records/shell';

export const CLOSE_REQUESTED_EVENT = 'tessaro://close-requested';
const DESTROY_WINDOW = 'plugin:window|destroy';
const MAIN = 'main';

/**
 * Takes over the window's close request: the handler answers whether the
 * window may close. Resolves to the function that hands the request back.
 */
export async function onCloseRequested(mayClose: () => boolean | Promise<boolean>): Promise<() => void> {
  if (!isDesktopShell) return () => {};
  return listen<null>(CLOSE_REQUESTED_EVENT, () => {
    void (async () => {
      let allowed = false;
      try {
        allowed = await mayClose();
      } catch (error) {
        console.error('close request', error);
      }
      if (allowed) await invoke(DESTROY_WINDOW, { label: MAIN });
    })();
  });
}

/** What the interface size needs of the window; each call rejects with the shell's text when it fails. */
export interface WindowControls {
  isMaximized(): Promise<boolean>;
  currentMonitor(): Promise<MonitorInfo | null>;
  /** Logical pixels. */
  setSize(width: number, height: number): Promise<void>;
  setZoom(factor: number): Promise<void>;
}

/** The main window's controls; null outside the shell. */
export const mainWindow: WindowControls | null = isDesktopShell
  ? {
      isMaximized: async () => (await invoke('plugin:window|is_maximized', { label: MAIN })) === true,
      currentMonitor: () => invoke('plugin:window|current_monitor', { label: MAIN }),
      setSize: async (width, height) => void (await invoke('plugin:window|set_size', { label: MAIN, value: { width, height } })),
      setZoom: async (factor) => void (await invoke('plugin:webview|set_webview_zoom', { label: MAIN, value: factor })),
    }
  : null;
