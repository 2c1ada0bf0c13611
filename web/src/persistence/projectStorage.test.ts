import { beforeEach, describe, expect, it, vi } from 'vitest';
import { type RepertoireDocument, emptyRepertoire } from '../model/types';
import { documentFixture } from '../test/fixtures';
import { failReads, failWrites, restoreStorage } from '../test/storage';
import { canonicalJson } from './demonstration';
import { hasPreviousProject, loadStoredProject, resetPendingPrevious, restorePreviousProject, saveProject } from './projectStorage';

const PROJECT = 'orvenda-data-v1';
const PREVIOUS = 'orvenda-data-v1-backup';
const fallback = emptyRepertoire();

beforeEach(() => {
  localStorage.clear();
  resetPendingPrevious();
});

describe('loadStoredProject', () => {
  const good = JSON.stringify(documentFixture());
  it.each([
    ['the project', good, null, 'Club'],
    ['the previous copy when the project is corrupt', '{"setlists": [', good, 'Club'],
    ['the previous copy when the project lacks presets', JSON.stringify({ setlists: [], tracks: {} }), good, 'Club'],
    ['the previous copy when tracks is null', JSON.stringify({ setlists: [], tracks: null, presets: [] }), good, 'Club'],
    ['the fallback when both are corrupt', 'x', '[]', null],
    ['the fallback when nothing is stored', null, null, null],
  ])('answers %s', (_name, project, previous, setlistName) => {
    if (project !== null) localStorage.setItem(PROJECT, project);
    if (previous !== null) localStorage.setItem(PREVIOUS, previous);
    const loaded = loadStoredProject(fallback);
    if (setlistName === null) expect(loaded).toBe(fallback);
    else expect(loaded.setlists[0].name).toBe(setlistName);
  });

  it.each([false, 0, ''])('does not count tracks = %j as present', (tracks) => {
    localStorage.setItem(PROJECT, JSON.stringify({ setlists: [], presets: [], tracks }));
    expect(loadStoredProject(fallback)).toBe(fallback);
  });

  it('answers the fallback when storage cannot be read', () => {
    localStorage.setItem(PROJECT, good);
    failReads();
    expect(loadStoredProject(fallback)).toBe(fallback);
  });

  describe('the older demonstration repertoire', () => {
    const demo: Pick<RepertoireDocument, 'setlists' | 'tracks' | 'presets'> = {
      setlists: [
        { id: 's-club', name: 'Club', trackIds: ['d1'] },
        { id: 's-fest', name: 'Fest', trackIds: [] },
        { id: 's-reh', name: 'Rehearsal', trackIds: [] },
      ],
      tracks: { d1: { id: 'd1', title: 'Demo', hasBacking: false, blocks: [] } },
      presets: [],
    };
    const known = [canonicalJson(demo)];

    it('is not loaded while untouched, whatever the key order', () => {
      const reordered = { presets: [], tracks: demo.tracks, setlists: demo.setlists };
      localStorage.setItem(PROJECT, JSON.stringify(reordered));
      expect(loadStoredProject(fallback, known)).toBe(fallback);
    });

    it.each([
      ['a song added to a demonstration setlist', (d: typeof demo) => {
        d.tracks.mine = { id: 'mine', title: 'My song', hasBacking: false, blocks: [] };
        d.setlists[0].trackIds.push('mine');
      }],
      ['a renamed demonstration song', (d: typeof demo) => (d.tracks.d1.title = 'Renamed')],
      ['the same three setlist ids with other content', (d: typeof demo) => (d.setlists[2].name = 'Proba')],
    ])('is loaded after %s', (_name, change) => {
      const edited = structuredClone(demo);
      change(edited);
      localStorage.setItem(PROJECT, JSON.stringify(edited));
      expect(loadStoredProject(fallback, known)).toEqual(edited);
    });
  });
});

describe('saveProject', () => {
  it('keeps the text before the last change as the previous copy, and saving the same twice keeps it', () => {
    const first = documentFixture();
    const second = { ...first, presets: [] };
    expect(saveProject(first)).toEqual({ saved: true, backupSaved: true });
    expect(localStorage.getItem(PREVIOUS)).toBeNull();
    saveProject(second);
    expect(localStorage.getItem(PREVIOUS)).toBe(JSON.stringify(first));
    saveProject(second);
    expect(localStorage.getItem(PREVIOUS)).toBe(JSON.stringify(first));
    expect(localStorage.getItem(PROJECT)).toBe(JSON.stringify(second));
  });

  it('stores compact JSON', () => {
    saveProject(documentFixture());
    expect(localStorage.getItem(PROJECT)).not.toContain('\n');
  });

  it('with a full storage answers not saved and leaves both keys as they were', () => {
    localStorage.setItem(PROJECT, 'old');
    localStorage.setItem(PREVIOUS, 'older');
    failWrites();
    expect(saveProject(documentFixture())).toEqual({ saved: false, backupSaved: false });
    restoreStorage();
    expect(localStorage.getItem(PROJECT)).toBe('old');
    expect(localStorage.getItem(PREVIOUS)).toBe('older');
  });

  it('answers not saved when the stored project cannot be read, and loses neither copy', () => {
    saveProject(documentFixture());
    const stored = localStorage.getItem(PROJECT);
    localStorage.setItem(PREVIOUS, 'older');
    const writes = vi.spyOn(Storage.prototype, 'setItem');
    failReads();
    expect(saveProject({ ...documentFixture(), presets: [] })).toEqual({ saved: false, backupSaved: true });
    expect(writes).not.toHaveBeenCalled();
    restoreStorage();
    writes.mockRestore();
    expect(localStorage.getItem(PROJECT)).toBe(stored);
    expect(localStorage.getItem(PREVIOUS)).toBe('older');
    // Once it can be read again, the stored project becomes the previous copy.
    expect(saveProject({ ...documentFixture(), presets: [] })).toEqual({ saved: true, backupSaved: true });
    expect(localStorage.getItem(PREVIOUS)).toBe(stored);
  });

  it('keeps a previous copy that could not be written for the next save', () => {
    saveProject(documentFixture());
    const original = localStorage.getItem(PROJECT);
    failWrites((key) => key === PREVIOUS);
    expect(saveProject({ ...documentFixture(), presets: [] })).toEqual({ saved: true, backupSaved: false });
    restoreStorage();
    // The project key already holds the new text; the old one is still waiting.
    expect(saveProject({ ...documentFixture(), presets: [] })).toEqual({ saved: true, backupSaved: true });
    expect(localStorage.getItem(PREVIOUS)).toBe(original);
  });
});

describe('previous copy', () => {
  it('exists, and is restored only when it parses', () => {
    expect(hasPreviousProject()).toBe(false);
    expect(restorePreviousProject()).toBe(false);
    localStorage.setItem(PREVIOUS, '{"broken"');
    expect(hasPreviousProject()).toBe(true);
    expect(restorePreviousProject()).toBe(false);
    localStorage.setItem(PREVIOUS, '{"setlists":[]}');
    expect(restorePreviousProject()).toBe(true);
    expect(localStorage.getItem(PROJECT)).toBe('{"setlists":[]}');
  });

  it('is not there when storage cannot be read', () => {
    localStorage.setItem(PREVIOUS, '{}');
    failReads();
    expect(hasPreviousProject()).toBe(false);
    expect(restorePreviousProject()).toBe(false);
  });
});
