// Shape checks shared by the validator and the normaliser. Every one of them
// accepts any value and never throws.

export type Obj = Record<string, unknown>;

export function isPlainObject(value: unknown): value is Obj {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

export function isFiniteNumber(value: unknown): value is number {
  return typeof value === 'number' && Number.isFinite(value);
}

export function isInteger(value: unknown): value is number {
  return isFiniteNumber(value) && Number.isInteger(value);
}

export function isIntIn(value: unknown, min: number, max: number): value is number {
  return isInteger(value) && value >= min && value <= max;
}

export function isString(value: unknown): value is string {
  return typeof value === 'string';
}

export function optString(value: unknown): boolean {
  return value === undefined || typeof value === 'string';
}

export function optFinite(value: unknown): boolean {
  return value === undefined || isFiniteNumber(value);
}

export function optBoolean(value: unknown): boolean {
  return value === undefined || typeof value === 'boolean';
}

export function isStringArray(value: unknown): value is string[] {
  return Array.isArray(value) && value.every(isString);
}

/** Numbers for settings: rounded half away from zero, then clamped. */
export function roundClamp(value: number, min: number, max: number): number {
  const rounded = Math.sign(value) * Math.round(Math.abs(value));
  return Math.min(max, Math.max(min, rounded));
}

export function clamp(value: number, min: number, max: number): number {
  return Math.min(max, Math.max(min, value));
}

/** A deep copy of plain JSON data; anything that is not JSON is dropped. */
export function cloneJson<T>(value: T): T {
  return value === undefined ? value : (JSON.parse(JSON.stringify(value)) as T);
}
