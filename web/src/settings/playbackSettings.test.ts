import { describe, expect, it } from 'vitest';
import { readPlaybackSettings } from './playbackSettings';

const NO_LEGACY = { metroSound: null, blockEditMode: null };

describe('stored playback settings', () => {
  it.each([
    ['nothing stored', null, NO_LEGACY, { metroSoundId: 0, snapToBeats: true, returnToStart: true, blockEditMode: 'milliseconds' }],
    [
      'a whole record',
      { metroSoundId: 4, snapToBeats: false, returnToStart: false, blockEditMode: 'bars' },
      { metroSound: '2', blockEditMode: 'milliseconds' },
      { metroSoundId: 4, snapToBeats: false, returnToStart: false, blockEditMode: 'bars' },
    ],
    [
      'a click sound of 7 takes the separately stored sound',
      { metroSoundId: 7 },
      { metroSound: '3', blockEditMode: null },
      { metroSoundId: 3, snapToBeats: true, returnToStart: true, blockEditMode: 'milliseconds' },
    ],
    ['a click sound of 7 without a separate one is 0', { metroSoundId: 7 }, { metroSound: '9', blockEditMode: null }, { metroSoundId: 0 }],
    ['a click sound given as text is not a sound', { metroSoundId: '2' }, { metroSound: ' ', blockEditMode: null }, { metroSoundId: 0 }],
    ['the older edit mode key', {}, { metroSound: null, blockEditMode: 'bars' }, { blockEditMode: 'bars' }],
    [
      'values of the wrong type',
      { snapToBeats: 'no', returnToStart: 0, blockEditMode: 'beats' },
      { metroSound: '1.5', blockEditMode: 'BARS' },
      { metroSoundId: 0, snapToBeats: true, returnToStart: true, blockEditMode: 'milliseconds' },
    ],
  ])('%s', (_, stored, legacy, expected) => {
    expect(readPlaybackSettings(stored, legacy)).toMatchObject(expected);
  });
});
