// The desktop window, as far as the interface drives it. Outside the shell
// every call does nothing.
import { invoke, isDesktopShell, listen } from './bridge';

export const CLOSE_REQUESTED_EVENT = 'tessaro://close-requested';
const DESTROY_WINDOW = 'plugin:window|destroy';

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
      if (allowed) await invoke(DESTROY_WINDOW, { label: 'main' });
    })();
  });
}
