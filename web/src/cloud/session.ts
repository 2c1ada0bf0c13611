// The signed-in session and the sign-in waiting for its code, in local
// storage. The session is kept per service address so that two builds never
// share a token. A damaged record reads as absent.
import { STORAGE_KEYS, STORAGE_KEY_PREFIXES, readText, removeKey, writeText } from '../services/storage';

export interface CloudSession {
  token: string;
  userId: string;
  email: string;
}

const nonEmpty = (v: unknown): v is string => typeof v === 'string' && v !== '';

function parse(text: string | null): unknown {
  if (text === null) return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

export function readSession(base: string): CloudSession | null {
  const value = parse(readText(STORAGE_KEY_PREFIXES.cloudSession(base)));
  if (typeof value !== 'object' || value === null) return null;
  const { token, userId, email } = value as Record<string, unknown>;
  if (!nonEmpty(token) || !nonEmpty(userId)) return null;
  return { token, userId, email: typeof email === 'string' ? email : '' };
}

export function writeSession(base: string, session: CloudSession): void {
  writeText(STORAGE_KEY_PREFIXES.cloudSession(base), JSON.stringify({ token: session.token, userId: session.userId, email: session.email }));
}

export function removeSession(base: string): void {
  removeKey(STORAGE_KEY_PREFIXES.cloudSession(base));
}

/** The address a code was sent to, or null. */
export function readPendingEmail(): string | null {
  const value = parse(readText(STORAGE_KEYS.cloudPending));
  if (typeof value !== 'object' || value === null) return null;
  const { email } = value as Record<string, unknown>;
  return nonEmpty(email) ? email : null;
}

export function writePendingEmail(email: string): void {
  writeText(STORAGE_KEYS.cloudPending, JSON.stringify({ email }));
}

export function removePendingEmail(): void {
  removeKey(STORAGE_KEYS.cloudPending);
}
