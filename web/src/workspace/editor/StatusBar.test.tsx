import { cleanup, render } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { I18nProvider } from '../../i18n';
import type { Track } from '../../model/types';
import { block, track } from '../../test/fixtures';
import { StatusBar } from './StatusBar';

afterEach(cleanup);

describe('the status bar\'s tempo', () => {
  it.each<[string, Track | null, string]>([
    ['the track\'s own tempo', track('a', { defaultBpm: 100, blocks: [block('b1', { bpm: 90 })] }), '100 BPM'],
    // A block of another tempo is not the track's: without its own the track counts at 120, as the head shows.
    ['120 when the track has none, whatever its blocks', track('a', { blocks: [block('b1', { bpm: 90 })] }), '120 BPM'],
    ['a dash without a track', null, '—'],
  ])('%s', (_name, open, shown) => {
    render(
      <I18nProvider>
        <StatusBar track={open} midiConnected={0} midiTotal={0} />
      </I18nProvider>,
    );
    expect(document.querySelectorAll('.app-statusbar .status-value')[2]?.textContent).toBe(shown);
  });
});
