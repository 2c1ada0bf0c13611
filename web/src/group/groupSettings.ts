// Build settings of the group layer and this device's stored group values.
import { isDesktopShell } from '../services/bridge';
import { STORAGE_KEYS, readText, writeText } from '../services/storage';

declare const __TESSARO_GROUP_SERVER__: string;
declare const __TESSARO_PUBLIC_URL__: string;

// A page built without the program's settings (a test harness) still loads.
const UNSET = 'https://app.tessaro.invalid/';

/** The group server, a setting of the build (tests point it at a fake). */
export const GROUP_SERVER_URL: string = typeof __TESSARO_GROUP_SERVER__ === 'string' ? __TESSARO_GROUP_SERVER__ : UNSET;

// Kept for the tab, so a driven window reloaded by its test uses the fake
// group server from its first request on.
const DRIVEN_KEY = 'tessaro:driven-group-server';

function drivenWindow(): boolean {
  return typeof navigator !== 'undefined' && navigator.webdriver === true && isDesktopShell;
}

/** The address as a plain loopback http(s) origin without trailing slashes, or null. */
function loopbackServer(address: string): string | null {
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return null;
  }
  const loopback = url.hostname === 'localhost' || url.hostname === '[::1]' || /^127(\.\d{1,3}){3}$/.test(url.hostname);
  const plain = url.username === '' && url.password === '' && url.search === '' && url.hash === '';
  return loopback && plain && (url.protocol === 'http:' || url.protocol === 'https:') ? address.replace(/\/+$/, '') : null;
}

/** The group server in use: the build's, unless a WebDriver test pointed its window at a fake. */
export function groupServerUrl(): string {
  if (!drivenWindow()) return GROUP_SERVER_URL;
  try {
    const stored = sessionStorage.getItem(DRIVEN_KEY);
    return (stored === null ? null : loopbackServer(stored)) ?? GROUP_SERVER_URL;
  } catch {
    return GROUP_SERVER_URL;
  }
}

/**
 * Reached only from the hook a window driven by WebDriver installs
 * (automation.ts). Only a plain loopback address is taken, so no page can
 * send the group's master token to an address it was handed. The page's
 * group session reads it when it is first built: the test reloads the page.
 */
export function pointDrivenWindowAtGroupServer(address: string): void {
  const server = loopbackServer(address);
  if (server === null || !drivenWindow()) throw new Error(`not a plain loopback address in a driven window: ${address}`);
  sessionStorage.setItem(DRIVEN_KEY, server);
}

/** The web interface that a join link opens: the program's public address. */
export const JOIN_LINK_BASE: string = typeof __TESSARO_PUBLIC_URL__ === 'string' ? __TESSARO_PUBLIC_URL__ : UNSET;

const NAME_LIMIT = 32;
const LATENCY_MIN = -500;
const LATENCY_MAX = 2000;

/** The six digits as "123 456". */
export function formatRoomCode(code: string): string {
  const digits = code.replace(/\D/g, '').slice(0, 6);
  return digits.length > 3 ? `${digits.slice(0, 3)} ${digits.slice(3)}` : digits;
}

export function joinLink(base: string, code: string): string {
  const url = new URL(base);
  url.searchParams.set('group', code);
  return url.toString();
}

/** The name as used: trimmed and cut to 32 characters; empty when blank. */
export function cleanDeviceName(text: string): string {
  return [...text.trim()].slice(0, NAME_LIMIT).join('').trim();
}

export type DeviceKind = 'tablet' | 'phone' | 'computer' | 'device';

export function deviceKind(nav: { userAgent?: string; maxTouchPoints?: number } | undefined): DeviceKind {
  if (!nav || typeof nav.userAgent !== 'string') return 'device';
  const ua = nav.userAgent;
  if (/iPad|Tablet/i.test(ua) || (/Android/i.test(ua) && !/Mobile/i.test(ua))) return 'tablet';
  if (/Macintosh/i.test(ua) && (nav.maxTouchPoints ?? 0) > 1) return 'tablet';
  if (/Mobi|iPhone|iPod|Android/i.test(ua)) return 'phone';
  return 'computer';
}

export function storedDeviceName(): string | null {
  const name = cleanDeviceName(readText(STORAGE_KEYS.groupDeviceName) ?? '');
  return name === '' ? null : name;
}

export function storeDeviceName(name: string): void {
  writeText(STORAGE_KEYS.groupDeviceName, name);
}

/** Clamped to -500..2000 and rounded; anything that is not a number reads as 0. */
export function clampLatency(value: unknown): number {
  const n = typeof value === 'number' ? value : typeof value === 'string' && value.trim() !== '' ? Number(value) : Number.NaN;
  if (!Number.isFinite(n)) return 0;
  return Math.min(LATENCY_MAX, Math.max(LATENCY_MIN, Math.round(n)));
}

export function readGroupLatency(): number {
  return clampLatency(readText(STORAGE_KEYS.groupOutputLatency));
}

export function saveGroupLatency(value: unknown): number {
  const saved = clampLatency(value);
  writeText(STORAGE_KEYS.groupOutputLatency, String(saved));
  return saved;
}
