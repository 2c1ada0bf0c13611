import { cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { I18nProvider } from '../i18n';
import type { Group, Preset, PresetDestination } from '../model/types';
import { PresetPicker } from './PresetPicker';
import { initiallyOpenGroups, pickerSections } from './pickerModel';

const targets: PresetDestination[] = [
  { id: 'd0', kind: 'midi', name: 'Helix', enabled: true, portName: 'P', channel: 1, pcDisplayBase: 0 },
  { id: 'd1', kind: 'midi', name: '', enabled: true, portName: 'Q', channel: 1 },
];
const groups: Group[] = [
  { id: 'amp', name: 'Amp', targetId: 'd0' },
  { id: 'leads', name: 'Leads', targetId: 'd0', parentId: 'amp' },
  { id: 'solo', name: 'Solo', targetId: 'd0', parentId: 'leads' },
  { id: 'other', name: 'Other', targetId: 'd1' },
  { id: 'orphan', name: 'Orphan', targetId: 'd1', parentId: 'gone' },
];
const presets: Preset[] = [
  { id: 'p1', name: 'Clean', program: 13, group: 'amp', note: 'verse' },
  { id: 'p2', name: 'Crunch', program: 2, group: 'leads' },
  { id: 'p3', name: 'Fuzz Lead', program: 12, group: 'solo' },
  { id: 'p4', name: 'Pad', program: 120, group: 'other' },
  { id: 'p5', name: 'Lost', program: 5, group: 'orphan' },
];
const library = { targets, groups, presets };

const listed = (query: string) =>
  pickerSections(library, query).map((s) => [
    s.group.id,
    s.count,
    ...s.rows.map((r) => (r.kind === 'group' ? `${r.group.id}@${r.depth}` : `${r.preset.id}=PC${r.shown}`)),
  ]);

describe('picker search', () => {
  it.each([
    ['an empty query shows every section, subgroups indented', '', [
      ['amp', 3, 'p1=PC12', 'leads@1', 'p2=PC1', 'solo@2', 'p3=PC11'],
      ['other', 1, 'p4=PC120'],
      ['orphan', 1, 'p5=PC5'],
    ]],
    // PC120 contains "pc12" as well.
    ['pc12 finds the preset shown as PC12', 'pc12', [['amp', 1, 'p1=PC12'], ['other', 1, 'p4=PC120']]],
    ['a name without letter case, keeping the path to it', ' LEAD ', [['amp', 1, 'leads@1', 'solo@2', 'p3=PC11']]],
    ['nothing matches', 'zzz', []],
  ])('%s', (_, query, sections) => {
    expect(listed(query)).toEqual(sections);
  });

  it('finds by the bare number too, and hides closed groups', () => {
    expect(listed('12').map((s) => s[0])).toEqual(['amp', 'other']);
    const closed = pickerSections(library, '', (id) => id === 'amp');
    expect(closed[0].rows.map((r) => (r.kind === 'group' ? r.group.id : r.preset.id))).toEqual(['p1', 'leads']);
    expect(closed[1].rows).toEqual([]);
  });

  it('opens the selected preset group and those above it, else the first top group', () => {
    expect([...initiallyOpenGroups(library, 'p3')]).toEqual(['solo', 'leads', 'amp']);
    expect([...initiallyOpenGroups(library, null)]).toEqual(['amp']);
  });
});

// The first render loads the dialog's modules, which takes a while on a busy machine.
describe('the preset picker', { timeout: 20_000 }, () => {
  beforeEach(() => {
    localStorage.clear();
    document.body.innerHTML = '<div id="root"></div>';
  });
  afterEach(cleanup);

  const mount = (value: string | null = 'p3') => {
    const calls = { pick: vi.fn(), close: vi.fn(), audition: vi.fn() };
    render(
      <I18nProvider>
        <PresetPicker targets={targets} groups={groups} presets={presets} value={value} onPick={calls.pick} onClose={calls.close} onAudition={calls.audition} />
      </I18nProvider>,
      { container: document.getElementById('root')! },
    );
    return calls;
  };

  it('shows the current preset, focuses the search, picks and closes', async () => {
    const calls = mount();
    const dialog = screen.getByRole('dialog', { name: 'Выбрать пресет' });
    expect(dialog.querySelector('.picker-current')?.textContent).toBe('PC11Fuzz Lead');
    await Promise.resolve();
    expect(document.activeElement).toBe(screen.getByRole('searchbox'));
    expect(within(dialog).getByText('5')).toHaveProperty('className', 'picker-total');
    fireEvent.click(screen.getByRole('button', { name: /PC11\s*Fuzz Lead/ }));
    expect(calls.pick).toHaveBeenCalledWith('p3');
    expect(calls.close).toHaveBeenCalledTimes(1);
  });

  it('auditions without closing, picks no preset, and closes on a press outside without picking', () => {
    const calls = mount(null);
    expect(document.querySelector('.picker-current')?.textContent).toBe('—без пресета');
    fireEvent.click(screen.getByRole('button', { name: 'Прослушать: Clean' }));
    expect(calls.audition).toHaveBeenCalledWith(presets[0]);
    expect(calls.close).not.toHaveBeenCalled();
    fireEvent.mouseDown(document.querySelector('.modal-scrim')!);
    expect(calls.pick).not.toHaveBeenCalled();
    expect(calls.close).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getAllByRole('button', { name: /без пресета/ })[0]);
    expect(calls.pick).toHaveBeenCalledWith(null);
  });

  it('says when nothing is found, and a section title names its device or says "Устройство"', () => {
    mount(null);
    expect(screen.getByRole('button', { name: /Other\s*Устройство\s*1/ })).toBeTruthy();
    fireEvent.change(screen.getByRole('searchbox'), { target: { value: 'nothing like it' } });
    expect(screen.getByText('Пресеты не найдены')).toBeTruthy();
  });
});
