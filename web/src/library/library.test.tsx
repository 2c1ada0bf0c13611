import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ConfirmationProvider } from '../confirm';
import { I18nProvider } from '../i18n';
import type { Group, Modification, Preset, PresetDestination } from '../model/types';
import { Library, type LibraryProps } from './Library';
import { destinationOptionLabel, groupPath, openAfterChange, readController, readProgram, reorderAmongSiblings } from './libraryModel';

afterEach(cleanup);

const g = (id: string, parentId?: string, targetId = 'm1'): Group => (parentId ? { id, name: id.toUpperCase(), targetId, parentId } : { id, name: id.toUpperCase(), targetId });

describe('drag among siblings', () => {
  // r1 (a, b (b1, b2), c), r2 (d), r3
  const groups = [g('r1'), g('a', 'r1'), g('r2'), g('b', 'r1'), g('d', 'r2'), g('b1', 'b'), g('c', 'r1'), g('b2', 'b'), g('r3')];
  const order = (list: Group[] | null) => list?.map((x) => x.id).join(' ') ?? null;
  it.each([
    ['a root onto a later root takes its place', 'r1', 'r3', 'r2 a r3 b d b1 c b2 r1'],
    ['a subgroup onto an earlier sibling', 'c', 'a', 'r1 c r2 a d b1 b b2 r3'],
    ['onto a sibling’s child: the sibling counts', 'a', 'b2', 'r1 b r2 a d b1 c b2 r3'],
    ['onto a group of another branch that holds no sibling: nothing', 'b1', 'd', null],
    ['a subgroup onto another root: that root is no sibling of it', 'a', 'r2', null],
    ['a root onto a subgroup of another root: that root counts', 'r3', 'b1', 'r3 a r1 b d b1 c b2 r2'],
    ['onto itself: nothing', 'b', 'b', null],
    ['onto its own child: nothing', 'b', 'b1', null],
  ])('%s', (_, dragged, target, expected) => {
    expect(order(reorderAmongSiblings(groups, dragged, target))).toBe(expected);
  });

  it('treats a group whose parent is missing as a root, and follows a cycle no further than once', () => {
    const orphans = [g('x', 'gone'), g('y'), g('p', 'q'), g('q', 'p')];
    expect(order(reorderAmongSiblings(orphans, 'y', 'x'))).toBe('y x p q');
    expect(reorderAmongSiblings(orphans, 'y', 'p')).toBeNull();
    expect(groupPath(orphans, 'p')).toBe('Q › P');
  });
});

describe('form input', () => {
  it.each([
    ['12', [1, 128], 12],
    ['12abc', [1, 128], 12],
    ['  7', [0, 127], 7],
    ['0', [1, 128], null],
    ['129', [1, 128], null],
    ['160', [1, 160], 160],
    ['-3', [0, 127], null],
    ['', [1, 128], null],
  ] as const)('a program typed as "%s" in %j reads %s', (text, range, expected) => {
    expect(readProgram(text, range)).toBe(expected);
  });

  it.each([
    ['0', 0],
    ['127', 127],
    ['128', null],
    ['1.5', null],
    ['', null],
    ['7a', null],
  ])('a CC typed as "%s" reads %s', (text, expected) => {
    expect(readController(text)).toBe(expected);
  });
});

describe('destination labels and open groups', () => {
  const all: PresetDestination[] = [
    { id: 'q', kind: 'quorrel', name: 'Rack', enabled: true, qlinkTargetId: 'rack-2' },
    { id: 'm', kind: 'midi', name: '', enabled: true, portName: 'Port', channel: 1, qlinkBridgeTargetId: 'rack-2' },
    { id: 'n', kind: 'midi', name: 'Amp', enabled: true, portName: 'Port', channel: 1, qlinkBridgeTargetId: 'rack-9' },
  ];
  it('names the legacy companion destination and the rack a MIDI device goes through', () => {
    expect(all.map((d) => destinationOptionLabel(d, all, 'legacy', 'via'))).toEqual(['Rack — legacy', 'Port — via Rack', 'Amp — via rack-9']);
  });

  it('opens only the first root at first, and the first of roots that appear later; new subgroups stay closed', () => {
    const first = openAfterChange([g('r1'), g('s', 'r1'), g('r2')], new Set(), new Set());
    expect([...first]).toEqual(['r1']);
    const later = openAfterChange([g('r1'), g('s', 'r1'), g('r2'), g('s2', 'r2'), g('r3'), g('r4')], new Set(['r1', 's', 'r2']), first);
    expect([...later]).toEqual(['r1', 'r3']);
  });
});

