import { act, cleanup, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { DecodedAudio } from '../audio/browserWave';
import { ConfirmationProvider } from '../confirm';
import { I18nProvider } from '../i18n';
import type { RepertoireDocument, Track } from '../model/types';
import { createAudioService } from '../services/audio';
import type { AudioFiles } from '../services/library';
import { documentFixture } from '../test/fixtures';
import { subscribeToast } from '../ui/toast';
import { subscribeWork } from '../ui/work';
import { type EditorAudio, useEditorAudio } from './useEditorAudio';
import { useFrame } from './useFrame';
import { useTrackViewCaches } from './useTrackViewCaches';
import { useState } from 'react';

interface Env {
  engine: { busy: boolean; error: string; revision: number };
  performing: boolean;
}

interface Probe {
  audio: EditorAudio;
  setEnv: (env: Env) => void;
  project: RepertoireDocument;
  folder: string;
  patchTrack: (id: string, change: Partial<Track>) => void;
  peaks: Readonly<Record<string, readonly number[]>>;
}

interface Disk {
  existing: Set<string>;
  copies: string[];
  /** Copies wait for this when set. */
  hold?: Promise<void>;
  failCopy?: string;
  picked?: string[];
}

function mount(doc: RepertoireDocument, disk: Disk, options: { desktop?: boolean; folder?: string; decode?: (file: Blob) => Promise<DecodedAudio> } = {}) {
  const calls: [string, Record<string, unknown>][] = [];
  const call = vi.fn(async (name: string, args: Record<string, unknown>) => {
    calls.push([name, args]);
    if (name === 'audio_load_stems') return 32;
    if (name === 'audio_peaks') return [0.1, 0.2];
    return null;
  });
  const files: AudioFiles = {
    pathExists: async (p) => disk.existing.has(p),
    findLibraryAudio: async () => ({}),
    copyToFolder: async (source, folder) => {
      disk.copies.push(source);
      await disk.hold;
      if (source === disk.failCopy) throw new Error(`copy failed: ${source}`);
      const copy = `${folder.replace(/\/+$/, '')}/${source.split('/').pop()}`;
      disk.existing.add(copy);
      return copy;
    },
    pickAudio: async () => disk.picked ?? null,
  };
  const audio = createAudioService({ desktop: options.desktop ?? true, call: call as never });
  const probe = { current: null as unknown as Probe };
  function Harness() {
    const frame = useFrame(doc, {}, () => 1_700_000_000_000);
    const caches = useTrackViewCaches();
    const [folder, setFolder] = useState(options.folder ?? '');
    const [env, setEnv] = useState<Env>({ engine: { busy: false, error: '', revision: 1 }, performing: false });
    const editor = useEditorAudio({
      desktop: options.desktop ?? true,
      frame,
      track: frame.setlistTracks.find((t) => t.id === frame.track?.id) ?? frame.track,
      audio,
      files,
      folder,
      onFolderChange: setFolder,
      outputs: [{ id: 'output-1', name: 'Main' }],
      defaultStemOutputId: 'output-1',
      returnToStart: false,
      engine: env.engine,
      performing: env.performing,
      caches,
      presetProblem: (error) => calls.push(['problem', { error: String(error) }]),
      decodeAudio: options.decode,
      now: () => 1_700_000_000_000,
    });
    probe.current = { audio: editor, setEnv, project: frame.project, folder, patchTrack: (id, change) => frame.patchTrack(id, change), peaks: caches.peaks };
    return null;
  }
  render(
    <I18nProvider>
      <ConfirmationProvider>
        <Harness />
      </ConfirmationProvider>
    </I18nProvider>,
  );
  const named = (name: string) => calls.filter(([n]) => n === name).map(([, a]) => a);
  return { probe, calls, named };
}

const stemPaths = (probe: { current: Probe }, id: string) => probe.current.project.tracks[id].audioStems!.map((s) => [s.fileName, s.path]);

beforeEach(() => localStorage.clear());
afterEach(cleanup);

describe('the audio library folder', () => {
  it('moves every stem into the folder, copying each source once, keeps edits made meanwhile and loads from the library', async () => {
    let release: () => void = () => {};
    const disk: Disk = { existing: new Set(['/music/drums.wav', '/music/bass.wav', '/lib/drums.wav']), copies: [], hold: new Promise((r) => (release = r)) };
    const { probe, named } = mount(documentFixture(), disk);
    await vi.waitFor(() => expect(named('audio_load_stems')).toHaveLength(1));
    const labels: string[] = [];
    const stop = subscribeWork((work) => work && labels.push(work.label));
    let done!: Promise<void>;
    act(() => {
      done = probe.current.audio.setAudioFolder('/lib/');
    });
    await vi.waitFor(() => expect(disk.copies).toEqual(['/music/bass.wav']));
    act(() => probe.current.patchTrack('t1', { title: 'Edited meanwhile' }));
    release();
    await act(() => done);
    stop();
    expect(labels).toContain('Подготовка медиатеки Tessaro');
    // Both tracks share the bass file: one copy.
    expect(disk.copies).toEqual(['/music/bass.wav']);
    for (const id of ['t1', 't2']) {
      expect(stemPaths(probe, id)).toEqual([
        ['drums.wav', '/lib/drums.wav'],
        ['bass.wav', '/lib/bass.wav'],
      ]);
    }
    expect(probe.current.project.tracks.t1.title).toBe('Edited meanwhile');
    // The track's own audio name and path are left as they were.
    expect(probe.current.project.tracks.t1.audioPath).toBe('/music/drums.wav');
    expect(probe.current.folder).toBe('/lib/');
    await vi.waitFor(() => expect(named('audio_load_stems').at(-1)).toMatchObject({ stems: [{ path: '/lib/drums.wav' }, { path: '/lib/bass.wav' }] }));
  });

  it('a failed copy changes neither the folder nor a stem; clearing the folder changes no stem', async () => {
    const disk: Disk = { existing: new Set(['/music/drums.wav', '/music/bass.wav']), copies: [], failCopy: '/music/bass.wav' };
    const { probe, named } = mount(documentFixture(), disk, { folder: '/old' });
    await vi.waitFor(() => expect(named('audio_load_stems')).toHaveLength(1));
    const before = [stemPaths(probe, 't1'), stemPaths(probe, 't2')];
    await act(() => expect(probe.current.audio.setAudioFolder('/lib')).rejects.toThrow('copy failed: /music/bass.wav'));
    expect([stemPaths(probe, 't1'), stemPaths(probe, 't2')]).toEqual(before);
    expect(probe.current.folder).toBe('/old');
    await act(() => probe.current.audio.setAudioFolder(''));
    expect(probe.current.folder).toBe('');
    expect([stemPaths(probe, 't1'), stemPaths(probe, 't2')]).toEqual(before);
  });
});

describe('repairing and replacing the open track\'s audio', () => {
  it('"Найти файл" relinks the missing file by name ignoring case, then loads, measures and draws the track again', async () => {
    const disk: Disk = { existing: new Set(['/music/drums.wav', '/found/BASS.wav']), copies: [], picked: ['/found/BASS.wav'] };
    const { probe, named } = mount(documentFixture(), disk);
    await vi.waitFor(() => expect(probe.current.audio.problem).toMatchObject({ kind: 'missing', fileNames: ['bass.wav'] }));
    expect(named('audio_load_stems')).toHaveLength(0);
    await act(() => probe.current.audio.relinkProblemFiles());
    expect(probe.current.audio.problem).toBeNull();
    expect(stemPaths(probe, 't1')).toEqual([
      ['drums.wav', '/music/drums.wav'],
      ['BASS.wav', '/found/BASS.wav'],
    ]);
    await vi.waitFor(() => expect(named('audio_load_stems')).toHaveLength(1));
    expect(named('audio_load_stems')[0]).toMatchObject({ stems: [{ path: '/music/drums.wav' }, { path: '/found/BASS.wav' }] });
    await vi.waitFor(() => expect(probe.current.project.tracks.t1.audioDurSec).toBe(32));
    expect(Object.keys(probe.current.peaks).sort()).toEqual(['t1::st1', 't1::st2']);
  });

  it('"Найти файл" with a chosen name that is not there changes nothing and says which file was not found', async () => {
    // The desktop chooser completes a typed name whether or not a file has it.
    const disk: Disk = { existing: new Set(['/music/drums.wav', '/lib/drums.wav']), copies: [], picked: ['/moved/Song', '/moved/Song  A - keys.wav'] };
    const { probe, named } = mount(documentFixture(), disk, { folder: '/lib' });
    await vi.waitFor(() => expect(probe.current.audio.problem).toMatchObject({ kind: 'missing', fileNames: ['bass.wav'] }));
    const before = probe.current.project;
    await act(() => probe.current.audio.relinkProblemFiles());
    expect(probe.current.project).toBe(before);
    expect(disk.copies).toEqual([]);
    expect(probe.current.audio.problem).toMatchObject({ trackId: 't1', kind: 'missing', fileNames: ['bass.wav'], reason: 'Выбранные файлы не найдены: /moved/Song, /moved/Song  A - keys.wav' });
    disk.picked = ['/moved/bass.wav', '/moved/Song  A - keys.wav'];
    disk.existing.add('/moved/bass.wav');
    await act(() => probe.current.audio.relinkProblemFiles());
    expect(probe.current.project).toBe(before);
    expect(probe.current.audio.problem?.reason).toBe('Выбранный файл не найден: /moved/Song  A - keys.wav');
    expect(named('audio_load_stems')).toHaveLength(0);
  });

  // A song of three stems beside another song whose stems are named after it.
  const threeStems = (): RepertoireDocument => {
    const doc = documentFixture();
    doc.tracks.t1 = {
      ...doc.tracks.t1,
      title: 'Song B',
      audioStems: [
        { id: 'st1', name: 'Drums', fileName: 'drums.wav', path: '/music/drums.wav', enabled: true, volume: 1 },
        { id: 'st2', name: 'Bass', fileName: 'bass.wav', path: '/music/bass.wav', enabled: true, volume: 1 },
        { id: 'st3', name: 'Keys', fileName: 'keys.wav', path: '/music/keys.wav', enabled: true, volume: 1 },
      ],
    };
    doc.tracks.t2 = {
      ...doc.tracks.t2,
      title: 'Song A',
      audioStems: [{ id: 'sa1', name: 'Bass', fileName: 'Song A - bass.wav', path: '/moved/Song A - bass.wav', enabled: true, volume: 1 }],
    };
    return doc;
  };
  const B = { drums: ['drums.wav', '/music/drums.wav'], bass: ['bass.wav', '/music/bass.wav'], keys: ['keys.wav', '/music/keys.wav'] };

  it.each<[string, string[], string[], string[][]]>([
    ['one listed, one file of another song chosen: that stem alone takes it', ['keys.wav'], ['/moved/Song A - bass.wav'], [B.drums, B.bass, ['Song A - bass.wav', '/moved/Song A - bass.wav']]],
    ['three listed, one file of another name chosen: nothing matches, no stem changes', ['drums.wav', 'bass.wav', 'keys.wav'], ['/moved/Song A - bass.wav'], [B.drums, B.bass, B.keys]],
    ['three listed, three chosen: the same name first, the rest in order', ['drums.wav', 'bass.wav', 'keys.wav'], ['/m/x.wav', '/m/BASS.wav', '/m/y.wav'], [['x.wav', '/m/x.wav'], ['BASS.wav', '/m/BASS.wav'], ['y.wav', '/m/y.wav']]],
    ['two listed, one chosen of one of the names: that stem alone', ['bass.wav', 'keys.wav'], ['/m/Keys.wav'], [B.drums, B.bass, ['Keys.wav', '/m/Keys.wav']]],
  ])('a relink changes only the stems it matches: %s', async (_, listed, picked, expected) => {
    const disk: Disk = { existing: new Set(['/music/drums.wav', '/music/bass.wav', '/music/keys.wav', ...picked]), copies: [], picked };
    const { probe } = mount(threeStems(), disk);
    await vi.waitFor(() => expect(probe.current.audio.problem).toBeNull());
    const other = probe.current.project.tracks.t2;
    act(() => probe.current.audio.setProblem({ trackId: 't1', title: 'Song B', fileNames: listed, kind: 'missing' }));
    await act(() => probe.current.audio.relinkProblemFiles());
    expect(stemPaths(probe, 't1')).toEqual(expected);
    expect(probe.current.project.tracks.t1.audioStems!.map((s) => s.id)).toEqual(['st1', 'st2', 'st3']);
    expect(probe.current.project.tracks.t2).toBe(other);
    expect(probe.current.audio.problem).toBeNull();
  });

  // The desktop chooser answers a typed name whether or not a file has it ("Song A - " completed from a prefix).
  it.each<[string, boolean, string, string[], string[], string]>([
    ['attaching', true, '', ['/moved/Song A - '], ['Song A - '], 'Выбранный файл не найден: /moved/Song A - '],
    ['adding', false, '', ['/new/Keys.wav', '/moved/Song A - '], ['Song A - '], 'Выбранный файл не найден: /moved/Song A - '],
    ['attaching with a library', true, '/lib', ['/new/Keys.wav', '/moved/Song A - '], ['Song A - '], 'Выбранный файл не найден: /moved/Song A - '],
    ['adding with a library', false, '/lib', ['/moved/a.wav', '/moved/b.wav'], ['a.wav', 'b.wav'], 'Выбранные файлы не найдены: /moved/a.wav, /moved/b.wav'],
  ])('%s a choice that holds a file that is not there attaches none of it and says which', async (_, replace, folder, picked, names, reason) => {
    const disk: Disk = { existing: new Set(['/music/drums.wav', '/music/bass.wav', '/new/Keys.wav']), copies: [], picked };
    const { probe, named } = mount(documentFixture(), disk, { folder });
    await vi.waitFor(() => expect(named('audio_load_stems')).toHaveLength(1));
    const before = probe.current.project;
    expect(await act(() => probe.current.audio.addStems(replace))).toBe(0);
    expect(probe.current.project).toBe(before);
    expect(disk.copies).toEqual([]);
    // Where the relink says it: the track's audio problem, not the MIDI and companion notice.
    expect(probe.current.audio.problem).toEqual({ trackId: 't1', title: before.tracks.t1.title, fileNames: names, kind: 'missing', reason });
    expect(named('problem')).toEqual([]);
    await act(() => new Promise((r) => setTimeout(r, 20)));
    expect(named('audio_load_stems')).toHaveLength(1);
    // The files there, chosen again, are attached and load: the problem goes.
    disk.picked = ['/new/Keys.wav'];
    expect(await act(() => probe.current.audio.addStems(replace))).toBe(1);
    await vi.waitFor(() => expect(named('audio_load_stems')).toHaveLength(2));
    await vi.waitFor(() => expect(probe.current.audio.problem).toBeNull());
  });

  it('a choice with a file that is not there keeps the track\'s own audio problem, and "Найти файл" there still repairs it', async () => {
    const disk: Disk = { existing: new Set(['/music/drums.wav', '/found/bass.wav']), copies: [], picked: ['/moved/Song A - '] };
    const { probe, named } = mount(documentFixture(), disk);
    await vi.waitFor(() => expect(probe.current.audio.problem).toMatchObject({ kind: 'missing', fileNames: ['bass.wav'] }));
    const before = probe.current.project;
    expect(await act(() => probe.current.audio.addStems(false))).toBe(0);
    expect(probe.current.project).toBe(before);
    expect(probe.current.audio.problem).toEqual({ trackId: 't1', title: before.tracks.t1.title, fileNames: ['bass.wav'], kind: 'missing', reason: 'Выбранный файл не найден: /moved/Song A - ' });
    disk.picked = ['/found/bass.wav'];
    await act(() => probe.current.audio.relinkProblemFiles());
    expect(probe.current.audio.problem).toBeNull();
    await vi.waitFor(() => expect(named('audio_load_stems').at(-1)).toMatchObject({ stems: [{ path: '/music/drums.wav' }, { path: '/found/bass.wav' }] }));
  });

  it('a library import that fails attaches nothing and shows the import\'s own text on the track\'s audio problem; so does a relink', async () => {
    const disk: Disk = { existing: new Set(['/music/drums.wav', '/music/bass.wav', '/new/Keys.wav', '/new/Pad.wav']), copies: [], picked: ['/new/Keys.wav', '/new/Pad.wav'], failCopy: '/new/Pad.wav' };
    const { probe, named } = mount(documentFixture(), disk, { folder: '/lib' });
    await vi.waitFor(() => expect(named('audio_load_stems')).toHaveLength(1));
    const before = probe.current.project;
    // A mix that failed to start is no problem of the files: the choice's own takes its place.
    act(() => probe.current.audio.setProblem({ trackId: 't1', title: 'Track', fileNames: ['drums.wav', 'bass.wav'], kind: 'mix' }));
    expect(await act(() => probe.current.audio.addStems(false))).toBe(0);
    expect(probe.current.project).toBe(before);
    expect(probe.current.audio.problem).toEqual({ trackId: 't1', title: before.tracks.t1.title, fileNames: ['Keys.wav', 'Pad.wav'], kind: 'unreadable', reason: 'copy failed: /new/Pad.wav' });
    expect(named('problem')).toEqual([]);

    // A relink whose import fails keeps its problem and says why there.
    const problem = { trackId: 't1', title: 'Track', fileNames: ['bass.wav'], kind: 'missing' as const };
    act(() => probe.current.audio.setProblem(problem));
    disk.picked = ['/new/Pad.wav'];
    await act(() => probe.current.audio.relinkProblemFiles());
    expect(probe.current.project).toBe(before);
    expect(probe.current.audio.problem).toEqual({ ...problem, reason: 'copy failed: /new/Pad.wav' });
    expect(named('problem')).toEqual([]);
  });

  it('adding two files appends them, tells at once, and loads all four stems', async () => {
    const disk: Disk = { existing: new Set(['/music/drums.wav', '/music/bass.wav', '/new/Keys.wav', '/new/Pad.flac']), copies: [], picked: ['/new/Keys.wav', '/new/Pad.flac'] };
    const { probe, named } = mount(documentFixture(), disk);
    await vi.waitFor(() => expect(named('audio_load_stems')).toHaveLength(1));
    const toasts: string[] = [];
    const stop = subscribeToast((toast) => toast && toasts.push(toast.text));
    toasts.length = 0;
    expect(await act(() => probe.current.audio.addStems(false))).toBe(2);
    expect(toasts).toEqual(['Добавлено дорожек: 2']);
    await vi.waitFor(() => expect(named('audio_load_stems')).toHaveLength(2));
    stop();
    expect((named('audio_load_stems')[1].stems as { path: string }[]).map((s) => s.path)).toEqual(['/music/drums.wav', '/music/bass.wav', '/new/Keys.wav', '/new/Pad.flac']);
    expect(stemPaths(probe, 't1').slice(2)).toEqual([
      ['Keys.wav', '/new/Keys.wav'],
      ['Pad.flac', '/new/Pad.flac'],
    ]);
  });

  it('replacing with one file tells once it has loaded', async () => {
    const disk: Disk = { existing: new Set(['/music/drums.wav', '/music/bass.wav', '/new/Mix.wav']), copies: [], picked: ['/new/Mix.wav'] };
    const { probe, named } = mount(documentFixture(), disk);
    await vi.waitFor(() => expect(named('audio_load_stems')).toHaveLength(1));
    const toasts: [string, number][] = [];
    const stop = subscribeToast((toast) => toast && toasts.push([toast.text, named('audio_load_stems').length]));
    toasts.length = 0;
    await act(() => probe.current.audio.addStems(true));
    // Told only after the new stems have loaded.
    await vi.waitFor(() => expect(toasts).toEqual([['Дорожка загружена', 2]]));
    stop();
    expect(named('audio_load_stems').at(-1)).toMatchObject({ stems: [{ path: '/new/Mix.wav' }] });
  });

  it('in a plain web page a chosen file replaces the stems and its waveform comes from the page decoder', async () => {
    const decode = vi.fn(async (): Promise<DecodedAudio> => ({ samples: new Float32Array(900).fill(0.5), duration: 42 }));
    const { probe, calls } = mount(documentFixture(), { existing: new Set(), copies: [] }, { desktop: false, decode });
    const file = new File(['RIFF'], 'Guitar.take2.mp3', { type: 'audio/mpeg' });
    act(() => {
      expect(probe.current.audio.attachBrowserFile(file)).toBe(true);
    });
    const stems = probe.current.project.tracks.t1.audioStems!;
    expect(stems).toEqual([{ id: 'stem-1700000000000', name: 'Guitar.take2', fileName: 'Guitar.take2.mp3', enabled: true, solo: false, volume: 1, offsetMs: 0, outputId: 'output-1' }]);
    await vi.waitFor(() => expect(probe.current.project.tracks.t1.audioDurSec).toBe(42));
    expect(decode).toHaveBeenCalledWith(file);
    expect(probe.current.peaks['t1::stem-1700000000000']).toHaveLength(900);
    // Nothing reaches an engine outside the desktop application.
    expect(calls.filter(([n]) => n !== 'problem')).toEqual([]);
  });
});

describe('when the open track is loaded and drawn again', () => {
  it('after the Perform view closes and after the engine recovers, never while either holds', async () => {
    const disk: Disk = { existing: new Set(['/music/drums.wav', '/music/bass.wav']), copies: [] };
    const { probe, named } = mount(documentFixture(), disk);
    await vi.waitFor(() => expect(probe.current.project.tracks.t1.audioDurSec).toBe(32));
    const loads = () => named('audio_load_stems').length;
    const looks = () => named('audio_set_playback_rate').length;
    const idle = () => act(() => new Promise((r) => setTimeout(r, 30)));
    const set = (env: Env) => act(() => probe.current.setEnv(env));
    const healthy = (revision: number) => ({ busy: false, error: '', revision });
    expect([loads(), looks()]).toEqual([1, 1]);

    await set({ engine: healthy(1), performing: true });
    await idle();
    expect(looks()).toBe(1);
    // Back in the editor: the same files are only checked, not reloaded.
    await set({ engine: healthy(1), performing: false });
    await vi.waitFor(() => expect(looks()).toBe(2));
    expect(loads()).toBe(1);

    await set({ engine: { busy: true, error: '', revision: 1 }, performing: false });
    await idle();
    await set({ engine: { busy: false, error: 'device lost', revision: 1 }, performing: false });
    await idle();
    expect([loads(), looks()]).toEqual([1, 2]);
    // Recovered with new outputs: the engine holds nothing the editor knows of, so it loads afresh.
    await set({ engine: healthy(2), performing: false });
    await vi.waitFor(() => expect(loads()).toBe(2));
  });
});
