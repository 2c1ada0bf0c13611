import { createContext, useContext } from 'react';
import { isDesktopShell } from '../services/bridge';
import type { UrlParams } from './urlParams';

export interface Runtime {
  /** Inside the desktop shell, or a plain web page without native services. */
  desktop: boolean;
  params: UrlParams;
}

export const RuntimeContext = createContext<Runtime>({
  desktop: isDesktopShell,
  params: { perform: false, groupCode: '', joinGroup: false, shareToken: null },
});

export function useRuntime(): Runtime {
  return useContext(RuntimeContext);
}