function mount(overrides: Partial<LibraryProps> = {}) {
  const destinations: PresetDestination[] = [
    { id: 'm1', kind: 'midi', name: 'Amp', enabled: true, portName: 'Port A', channel: 1, pcDisplayBase: 0 },
    { id: 'm2', kind: 'midi', name: 'Fx', enabled: true, portName: 'Port B', channel: 2 },
  ];
  const props: LibraryProps = {
    targets: destinations,
    groups: [g('r1'), g('r2', undefined, 'm2'), g('r3')],
    presets: [{ id: 'p1', name: 'Clean', program: 1, group: 'r1' }] as Preset[],
    effectGroups: [{ id: 'e1', name: 'FX', targetId: 'm1' }],
    effects: [{ id: 'fx1', name: 'Delay', cc: 20, group: 'e1' }] as Modification[],
    initialTab: 'presets',
    onClose: vi.fn(),
    onAddGroup: vi.fn(),
    onRenameGroup: vi.fn(),
    onMoveGroup: vi.fn(),
    onReorderGroups: vi.fn(),
    onDeleteGroup: vi.fn(),
    onAddPreset: vi.fn(),
    onPatchPreset: vi.fn(),
    onDeletePreset: vi.fn(),
    onModsChange: vi.fn(),
    onAuditionPreset: vi.fn(),
    onAuditionEffect: vi.fn(async () => true),
    now: () => 5000,
    ...overrides,
  };
  localStorage.setItem('lang', 'en');
  render(
    <I18nProvider>
      <ConfirmationProvider>
        <Library {...props} />
      </ConfirmationProvider>
    </I18nProvider>,
  );
  return props;
}

describe('the Library', { timeout: 20_000 }, () => {
  it('opens the first root only; the add form stays disabled until a number in the device range and a name are given', () => {
    const props = mount();
    expect(screen.getByRole('button', { name: 'Collapse group R1' })).toBeDefined();
    expect(screen.getByRole('button', { name: 'Expand group R2' })).toBeDefined();
    const form = screen.getByRole('group', { name: 'New preset' });
    const [name, number] = within(form).getAllByRole('textbox');
    const test = within(form).getByRole('button', { name: 'Test' });
    const add = within(form).getByRole('button', { name: 'Add' });
    expect([test, add].map((b) => (b as HTMLButtonElement).disabled)).toEqual([true, true]);
    fireEvent.change(number, { target: { value: '128' } });
    expect((test as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(number, { target: { value: '0' } });
    expect([test, add].map((b) => (b as HTMLButtonElement).disabled)).toEqual([false, true]);
    fireEvent.click(test);
    expect(props.onAuditionPreset).toHaveBeenCalledWith({ id: '__preview__', name: '', program: 1, group: 'r1' });
    fireEvent.change(name, { target: { value: '  Lead ' } });
    fireEvent.change(number, { target: { value: '127' } });
    fireEvent.click(add);
    expect(props.onAddPreset).toHaveBeenCalledWith('Lead', 128, 'r1');
    expect((number as HTMLInputElement).value).toBe('');
  });

  it('warns before deleting the last root group, and without MIDI devices asks to configure one', async () => {
    const props = mount({ groups: [g('r1')] });
    fireEvent.click(screen.getByRole('button', { name: 'Delete group' }));
    const dialog = await screen.findByRole('dialog', { name: /Delete group/ });
    expect(dialog.textContent).toContain('R1');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Delete' }));
    await act(async () => {});
    expect(props.onDeleteGroup).toHaveBeenCalledWith('r1');
    cleanup();
    mount({ groups: [], targets: [] });
    expect(screen.getByText('Enable a MIDI port in General Settings first.')).toBeDefined();
    const form = screen.getByRole('group', { name: 'New preset group' });
    fireEvent.change(within(form).getByRole('textbox'), { target: { value: 'Group' } });
    expect((within(form).getByRole('button', { name: 'Add' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('shows Sent for 1.4 s after a send, nothing after a failed one; a CC out of range is not stored', async () => {
    vi.useFakeTimers();
    try {
      let fail = false;
      const props = mount({ initialTab: 'mods', onAuditionEffect: vi.fn(async () => (fail ? Promise.reject(new Error('no port')) : true)) });
      const row = document.querySelector('[data-mod-id="fx1"]') as HTMLElement;
      await act(async () => fireEvent.click(within(row).getByRole('button', { name: 'Send' })));
      expect(within(row).getByRole('button', { name: 'Sent' })).toBeDefined();
      await act(async () => vi.advanceTimersByTime(1399));
      expect(within(row).queryByRole('button', { name: 'Sent' })).not.toBeNull();
      await act(async () => vi.advanceTimersByTime(1));
      expect(within(row).getByRole('button', { name: 'Send' })).toBeDefined();
      fail = true;
      await act(async () => fireEvent.click(within(row).getByRole('button', { name: 'Send' })));
      expect(within(row).queryByRole('button', { name: 'Sent' })).toBeNull();
      const cc = within(row).getByRole('textbox', { name: 'CC' });
      for (const value of ['128', '1.5', '', '-1']) fireEvent.change(cc, { target: { value } });
      expect(props.onModsChange).not.toHaveBeenCalled();
      fireEvent.change(cc, { target: { value: '64' } });
      expect(props.onModsChange).toHaveBeenCalledWith(props.effectGroups, [{ id: 'fx1', name: 'Delay', cc: 64, group: 'e1' }]);
    } finally {
      vi.useRealTimers();
    }
  });
});
