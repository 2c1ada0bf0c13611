// Keyboard shortcuts: chords named by physical keys, so a shortcut works the
// same whatever keyboard layout is active, and the musician's map of actions
// to chords with its storage.
import { type Lang, type TextKey, lookup } from '../i18n';
import { isPlainObject } from '../model/guards';
import { STORAGE_KEYS, readText, writeText } from '../services/storage';

export const SHORTCUT_ACTIONS = [
  'playPause',
  'stop',
  'trackStart',
  'blockStart',
  'blockRepeat',
  'trackRepeat',
  'metronome',
  'previousTrack',
  'nextTrack',
  'previousBlock',
  'nextBlock',
] as const;

export type ShortcutAction = (typeof SHORTCUT_ACTIONS)[number];
/** Each action's chord, or null when it has none. */
export type Shortcuts = Record<ShortcutAction, string | null>;

export const SHORTCUT_LABELS: Record<ShortcutAction, TextKey> = {
  playPause: 'shortcutPlayPause',
  stop: 'controllerStop',
  trackStart: 'jumpTrackStart',
  blockStart: 'jumpBlockStart',
  blockRepeat: 'repeatBlock',
  trackRepeat: 'loopTrack',
  metronome: 'metro',
  previousTrack: 'controllerTrackPrev',
  nextTrack: 'controllerTrackNext',
  previousBlock: 'controllerBlockPrev',
  nextBlock: 'controllerBlockNext',
};

export const DEFAULT_SHORTCUTS: Readonly<Shortcuts> = {
  playPause: 'Space',
  stop: null,
  trackStart: 'Home',
  blockStart: 'Shift+Home',
  blockRepeat: 'KeyL',
  trackRepeat: null,
  metronome: null,
  previousTrack: 'ArrowLeft',
  nextTrack: 'ArrowRight',
  previousBlock: null,
  nextBlock: null,
};

const MODIFIERS = ['Control', 'Alt', 'Shift', 'Meta'] as const;
export type Modifier = (typeof MODIFIERS)[number];

/** Keys taken by what they mean rather than where they sit. */
const NAVIGATION_KEYS = new Set(['Home', 'End', 'PageUp', 'PageDown', 'ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight']);

const PUNCTUATION: Record<string, string> = {
  Comma: ',',
  Period: '.',
  Slash: '/',
  Semicolon: ';',
  Quote: "'",
  Backquote: '`',
  Backslash: '\\',
  BracketLeft: '[',
  BracketRight: ']',
  Minus: '-',
  Equal: '=',
};

const range = (prefix: string, from: number, to: number) => Array.from({ length: to - from + 1 }, (_, i) => `${prefix}${from + i}`);

const VALID_KEYS = new Set<string>([
  ...Array.from({ length: 26 }, (_, i) => `Key${String.fromCharCode(65 + i)}`),
  ...range('Digit', 0, 9),
  ...range('F', 1, 24),
  ...range('Numpad', 0, 9),
  'NumpadAdd',
  'NumpadSubtract',
  'NumpadMultiply',
  'NumpadDivide',
  'NumpadDecimal',
  'Space',
  ...NAVIGATION_KEYS,
  'Insert',
  'Delete',
  ...Object.keys(PUNCTUATION),
]);

/** Chords the program keeps for itself: the settings console and the MIDI cue editor. */
const RESERVED = new Set(['Control+Comma', 'Meta+Comma', 'KeyM', 'Shift+KeyM']);

export type ChordEvent = Pick<KeyboardEvent, 'key' | 'code' | 'ctrlKey' | 'altKey' | 'shiftKey' | 'metaKey' | 'isComposing'> & {
  getModifierState?: (key: string) => boolean;
};

