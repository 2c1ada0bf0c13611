// Where the cloud service lives: a setting of the build (TESSARO_CLOUD_API,
// see vite.config.ts), never of the page.
declare const __TESSARO_CLOUD_API__: string;

/** The address without trailing slashes; every call's path is appended to it. */
export function normalizeBase(address: string): string {
  return address.replace(/\/+$/, '');
}

export const CLOUD_BASE: string = normalizeBase(__TESSARO_CLOUD_API__);

let drivenBase: string | null = null;

/** The service in use: the build's, unless a WebDriver test pointed its window at a fake. */
export function cloudBase(): string {
  return drivenBase ?? CLOUD_BASE;
}

/**
 * Reached only from the hook a window driven by WebDriver installs
 * (automation.ts), so a whole-program test can run the real panels against
 * its fake service. Only a plain loopback address is taken: the sign-in never
 * leaves this machine for an address the page was handed.
 */
export function pointDrivenWindowAt(address: string): void {
  const url = new URL(address);
  const loopback = url.hostname === 'localhost' || url.hostname === '[::1]' || /^127(\.\d{1,3}){3}$/.test(url.hostname);
  const plain = url.username === '' && url.password === '' && url.search === '' && url.hash === '';
  if (!loopback || !plain || (url.protocol !== 'http:' && url.protocol !== 'https:')) {
    throw new Error(`not a plain loopback address: ${address}`);
  }
  drivenBase = normalizeBase(address);
}
