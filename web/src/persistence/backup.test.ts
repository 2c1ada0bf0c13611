import { describe, expect, it } from 'vitest';
import { normalizeRepertoire } from '../model/normalize';
import { emptyRepertoire } from '../model/types';
import { documentFixture } from '../test/fixtures';
import { applyBackup, backupFileName, createBackup, readBackup } from './backup';

const BACKUP_ERRORS = {
  notBackup: 'Файл не содержит резервную копию Tessaro',
  version: 'Версия резервной копии пока не поддерживается',
  noData: 'В резервной копии нет данных',
  noSections: 'В файле нет переносимых разделов',
  noneChosen: 'Не выбран ни один раздел',
  damaged: 'Данные в выбранных разделах повреждены или несовместимы',
};

const ALL = { songs: true, presets: true, mods: true, pad: true };
const ONLY = (section: keyof typeof ALL) => ({ songs: false, presets: false, mods: false, pad: false, [section]: true });
const NOW = new Date('2026-03-01T23:30:00.123Z');
const roundTrip = (value: unknown) => readBackup(JSON.parse(JSON.stringify(value)));

describe('createBackup and readBackup', () => {
  it('round trip: every section comes back, without machine-local paths', () => {
    const backup = createBackup(documentFixture(), ALL, NOW);
    expect(backup).toMatchObject({ format: 'tessaro-backup', formatVersion: 1, createdAt: '2026-03-01T23:30:00.123Z', schemaVersion: 3, sections: ['songs', 'presets', 'mods', 'pad'] });
    const text = JSON.stringify(backup);
    expect(text).not.toContain('/music/');
    const parsed = roundTrip(backup);
    expect(parsed).toMatchObject({ legacy: false, createdAt: backup.createdAt, available: ALL, counts: { songs: 2, setlists: 1, presets: 2, mods: 1, pad: 1 } });

    const restored = applyBackup(emptyRepertoire(), parsed, ALL);
    const expected = documentFixture();
    for (const t of Object.values(expected.tracks)) {
      delete t.audioPath;
      for (const s of t.audioStems ?? []) delete s.path;
    }
    expect(restored).toEqual(expected);
  });

  it('writes only the chosen sections, with defaults for the pad section', () => {
    const doc = { ...documentFixture(), pedalboardBanks: undefined, pedalboardMode: undefined, pad: undefined, padMods: undefined };
    const backup = createBackup(doc, { songs: false, presets: true, mods: false, pad: true }, NOW);
    expect(backup.sections).toEqual(['presets', 'pad']);
    expect(Object.keys(backup.data).sort()).toEqual(['pad', 'padMods', 'pedalboardBanks', 'pedalboardMode', 'presetDestinations', 'presetGroups', 'presets', 'schemaVersion']);
    expect(backup.data).toMatchObject({ pedalboardBanks: [], pedalboardMode: 'banks', pad: [], padMods: [] });
  });

  it('names the file by the UTC date', () => {
    expect(backupFileName(new Date('2026-03-01T23:30:00Z'))).toBe('tessaro-backup-2026-03-01.json');
    expect(backupFileName(new Date('2026-03-02T00:30:00+02:00'))).toBe('tessaro-backup-2026-03-01.json');
  });

  it.each([
    [null, BACKUP_ERRORS.notBackup],
    [[], BACKUP_ERRORS.notBackup],
    ['text', BACKUP_ERRORS.notBackup],
    [{ format: 'tessaro-backup', formatVersion: 2, data: {} }, BACKUP_ERRORS.version],
    [{ format: 'tessaro-backup', formatVersion: '1', data: {} }, BACKUP_ERRORS.version],
    [{ format: 'tessaro-backup', formatVersion: 1, data: [] }, BACKUP_ERRORS.noData],
    [{ format: 'tessaro-backup', formatVersion: 1 }, BACKUP_ERRORS.noData],
    [{ format: 'tessaro-backup', formatVersion: 1, data: { tracks: [] } }, BACKUP_ERRORS.noSections],
    [{ hello: 'world' }, BACKUP_ERRORS.noSections],
  ])('refuses %j with its message', (value, message) => {
    expect(() => readBackup(value)).toThrow(message);
  });

  it('accepts a bare repertoire document as an older backup', () => {
    const parsed = readBackup({ tracks: {}, presets: [], pad: ['p'] });
    expect(parsed).toMatchObject({ legacy: true, createdAt: null, available: { songs: true, presets: true, mods: false, pad: true }, counts: { songs: 0, pad: 1 } });
  });

  it('keeps createdAt only when it is text and counts pad entries when there are no banks', () => {
    const parsed = readBackup({ format: 'tessaro-backup', formatVersion: 1, createdAt: 5, data: { pedalboardBanks: [], pad: ['a', 'b'] } });
    expect(parsed.createdAt).toBeNull();
    expect(parsed.counts.pad).toBe(2);
  });
});

