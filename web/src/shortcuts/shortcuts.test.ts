import { afterEach, describe, expect, it } from 'vitest';
import { failWrites } from '../test/storage';
import {
  type ChordEvent,
  DEFAULT_SHORTCUTS,
  type Shortcuts,
  chordAccessKeys,
  formatChord,
  isValidChord,
  keyChord,
  loadShortcuts,
  saveShortcuts,
  shortcutAction,
  withShortcut,
} from './shortcuts';

afterEach(() => localStorage.clear());

function press(code: string, extra: Partial<ChordEvent> & { altGraph?: boolean } = {}): ChordEvent {
  const { altGraph = false, ...rest } = extra;
  return {
    key: code.replace(/^Key/, '').toLowerCase(),
    code,
    ctrlKey: false,
    altKey: false,
    shiftKey: false,
    metaKey: false,
    isComposing: false,
    getModifierState: (name) => name === 'AltGraph' && altGraph,
    ...rest,
  };
}

describe('keyChord', () => {
  it.each([
    ['a letter by its place, whatever the layout prints', press('KeyA', { key: 'ф' }), 'KeyA'],
    ['Shift with L', press('KeyL', { shiftKey: true, key: 'L' }), 'Shift+KeyL'],
    ['all modifiers in their fixed order', press('Digit5', { metaKey: true, shiftKey: true, altKey: true, ctrlKey: true }), 'Control+Alt+Shift+Meta+Digit5'],
    ['Space', press('Space', { key: ' ' }), 'Space'],
    ['a navigation key by its meaning', press('Numpad4', { key: 'ArrowLeft' }), 'ArrowLeft'],
    ['Home with Shift', press('Numpad7', { key: 'Home', shiftKey: true }), 'Shift+Home'],
    ['a numpad digit by its place', press('Numpad4', { key: '4' }), 'Numpad4'],
    ['Meta with Comma', press('Comma', { key: ',', metaKey: true }), 'Meta+Comma'],
    ['Shift alone', press('ShiftLeft', { key: 'Shift', shiftKey: true }), null],
    ['a key we do not name', press('IntlBackslash', { key: '<' }), null],
    ['Enter', press('Enter', { key: 'Enter' }), null],
    ['text being composed', press('KeyA', { isComposing: true }), null],
    ['AltGraph held', press('KeyQ', { altGraph: true, key: '@' }), null],
  ])('%s', (_, event, chord) => {
    expect(keyChord(event)).toBe(chord);
  });
});

describe('isValidChord', () => {
  it.each([
    ['Space', true],
    ['Control+Alt+Shift+Meta+F24', true],
    ['Control+KeyM', true],
    ['Alt+NumpadDecimal', true],
    ['Shift+Control+KeyA', false],
    ['Control+Control+KeyA', false],
    ['Ctrl+KeyA', false],
    ['Control+Comma', false],
    ['Meta+Comma', false],
    ['KeyM', false],
    ['Shift+KeyM', false],
    ['F25', false],
    ['Control', false],
    ['Control+', false],
    ['', false],
    [null, false],
    [42, false],
  ])('%j is %s', (chord, valid) => {
    expect(isValidChord(chord)).toBe(valid);
  });
});

describe('shortcutAction', () => {
  it('finds the first action of the table with the chord', () => {
    const map: Shortcuts = { ...DEFAULT_SHORTCUTS, nextBlock: 'KeyN', stop: 'KeyN' };
    expect(shortcutAction(press('KeyN'), map)).toBe('stop');
    expect(shortcutAction(press('Home', { key: 'Home', shiftKey: true }), map)).toBe('blockStart');
    expect(shortcutAction(press('KeyQ'), map)).toBeNull();
    expect(shortcutAction(press('ShiftLeft', { key: 'Shift' }), map)).toBeNull();
  });
});

describe('chords as the musician reads them', () => {
  it.each([
    ['Meta+KeyS', 'en', 'MacIntel', '⌘+S'],
    ['Meta+KeyS', 'en', 'Linux x86_64', 'Meta+S'],
    ['Space', 'ru', 'Linux x86_64', 'Пробел'],
    ['Space', 'en', 'Linux x86_64', 'Space'],
    ['Control+ArrowLeft', 'en', 'Win32', 'Ctrl+←'],
    ['Shift+ArrowUp', 'ru', 'Win32', 'Shift+↑'],
    ['Alt+BracketLeft', 'en', 'Win32', 'Alt+['],
    ['Shift+Quote', 'en', 'Win32', "Shift+'"],
    ['Digit5', 'en', 'Win32', '5'],
    ['Numpad5', 'en', 'Win32', 'Numpad5'],
    ['Shift+Home', 'ru', 'Win32', 'Shift+Home'],
  ] as const)('%s in %s on %s reads %s', (chord, lang, platform, text) => {
    expect(formatChord(chord, lang, platform)).toBe(text);
  });

  it.each([
    ['Control+Shift+Backslash', 'Control+Shift+\\'],
    ['Meta+KeyS', 'Meta+S'],
    ['ArrowLeft', 'ArrowLeft'],
    ['Space', 'Space'],
    ['Alt+Digit0', 'Alt+0'],
  ])('%s for assistive technology is %s', (chord, keys) => {
    expect(chordAccessKeys(chord)).toBe(keys);
  });

  it('puts the chord after a button title', () => {
    expect(withShortcut('Play', 'Space', 'ru')).toBe('Play (Пробел)');
    expect(withShortcut('Play', null, 'en')).toBe('Play');
  });
});

describe('stored shortcuts', () => {
  it.each([
    ['nothing stored', null, {}],
    ['unparsable JSON', '{"playPause":', {}],
    ['a list', '["KeyL"]', {}],
    ['a chord taken twice goes to the first action', '{"playPause":"KeyL","blockRepeat":"KeyL"}', { playPause: 'KeyL', blockRepeat: null }],
    ['a stored chord taken by an earlier default', '{"stop":"Space"}', { playPause: 'Space', stop: null }],
    ['modifiers out of order take the default', '{"playPause":"Shift+Control+KeyA"}', { playPause: 'Space' }],
    ['a reserved chord takes the default', '{"trackStart":"KeyM"}', { trackStart: 'Home' }],
    ['null unassigns', '{"playPause":null,"nextTrack":null}', { playPause: null, nextTrack: null }],
    ['a number takes the default', '{"nextTrack":3}', { nextTrack: 'ArrowRight' }],
  ])('%s', (_, stored, changes) => {
    if (stored !== null) localStorage.setItem('tessaro.keyboardShortcuts', stored);
    expect(loadShortcuts()).toEqual({ ...DEFAULT_SHORTCUTS, ...changes });
  });

  it('saves the map and reads it back; a refused write answers false', () => {
    const map: Shortcuts = { ...DEFAULT_SHORTCUTS, stop: 'Control+Alt+KeyS', playPause: null };
    expect(saveShortcuts(map)).toBe(true);
    expect(loadShortcuts()).toEqual(map);
    failWrites();
    expect(saveShortcuts(DEFAULT_SHORTCUTS)).toBe(false);
    expect(loadShortcuts()).toEqual(map);
  });
});
