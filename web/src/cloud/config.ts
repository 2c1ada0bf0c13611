// Where the cloud service lives: a setting of the build (TESSARO_CLOUD_API,
// see vite.config.ts), never of the page.
import { isDesktopShell } from '../services/bridge';

declare const __TESSARO_CLOUD_API__: string;

/** The address without trailing slashes; every call's path is appended to it. */
export function normalizeBase(address: string): string {
  return address.replace(/\/+$/, '');
}

export const CLOUD_BASE: string = normalizeBase(__TESSARO_CLOUD_API__);

// Kept for the tab, so a driven window reloaded by its test (say, with a
// share link's address) uses the fake from its first request on.
const DRIVEN_KEY = 'tessaro:driven-cloud-base';

function drivenWindow(): boolean {
  return typeof navigator !== 'undefined' && navigator.webdriver === true && isDesktopShell;
}

function readDriven(): string | null {
  if (!drivenWindow()) return null;
  try {
    const stored = sessionStorage.getItem(DRIVEN_KEY);
    return stored === null ? null : loopbackBase(stored);
  } catch {
    return null;
  }
}

let drivenBase: string | null = readDriven();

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
  const base = loopbackBase(address);
  if (base === null) throw new Error(`not a plain loopback address: ${address}`);
  drivenBase = base;
  if (drivenWindow()) {
    try {
      sessionStorage.setItem(DRIVEN_KEY, base);
    } catch {
      // Only this page then.
    }
  }
}

function loopbackBase(address: string): string | null {
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return null;
  }
  const loopback = url.hostname === 'localhost' || url.hostname === '[::1]' || /^127(\.\d{1,3}){3}$/.test(url.hostname);
  const plain = url.username === '' && url.password === '' && url.search === '' && url.hash === '';
  return loopback && plain && (url.protocol === 'http:' || url.protocol === 'https:') ? normalizeBase(address) : null;
}