describe('applyBackup', () => {
  const parsedAll = () => roundTrip(createBackup(documentFixture(), ALL, NOW));

  it('restoring only songs keeps the current presets; restored blocks lose presets and switches', () => {
    const current = documentFixture();
    current.presets = [{ id: 'p1', name: 'Kept', program: 5, group: 'g1' }];
    const restored = applyBackup(current, parsedAll(), ONLY('songs'));
    expect(restored.presets).toEqual(current.presets);
    expect(restored.tracks.t1.blocks[0]).toMatchObject({ presetId: null, overrides: {} });
  });

  it('restoring presets keeps block references that still exist and clears the others', () => {
    const current = documentFixture();
    current.tracks.t2.blocks[0].presetId = 'p-gone';
    const backup = roundTrip(createBackup(documentFixture(), ONLY('presets'), NOW));
    const restored = applyBackup(current, backup, ONLY('presets'));
    expect(restored.tracks.t1.blocks[0].presetId).toBe('p1');
    expect(restored.tracks.t2.blocks[0].presetId).toBeNull();
  });

  it.each([
    ['classic', 'classic'],
    ['grid', 'banks'],
    [undefined, 'banks'],
  ])('restores pedalboardMode %s as %s', (mode, expected) => {
    const parsed = readBackup({ format: 'tessaro-backup', formatVersion: 1, data: { pedalboardBanks: [], pedalboardMode: mode } });
    expect(applyBackup(documentFixture(), parsed, ALL).pedalboardMode).toBe(expected);
  });

  it('drops references to modifications and presets that are gone', () => {
    const current = documentFixture();
    const parsed = readBackup({ format: 'tessaro-backup', formatVersion: 1, data: { effects: [], effectGroups: [] } });
    const restored = applyBackup(current, parsed, ONLY('mods'));
    expect(restored.tracks.t1.blocks[0].overrides).toEqual({});
    expect(restored.padMods).toEqual([]);
  });

  it.each([
    ['no section chosen', { songs: false, presets: false, mods: false, pad: false }, BACKUP_ERRORS.noneChosen],
    ['only sections the file lacks', ONLY('mods'), BACKUP_ERRORS.noneChosen],
  ])('refuses %s', (_name, selection, message) => {
    const parsed = readBackup({ tracks: { t1: documentFixture().tracks.t1 }, presets: [] });
    expect(() => applyBackup(documentFixture(), parsed, selection)).toThrow(message);
  });

  it.each([
    ['presets into a project without tracks', () => emptyRepertoire(), { presets: [], presetGroups: [] }, ONLY('presets')],
    ['songs that are not tracks', () => documentFixture(), { tracks: { a: 5 }, setlists: 'x' }, ONLY('songs')],
    ['songs whose blocks are broken', () => documentFixture(), { tracks: { a: { id: 'a', title: 'A', hasBacking: false, blocks: [null] } } }, ONLY('songs')],
    ['modes that are not objects', () => documentFixture(), { tracks: documentFixture().tracks, setlists: [{ id: 's', name: 's', trackIds: ['t1'], modes: [null] }] }, ONLY('songs')],
  ])('refuses %s as damaged and leaves the project untouched', (_name, project, data, selection) => {
    const current = project();
    const before = JSON.stringify(current);
    const parsed = readBackup(JSON.parse(JSON.stringify(data)));
    expect(() => applyBackup(current, parsed, selection)).toThrow(BACKUP_ERRORS.damaged);
    expect(JSON.stringify(current)).toBe(before);
  });

  it('gives a result that the normaliser leaves valid', () => {
    const restored = normalizeRepertoire(applyBackup(emptyRepertoire(), parsedAll(), ALL));
    expect(restored.setlists[0].trackIds).toEqual(['t1', 't2']);
  });
});
