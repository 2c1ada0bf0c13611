import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// The bridge is replaced by a desktop shell that answers from a table.
const shell = vi.hoisted(() => ({ desktop: true, answers: new Map<string, unknown>(), calls: [] as [string, unknown][] }));
vi.mock('../services/bridge', () => ({
  get isDesktopShell() {
    return shell.desktop;
  },
  invoke: async (name: string, args: unknown) => {
    shell.calls.push([name, args]);
    if (!shell.answers.has(name)) throw `Command ${name} not found`;
    const answer = shell.answers.get(name);
    if (answer instanceof Error) throw answer.message;
    return answer;
  },
}));

const { openJsonFile, saveJsonFile } = await import('./jsonFiles');
const { exportBackup, pickImport } = await import('./projectFiles');
const { documentFixture } = await import('../test/fixtures');

beforeEach(() => {
  shell.desktop = true;
  shell.answers.clear();
  shell.calls = [];
});
afterEach(() => vi.restoreAllMocks());

describe('in the desktop shell', () => {
  it('saves through the save dialog and save_text, indented by two spaces', async () => {
    shell.answers.set('plugin:dialog|save', '/home/me/backup.json');
    shell.answers.set('save_text', null);
    await expect(saveJsonFile({ a: 1 }, 'x.json')).resolves.toBe('/home/me/backup.json');
    expect(shell.calls).toEqual([
      ['plugin:dialog|save', { options: { defaultPath: 'x.json', filters: [{ name: 'JSON', extensions: ['json'] }] } }],
      ['save_text', { path: '/home/me/backup.json', contents: '{\n  "a": 1\n}' }],
    ]);
  });

  it('answers null and writes nothing when the dialog is cancelled', async () => {
    shell.answers.set('plugin:dialog|save', null);
    await expect(saveJsonFile({}, 'x.json')).resolves.toBeNull();
    expect(shell.calls.map(([name]) => name)).toEqual(['plugin:dialog|save']);
  });

  it('passes the command error text on', async () => {
    shell.answers.set('plugin:dialog|save', '/ro/x.json');
    shell.answers.set('save_text', new Error('Permission denied (os error 13)'));
    await expect(saveJsonFile({}, 'x.json')).rejects.toThrow('Permission denied (os error 13)');
  });

  it('passes even a missing command on as the program answered it', async () => {
    // Only a program older than this interface lacks a command of the contract.
    shell.answers.set('plugin:dialog|save', '/tmp/x.json');
    shell.answers.set('plugin:dialog|open', '/tmp/x.json');
    await expect(exportBackup(documentFixture(), { songs: true, presets: true, mods: true, pad: true })).rejects.toThrow(
      /^Command save_text not found$/,
    );
    await expect(pickImport()).rejects.toThrow(/^Command read_text not found$/);
  });

  it.each([
    ['C:\\Users\\me\\song.json', 'song.json'],
    ['/home/me/set.json', 'set.json'],
  ])('opens %s, named %s', async (path, fileName) => {
    shell.answers.set('plugin:dialog|open', path);
    shell.answers.set('read_text', '{"tracks":{},"presets":[]}');
    await expect(openJsonFile()).resolves.toEqual({ fileName, data: { tracks: {}, presets: [] } });
    expect(shell.calls[0]).toEqual(['plugin:dialog|open', { options: { multiple: false, filters: [{ name: 'JSON', extensions: ['json'] }] } }]);
  });

  it.each([null, ['/a.json', '/b.json'], 5])('answers null for a dialog result of %j', async (answer) => {
    shell.answers.set('plugin:dialog|open', answer);
    await expect(openJsonFile()).resolves.toBeNull();
  });

  it('refuses a file that is not JSON', async () => {
    shell.answers.set('plugin:dialog|open', '/x.json');
    shell.answers.set('read_text', 'not json');
    await expect(openJsonFile()).rejects.toThrow(/^Файл не является корректным JSON$/);
  });

  it('reads a chosen backup with its file name, or refuses one that is not a repertoire', async () => {
    shell.answers.set('plugin:dialog|open', '/b/old.json');
    shell.answers.set('read_text', JSON.stringify({ tracks: {}, presets: [] }));
    await expect(pickImport()).resolves.toMatchObject({ fileName: 'old.json', legacy: true });
    shell.answers.set('read_text', '[1, 2]');
    await expect(pickImport()).rejects.toThrow('Файл не содержит резервную копию Tessaro');
  });
});

describe('in a plain web page', () => {
  it('offers the text as a download under the default name', async () => {
    shell.desktop = false;
    const clicks: HTMLAnchorElement[] = [];
    vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
      clicks.push(this);
    });
    URL.createObjectURL = vi.fn(() => 'blob:x');
    URL.revokeObjectURL = vi.fn();
    await expect(saveJsonFile({ a: 1 }, 'tessaro-backup-2026-01-01.json')).resolves.toBe('tessaro-backup-2026-01-01.json');
    expect(clicks[0].download).toBe('tessaro-backup-2026-01-01.json');
    expect(shell.calls).toEqual([]);
  });

  it('reads the picked file', async () => {
    shell.desktop = false;
    vi.spyOn(HTMLInputElement.prototype, 'click').mockImplementation(function (this: HTMLInputElement) {
      expect(this.accept).toBe('application/json,.json');
      Object.defineProperty(this, 'files', { value: [new File(['{"x":1}'], 'picked.json')] });
      this.dispatchEvent(new Event('change'));
    });
    await expect(openJsonFile()).resolves.toEqual({ fileName: 'picked.json', data: { x: 1 } });
  });
});
