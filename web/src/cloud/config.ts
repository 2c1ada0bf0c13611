// Where the cloud service lives: a setting of the build (TESSARO_CLOUD_API,
// see vite.config.ts), never of the page.
declare const __TESSARO_CLOUD_API__: string;

/** The address without trailing slashes; every call's path is appended to it. */
export function normalizeBase(address: string): string {
  return address.replace(/\/+$/, '');
}

export const CLOUD_BASE: string = normalizeBase(__TESSARO_CLOUD_API__);