/** The chord a key press makes, or null (text being composed, AltGraph, or a key we do not name). */
export function keyChord(event: ChordEvent): string | null {
  if (event.isComposing || event.getModifierState?.('AltGraph')) return null;
  const key = NAVIGATION_KEYS.has(event.key) ? event.key : event.code;
  if (!VALID_KEYS.has(key)) return null;
  const held: Record<Modifier, boolean> = { Control: event.ctrlKey, Alt: event.altKey, Shift: event.shiftKey, Meta: event.metaKey };
  return [...MODIFIERS.filter((m) => held[m]), key].join('+');
}

/** A key after modifiers that appear at most once each, in the fixed order; reserved chords are not valid. */
export function isValidChord(chord: unknown): chord is string {
  if (typeof chord !== 'string' || RESERVED.has(chord)) return false;
  const parts = chord.split('+');
  const key = parts.pop()!;
  if (!VALID_KEYS.has(key)) return false;
  let next = 0;
  for (const part of parts) {
    const at = MODIFIERS.indexOf(part as Modifier, next);
    if (at < 0) return false;
    next = at + 1;
  }
  return true;
}

/** The first action, in table order, whose chord the press makes. */
export function shortcutAction(event: ChordEvent, shortcuts: Shortcuts): ShortcutAction | null {
  const chord = keyChord(event);
  if (chord === null) return null;
  return SHORTCUT_ACTIONS.find((action) => shortcuts[action] === chord) ?? null;
}

function plainPart(part: string): string {
  if (Object.hasOwn(PUNCTUATION, part)) return PUNCTUATION[part];
  return part.replace(/^(Key|Digit)/, '');
}

const ARROWS: Record<string, string> = { ArrowLeft: '←', ArrowRight: '→', ArrowDown: '↓', ArrowUp: '↑' };

function platformName(): string {
  return typeof navigator === 'undefined' ? '' : navigator.platform;
}

/** The chord as the musician reads it. */
export function formatChord(chord: string, lang: Lang, platform: string = platformName()): string {
  return chord
    .split('+')
    .map((part) => {
      if (part === 'Space') return lookup(lang, 'spaceKey');
      if (part === 'Meta' && /mac/i.test(platform)) return '⌘';
      if (part === 'Control') return 'Ctrl';
      return ARROWS[part] ?? plainPart(part);
    })
    .join('+');
}

/** The chord for a control's key-shortcuts attribute (shortcutAriaKeys elsewhere). */
export function chordAccessKeys(chord: string): string {
  return chord.split('+').map(plainPart).join('+');
}

/** A button title with its shortcut in parentheses (titleWithShortcut elsewhere). */
export function withShortcut(label: string, chord: string | null, lang: Lang): string {
  return chord === null ? label : `${label} (${formatChord(chord, lang)})`;
}

/** The stored map, repaired: invalid chords take their default, a chord already taken goes to the first action only. */
export function loadShortcuts(): Shortcuts {
  let stored: unknown;
  try {
    stored = JSON.parse(readText(STORAGE_KEYS.keyboardShortcuts) ?? 'null');
  } catch {
    stored = null;
  }
  if (!isPlainObject(stored)) return { ...DEFAULT_SHORTCUTS };
  const taken = new Set<string>();
  const result = { ...DEFAULT_SHORTCUTS };
  for (const action of SHORTCUT_ACTIONS) {
    const value = stored[action];
    const chord = value === null || isValidChord(value) ? value : DEFAULT_SHORTCUTS[action];
    if (chord !== null && taken.has(chord)) {
      result[action] = null;
    } else {
      result[action] = chord;
      if (chord !== null) taken.add(chord);
    }
  }
  return result;
}

/** False when storage refused the map. */
export function saveShortcuts(shortcuts: Shortcuts): boolean {
  return writeText(STORAGE_KEYS.keyboardShortcuts, JSON.stringify(shortcuts));
}

export function isDefaultShortcuts(shortcuts: Shortcuts): boolean {
  return SHORTCUT_ACTIONS.every((action) => shortcuts[action] === DEFAULT_SHORTCUTS[action]);
}
