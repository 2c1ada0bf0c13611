import { describe, expect, it, vi } from 'vitest';
import { normalizeRepertoire } from '../model/normalize';
import { documentFixture, track } from '../test/fixtures';
import { installSharedRepertoire } from './sharedRepertoire';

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
