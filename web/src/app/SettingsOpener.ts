import { createContext, useContext } from 'react';

/** Opens the settings console from anywhere below the application shell (the audio problem panel's library button). */
export const SettingsOpenerContext = createContext<() => void>(() => {});

export function useOpenSettings(): () => void {
  return useContext(SettingsOpenerContext);
}
