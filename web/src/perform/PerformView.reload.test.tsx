// A song changed under its own id while the stage screen shows it: a backup
// restored, a sync pull, a file relinked. The engine's stems are those the
// workspace's own loader put there, so what is heard is told by the files
// the engine holds while it plays, not by what the screen says.
import { act, fireEvent, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import type { AudioStem, Track } from '../model/types';
import { advance, groupStageTests, mount, playLabel, props, song, text } from '../test/groupStage';
import { heldAudio } from '../test/heldAudio';

groupStageTests();

// Each case runs on virtual time; it must decide the same way every run.
const REPEATS = { repeats: 5 };

const stem = (id: string, path: string, extra: Partial<AudioStem> = {}): AudioStem => ({ id, name: id, fileName: path.split('/').pop()!, path, enabled: true, volume: 1, ...extra });
const a = song('a', { audioStems: [stem('st1', '/music/a.wav')] });
const b = song('b', { audioStems: [stem('st1', '/music/b.wav')] });

const press = () => act(() => document.querySelector<HTMLButtonElement>('.play-btn')!.click());
const caption = () => text('.pf-timer .rem-k');

async function manualAdvance() {
  fireEvent.click(document.querySelector('.pf-gear')!);
  fireEvent.click(screen.getByRole('switch', { name: 'Auto-advance tracks' }));
  fireEvent.click(document.querySelector('.pf-gear')!);
  await advance(100);
}

function stage(tracks: Track[], files: string[]) {
  const audio = heldAudio(files);
  const view = mount(props(tracks, audio.props), true, audio.fake);
  return { view, audio };
}

describe('a song changed under its own id while it is on stage', () => {
  const changes = [
    { change: 'a backup restored with another take', now: song('a', { title: 'Song a new take', audioStems: [stem('take2', '/music/a-take2.wav')] }), title: 'Song a new take', heard: ['/music/a-take2.wav'] },
    { change: 'a sync pull with another file for its stem', now: song('a', { audioStems: [stem('st1', '/music/a-take2.wav')] }), title: 'Song a', heard: ['/music/a-take2.wav'] },
    { change: 'its file relinked to another folder', now: song('a', { audioStems: [stem('st1', '/music/found/a.wav')] }), title: 'Song a', heard: ['/music/found/a.wav'] },
  ];
  const states = [
    { state: 'playing from the engine\'s own set', manual: false, precount: false, play: 'before' },
    { state: 'standing still, then played', manual: false, precount: false, play: 'after' },
    { state: 'counting in', manual: true, precount: true, play: 'before' },
    { state: 'played by the screen itself (auto-advance off)', manual: true, precount: false, play: 'before' },
  ];
  const cases = changes.flatMap((c) => states.map((s) => ({ ...c, ...s })));

  it.each(cases)('$change, $state: the new file is heard from the start, the old one no longer', REPEATS, async ({ now, title, heard, manual, precount, play }) => {
    const first = precount ? { ...a, precount: true, precountClicks: 4 } : a;
    const { view, audio } = stage([first, b], ['/music/a.wav', '/music/b.wav', '/music/a-take2.wav', '/music/found/a.wav']);
    await advance(200);
    if (manual) await manualAdvance();
    if (play === 'before') await press();
    await advance(precount ? 500 : 2000);
    if (!precount && play === 'before') expect(audio.sounds()).toEqual(['/music/a.wav']);
    view.clear();
    view.rerender({ tracks: [precount ? { ...now, precount: true, precountClicks: 4 } : now, b] });
    // Past the end of a count-in that went on.
    await advance(3000);
    if (play === 'after') await press();
    await advance(200);
    expect(audio.sounds()).toEqual(heard);
    expect([text('.pf-title'), playLabel(), caption()]).toEqual([title, 'Pause', 'to next track']);
    // From the start of its first block: the engine is sent nowhere else.
    expect(view.named('seek').filter(([seconds]) => seconds !== 0)).toEqual([]);
  });

  it.each([
    { state: 'from the engine\'s own set', manual: false },
    { state: 'by the screen itself', manual: true },
  ])('a stem muted, soloed or turned down in the live mixer while it plays $state loads nothing again, and the song plays on', REPEATS, async ({ manual }) => {
    const two = song('a', { audioStems: [stem('st1', '/music/a.wav'), stem('st2', '/music/a-bass.wav')] });
    const { view, audio } = stage([two, b], ['/music/a.wav', '/music/a-bass.wav', '/music/b.wav']);
    await advance(200);
    if (manual) await manualAdvance();
    await press();
    await advance(500);
    const loads = audio.loads();
    view.clear();
    fireEvent.click(document.querySelector('.pf-live-mixer')!);
    fireEvent.click(screen.getByRole('button', { name: 'Mute track: st1' }));
    fireEvent.click(screen.getByRole('button', { name: 'Solo track: st2' }));
    // The workspace stores each switch in the song; a volume comes the same way.
    view.rerender({ tracks: [song('a', { audioStems: [stem('st1', '/music/a.wav', { enabled: false }), stem('st2', '/music/a-bass.wav', { solo: true, volume: 0.5 })] }), b] });
    await advance(500);
    expect([audio.loads(), view.named('pause'), audio.sounds()]).toEqual([loads, [], ['/music/a.wav', '/music/a-bass.wav']]);
  });
});

describe('a file relinked over the stage screen', () => {
  it.each([
    { state: 'the engine\'s own set', manual: false },
    { state: 'auto-advance off', manual: true },
  ])('with $state: the song whose file was missing is loaded and heard when played', REPEATS, async ({ manual }) => {
    const gone = song('a', { audioStems: [stem('st1', '/music/gone/a.wav')] });
    const { view, audio } = stage([gone, b], ['/music/b.wav']);
    await advance(200);
    if (manual) await manualAdvance();
    expect(audio.problemTrackId()).toBe('a');
    view.rerender({ audioProblemTrackId: 'a' });
    await press();
    expect(playLabel()).toBe('Play');
    // "Find file": the chosen file takes the stem's place, the loaded song is forgotten and the problem goes.
    audio.add('/music/a.wav');
    audio.loader.forget();
    view.rerender({ tracks: [song('a', { audioStems: [stem('st1', '/music/a.wav')] }), b], audioProblemTrackId: null });
    await advance(500);
    await press();
    await advance(200);
    expect(audio.sounds()).toEqual(['/music/a.wav']);
    expect([text('.pf-title'), playLabel(), caption()]).toEqual(['Song a', 'Pause', 'to next track']);
  });
});
