import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { I18nProvider } from '../i18n';
import { readBackup } from '../persistence/backup';
import { documentFixture } from '../test/fixtures';
import { BackupFileBlock, type BackupFileBlockProps } from './BackupFileBlock';

beforeEach(() => localStorage.clear());
afterEach(cleanup);

function mount(props: Partial<BackupFileBlockProps>) {
  const all: BackupFileBlockProps = {
    project: documentFixture(),
    onExport: vi.fn(async () => '/tmp/x.json'),
    onPickImport: vi.fn(async () => null),
    onApplyImport: vi.fn(),
    ...props,
  };
  render(
    <I18nProvider>
      <BackupFileBlock {...all} />
    </I18nProvider>,
  );
  return all;
}

const toggles = () => screen.getAllByRole('checkbox') as HTMLInputElement[];
const labels = () => toggles().map((c) => c.parentElement!.textContent);
const click = async (name: string) => act(async () => void fireEvent.click(screen.getByRole('button', { name })));

describe('BackupFileBlock', () => {
  it('offers the current project with its counts, all sections on', () => {
    mount({});
    expect(screen.getByRole('heading', { name: 'Что включить' })).toBeDefined();
    expect(labels()).toEqual(['Сеты и песни (2)', 'Пресеты (2)', 'Модификации (1)', 'Педалборд (1)']);
    expect(toggles().every((c) => c.checked && !c.disabled)).toBe(true);
  });

  it.each([
    ['a saved file', async () => '/tmp/b.json', 'status', 'Резервная копия сохранена'],
    ['a cancelled dialog', async () => null, null, null],
    ['a failure', async () => Promise.reject(new Error('у файла нет родительского каталога')), 'alert', 'у файла нет родительского каталога'],
  ])('export: %s', async (_name, onExport, role, text) => {
    const props = mount({ onExport: vi.fn(onExport) });
    fireEvent.click(toggles()[3]);
    await click('Создать копию…');
    expect(props.onExport).toHaveBeenCalledWith({ songs: true, presets: true, mods: true, pad: false });
    if (role) expect(screen.getByRole(role).textContent).toBe(text);
    else expect(screen.queryByRole('status') ?? screen.queryByRole('alert')).toBeNull();
  });

  it('a chosen older file limits the sections to what it holds, and applying restores them', async () => {
    const parsed = { ...readBackup({ tracks: { a: {} }, presets: [] }), fileName: 'old.json' };
    const props = mount({ onPickImport: vi.fn(async () => parsed) });
    await click('Выбрать копию…');
    expect(screen.getByRole('heading', { name: 'Что заменить из выбранной копии' })).toBeDefined();
    expect(screen.getByText('old.json')).toBeDefined();
    expect(screen.getByText('Старая копия — совместимый формат')).toBeDefined();
    expect(labels()).toEqual(['Сеты и песни (1)', 'Пресеты (0)', 'Модификации (0)', 'Педалборд (0)']);
    expect(toggles().map((c) => [c.checked, c.disabled])).toEqual([[true, false], [true, false], [false, true], [false, true]]);
    expect((screen.getByRole('button', { name: 'Создать копию…' }) as HTMLButtonElement).disabled).toBe(true);
    await click('Заменить выбранное');
    expect(props.onApplyImport).toHaveBeenCalledWith(parsed, { songs: true, presets: true, mods: false, pad: false });
    expect(screen.getByRole('status').textContent).toBe('Выбранные разделы восстановлены');
    expect(toggles().every((c) => c.checked)).toBe(true);
    expect(screen.queryByText('old.json')).toBeNull();
  });

  it('a failed apply shows its message and keeps the file; cancel forgets it', async () => {
    const parsed = { ...readBackup({ format: 'tessaro-backup', formatVersion: 1, createdAt: '2026-01-05T10:00:00.000Z', data: { presets: [] } }), fileName: 'b.json' };
    mount({
      onPickImport: vi.fn(async () => parsed),
      onApplyImport: vi.fn(() => {
        throw new Error('Данные в выбранных разделах повреждены или несовместимы');
      }),
    });
    await click('Выбрать копию…');
    expect(screen.getByText(/5 янв\. 2026/)).toBeDefined();
    await click('Заменить выбранное');
    expect(screen.getByRole('alert').textContent).toBe('Данные в выбранных разделах повреждены или несовместимы');
    expect(screen.getByText('b.json')).toBeDefined();
    await click('Отмена');
    expect(screen.queryByText('b.json')).toBeNull();
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('a file that is not a backup shows the reading error', async () => {
    mount({ onPickImport: vi.fn(async () => readBackup([1])) });
    await click('Выбрать копию…');
    expect(screen.getByRole('alert').textContent).toBe('Файл не содержит резервную копию Tessaro');
  });
});
