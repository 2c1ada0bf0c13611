import type { SetlistMode } from './types';

export function createSetlistMode(name: string, id: string): SetlistMode {
  return { id, name: name.trim(), trackOverrides: {} };
}
