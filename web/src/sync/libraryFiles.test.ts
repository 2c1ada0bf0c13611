// The library's file wrappers in the desktop shell, over a bridge that
// answers from a table and records what it was asked; and the folder choice
// of the Data pane built on them.
import { beforeEach, describe, expect, it, vi } from 'vitest';

const shell = vi.hoisted(() => ({ answers: new Map<string, unknown>(), calls: [] as [string, unknown][] }));
vi.mock('../services/bridge', () => ({
  isDesktopShell: true,
  invoke: async (name: string, args: unknown) => {
    shell.calls.push([name, args]);
    const answer = shell.answers.get(name);
    if (answer instanceof Error) throw answer.message;
    return answer;
  },
}));

const { libraryFilesFor } = await import('./libraryFiles');
const { chooseLibraryFolder } = await import('./library');
const files = libraryFilesFor(true);

beforeEach(() => {
  shell.answers.clear();
  shell.calls = [];
});

const answer = (name: string, value: unknown) => shell.answers.set(name, value);
const names = () => shell.calls.map(([name]) => name);

describe('the file wrappers in the desktop shell', () => {
  it.each([
    ['true', true, true],
    ['a value that is not true', 'yes', false],
    ['a failure', new Error('denied'), false],
  ])('the path check answering %s', async (_, value, expected) => {
    answer('path_exists', value);
    await expect(files.pathExists('/lib/a.wav')).resolves.toBe(expected);
    expect(shell.calls).toEqual([['path_exists', { path: '/lib/a.wav' }]]);
  });

  it('checks no empty path', async () => {
    answer('path_exists', true);
    await expect(files.pathExists('')).resolves.toBe(false);
    expect(shell.calls).toEqual([]);
  });

  it('finds library audio by name, none for no answer, and fails with the command\'s own text', async () => {
    answer('find_library_audio', { 'a.wav': '/lib/x/a.wav', 'b.wav': null });
    await expect(files.findLibraryAudio('/lib', ['a.wav', 'b.wav'])).resolves.toEqual({ 'a.wav': '/lib/x/a.wav', 'b.wav': null });
    expect(shell.calls).toEqual([['find_library_audio', { folder: '/lib', fileNames: ['a.wav', 'b.wav'] }]]);
    answer('find_library_audio', null);
    await expect(files.findLibraryAudio('/lib', ['a.wav'])).resolves.toEqual({});
    answer('find_library_audio', new Error('library unreadable'));
    const failure = await files.findLibraryAudio('/lib', ['a.wav']).catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(Error);
    expect((failure as Error).message).toBe('library unreadable');
  });

  it('copies into a folder, keeps the source without one, and refuses an answer that is no path', async () => {
    answer('copy_audio_to_folder', '/lib/a (2).wav');
    await expect(files.copyToFolder('/src/a.wav', '/lib')).resolves.toBe('/lib/a (2).wav');
    await expect(files.copyToFolder('/src/a.wav', '')).resolves.toBe('/src/a.wav');
    expect(shell.calls).toEqual([['copy_audio_to_folder', { sourcePath: '/src/a.wav', folder: '/lib' }]]);
    answer('copy_audio_to_folder', null);
    await expect(files.copyToFolder('/src/a.wav', '/lib')).rejects.toThrow('copy_audio_to_folder');
  });

  it('downloads through the download command', async () => {
    answer('download_audio_to_folder', '/lib/a.wav');
    const request = { url: 'https://s.example/a', authorization: '', folder: '/lib', fileName: 'a.wav', checksum: '', sizeBytes: 4 };
    await expect(files.download(request)).resolves.toBe('/lib/a.wav');
    expect(shell.calls).toEqual([['download_audio_to_folder', request]]);
  });

  it.each([
    ['a path', '/music', '/music'],
    ['a list of paths', ['/music', '/other'], '/music'],
    ['an empty path', '', null],
    ['a list of something other than a path', [42], null],
    ['nothing', null, null],
  ])('a folder dialog answering %s', async (_, value, expected) => {
    answer('plugin:dialog|open', value);
    await expect(files.pickFolder('Папка', '/start')).resolves.toBe(expected);
    expect(shell.calls).toEqual([['plugin:dialog|open', { options: { directory: true, title: 'Папка', defaultPath: '/start' } }]]);
  });

  it('opens the folder dialog where the system likes without a start', async () => {
    answer('plugin:dialog|open', null);
    await files.pickFolder('Папка', '');
    expect(shell.calls).toEqual([['plugin:dialog|open', { options: { directory: true, title: 'Папка', defaultPath: undefined } }]]);
  });
});

describe('choosing the library folder', () => {
  it('sets the folder picked, and waits for it, before it answers', async () => {
    const order: string[] = [];
    answer('plugin:dialog|open', '/music');
    const chosen = await chooseLibraryFolder('/old', async (folder) => {
      await Promise.resolve();
      order.push(`set ${folder}`);
    }, files);
    order.push(`chosen ${chosen}`);
    expect(order).toEqual(['set /music', 'chosen /music']);
    expect(shell.calls).toEqual([['plugin:dialog|open', { options: { directory: true, title: 'Медиатека Tessaro', defaultPath: '/old' } }]]);
  });

  it('changes nothing when no folder is picked', async () => {
    answer('plugin:dialog|open', null);
    const set = vi.fn(async () => {});
    await expect(chooseLibraryFolder('', set, files)).resolves.toBeNull();
    expect(set).not.toHaveBeenCalled();
    expect(names()).toEqual(['plugin:dialog|open']);
  });
});
