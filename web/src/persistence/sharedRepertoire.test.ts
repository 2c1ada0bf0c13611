import { describe, expect, it, vi } from 'vitest';
import { normalizeRepertoire } from '../model/normalize';
import type { RepertoireDocument } from '../model/types';
import { documentFixture, track } from '../test/fixtures';
import { exportBackup } from './projectFiles';
import { installSharedRepertoire, keepRepertoireBeforeShare } from './sharedRepertoire';

// The desktop shell's save dialog answers with a path (null: cancelled), and the file is written.
const shell = vi.hoisted(() => ({ path: '/backups/tessaro-backup.json' as string | null, written: [] as string[] }));
vi.mock('../services/bridge', () => ({
  isDesktopShell: true,
  invoke: async (name: string, args: { path?: string }) => {
    if (name === 'plugin:dialog|save') return shell.path;
    if (name === 'save_text') shell.written.push(args.path ?? '');
    return null;
  },
}));

const KEY = 'tessaro:before-shared-repertoire';

describe('installing a shared repertoire', () => {
  it('keeps the working repertoire aside, then installs the merge', () => {
    localStorage.clear();
    const working = documentFixture();
    const received = documentFixture();
    received.tracks = { t9: track('t9') };
    received.setlists = [{ id: 's9', name: 'Shared', trackIds: ['t9'] }];
    const replace = vi.fn(normalizeRepertoire);
    const installed = installSharedRepertoire(working, received, replace);
    expect(localStorage.getItem(KEY)).toBe(JSON.stringify(working));
    expect(replace).toHaveBeenCalledTimes(1);
    expect(installed.setlists.map((s) => s.id)).toEqual(['s1', 's9']);
    expect(installed.tracks.t9.audioStems?.every((s) => s.path === undefined || s.path === '/music/' + s.fileName)).toBe(true);
  });

  it('a working repertoire that cannot be kept aside replaces nothing', () => {
    localStorage.clear();
    const setItem = Storage.prototype.setItem;
    const full = vi.spyOn(Storage.prototype, 'setItem').mockImplementation(function (this: Storage, key: string, value: string) {
      if (key === KEY) throw new DOMException('quota', 'QuotaExceededError');
      setItem.call(this, key, value);
    });
    const replace = vi.fn(normalizeRepertoire);
    try {
      expect(() => installSharedRepertoire(documentFixture(), documentFixture(), replace)).toThrow(/^Не удалось сохранить копию текущего репертуара/);
    } finally {
      full.mockRestore();
    }
    expect(replace).not.toHaveBeenCalled();
  });

  it('a value that is not a repertoire stores and replaces nothing', () => {
    localStorage.clear();
    const replace = vi.fn(normalizeRepertoire);
    expect(() => installSharedRepertoire(documentFixture(), { tracks: [] }, replace)).toThrow('В ссылке нет репертуара Tessaro.');
    expect(localStorage.getItem(KEY)).toBeNull();
    expect(replace).not.toHaveBeenCalled();
  });
});

describe('a repertoire too large for a second copy in local storage', () => {
  /** A repertoire whose copy takes more than half of the page's storage, stored as the program keeps it. */
  function large(title = 'Long'): RepertoireDocument {
    const doc = documentFixture();
    doc.tracks.t1 = track('t1', { title: title.padEnd(2_600_000, '·') });
    return doc;
  }
  const NO_BACKUP = /^Не удалось сохранить копию текущего репертуара.*со всеми разделами/;
  const EVERY = { songs: true, presets: true, mods: true, pad: true };

  it('is replaced only once a backup file of every section holds it as it is now', async () => {
    localStorage.clear();
    const working = large();
    localStorage.setItem('orvenda-data-v1', JSON.stringify(working));
    const received = documentFixture();
    received.setlists = [{ id: 's9', name: 'Shared', trackIds: ['t2'] }];
    const replace = vi.fn(normalizeRepertoire);
    const receive = () => installSharedRepertoire(working, received, replace);

    expect(receive).toThrow(NO_BACKUP);
    // A backup of some sections, or of the repertoire as it was before a change, keeps nothing of what would be replaced.
    await exportBackup(working, { ...EVERY, pad: false });
    expect(receive).toThrow(NO_BACKUP);
    await exportBackup(large('Earlier'), EVERY);
    expect(receive).toThrow(NO_BACKUP);
    expect(replace).not.toHaveBeenCalled();

    // A copy of every section, with its members in any order, as the advice asks.
    const reordered = Object.fromEntries(Object.entries(working).reverse()) as unknown as RepertoireDocument;
    await exportBackup(reordered, EVERY);
    expect(shell.written).toHaveLength(3);
    expect(receive().setlists.map((s) => s.id)).toEqual(['s1', 's9']);
    expect(replace).toHaveBeenCalledOnce();
    expect(localStorage.getItem(KEY)).toBeNull();

    // Changed since, it needs a copy again.
    const edited = structuredClone(working);
    edited.tracks.t2.title = 'Edited';
    expect(() => keepRepertoireBeforeShare(edited)).toThrow(NO_BACKUP);
  });

  it('a save dialog closed without a file counts as no backup file', async () => {
    localStorage.clear();
    const working = large('Cancelled');
    localStorage.setItem('orvenda-data-v1', JSON.stringify(working));
    shell.path = null;
    try {
      await expect(exportBackup(working, EVERY)).resolves.toBeNull();
    } finally {
      shell.path = '/backups/tessaro-backup.json';
    }
    expect(() => keepRepertoireBeforeShare(working)).toThrow(NO_BACKUP);
  });
});
