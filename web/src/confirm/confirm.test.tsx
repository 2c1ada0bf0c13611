import { act, cleanup, fireEvent, render, renderHook, screen, within } from '@testing-library/react';
import { type ReactNode, useEffect, useState } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { I18nProvider } from '../i18n';
import { type Confirm, ConfirmationProvider, DeletePresetDialog, useConfirmation } from '.';

beforeEach(() => {
  localStorage.clear();
  document.body.innerHTML = '<div id="root"></div>';
});
afterEach(cleanup);

// What the component under the provider was given, for the test to call.
const captured: { confirm?: Confirm } = {};
const confirm: Confirm = (request) => captured.confirm!(request);
function Capture() {
  const given = useConfirmation();
  useEffect(() => {
    captured.confirm = given;
  }, [given]);
  return <button>outside</button>;
}

function mount(children: ReactNode = <Capture />) {
  return render(
    <I18nProvider>
      <ConfirmationProvider>{children}</ConfirmationProvider>
    </I18nProvider>,
    { container: document.getElementById('root')! },
  );
}

const dialog = () => screen.getByRole('dialog');

describe('the confirmation queue', () => {
  it('shows one request at a time, first come first served, each with its own answer', async () => {
    mount();
    let first!: Promise<boolean>;
    let second!: Promise<boolean>;
    act(() => {
      first = confirm({ title: 'Delete block', name: 'Intro' });
      second = confirm({ title: 'Delete mode', name: 'Full', confirmLabel: 'Remove' });
    });
    expect(screen.getAllByRole('dialog')).toHaveLength(1);
    expect(dialog().textContent).toContain('Intro');
    fireEvent.click(screen.getByRole('button', { name: 'Отмена' }));
    await expect(first).resolves.toBe(false);
    expect(dialog().textContent).toContain('Full');
    fireEvent.click(screen.getByRole('button', { name: 'Remove' }));
    await expect(second).resolves.toBe(true);
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('answers every pending request "no" when the provider goes away', async () => {
    const { unmount } = mount();
    let a!: Promise<boolean>;
    let b!: Promise<boolean>;
    act(() => {
      a = confirm({ title: 'A' });
      b = confirm({ title: 'B' });
    });
    unmount();
    await expect(a).resolves.toBe(false);
    await expect(b).resolves.toBe(false);
  });

  it('is refused outside its provider', () => {
    expect(() => renderHook(() => useConfirmation())).toThrow('useConfirmation outside ConfirmationProvider');
  });
});

describe('ConfirmDialog', () => {
  it('is labelled by its title, described by its description, and offers Cancel and Delete', async () => {
    mount();
    act(() => void confirm({ title: 'Удалить блок', name: 'Припев', description: 'Навсегда.' }));
    expect(dialog().getAttribute('aria-modal')).toBe('true');
    expect(screen.getByRole('dialog', { name: 'Удалить блок', description: 'Навсегда.' })).toBeDefined();
    expect(screen.getByText('Припев').tagName).toBe('STRONG');
    expect(within(dialog()).getAllByRole('button').map((b) => b.textContent)).toEqual(['Отмена', 'Удалить']);
  });

  it('makes the application inert, focuses Cancel, and gives focus back when done', async () => {
    const root = document.getElementById('root')!;
    mount();
    const outside = screen.getByRole('button', { name: 'outside' });
    outside.focus();
    let answer!: Promise<boolean>;
    act(() => {
      answer = confirm({ title: 'T' });
    });
    expect(root.hasAttribute('inert')).toBe(true);
    expect(document.activeElement?.textContent).toBe('Отмена');
    fireEvent.keyDown(document.activeElement!, { key: 'Escape' });
    await expect(answer).resolves.toBe(false);
    expect(root.hasAttribute('inert')).toBe(false);
    expect(document.activeElement).toBe(outside);
  });

  it('keeps Tab and Shift+Tab on its own buttons and lets no key out', () => {
    const seen = vi.fn();
    window.addEventListener('keydown', seen);
    mount();
    act(() => void confirm({ title: 'T' }));
    const [cancel, remove] = within(dialog()).getAllByRole('button');
    fireEvent.keyDown(cancel, { key: 'Tab' });
    expect(document.activeElement).toBe(remove);
    fireEvent.keyDown(remove, { key: 'Tab' });
    expect(document.activeElement).toBe(cancel);
    fireEvent.keyDown(cancel, { key: 'Tab', shiftKey: true });
    expect(document.activeElement).toBe(remove);
    fireEvent.keyDown(remove, { key: ' ' });
    fireEvent.keyDown(remove, { key: 'Escape' });
    expect(seen).not.toHaveBeenCalled();
    window.removeEventListener('keydown', seen);
  });

  it('lets no key out after a click on its text has left the focus on the page', async () => {
    const globalKeys = vi.fn();
    window.addEventListener('keydown', globalKeys);
    window.addEventListener('keyup', globalKeys);
    document.addEventListener('keydown', globalKeys);
    try {
      mount();
      let answer!: Promise<boolean>;
      act(() => {
        answer = confirm({ title: 'Delete block', name: 'Chorus', description: 'For good.' });
      });
      for (const text of ['Chorus', 'For good.', 'Delete block']) {
        fireEvent.mouseDown(screen.getByText(text));
        fireEvent.click(screen.getByText(text));
      }
      // Where a click on plain text leaves the focus in a browser.
      (document.activeElement as HTMLElement).blur();
      expect(document.activeElement).toBe(document.body);
      for (const key of ['a', ' ', 'Enter', 'ArrowDown', 'Tab']) {
        fireEvent.keyDown(document.body, { key });
        fireEvent.keyUp(document.body, { key });
      }
      expect(screen.queryByRole('dialog')).not.toBeNull();
      fireEvent.keyDown(document.body, { key: 'Escape' });
      await expect(answer).resolves.toBe(false);
      expect(globalKeys).not.toHaveBeenCalled();
    } finally {
      window.removeEventListener('keydown', globalKeys);
      window.removeEventListener('keyup', globalKeys);
      document.removeEventListener('keydown', globalKeys);
    }
  });

  it('cancels on a press on the backdrop but not inside the dialog', async () => {
    mount();
    let answer!: Promise<boolean>;
    act(() => {
      answer = confirm({ title: 'T' });
    });
    fireEvent.mouseDown(dialog());
    expect(screen.queryByRole('dialog')).not.toBeNull();
    fireEvent.mouseDown(dialog().parentElement!);
    await expect(answer).resolves.toBe(false);
  });

  it('a lock set while the dialog is open still wins after the answer', async () => {
    // The action re-reads the current locks after its confirmation.
    const locks = { current: new Set<string>() };
    const deleted: string[] = [];
    mount();
    let done!: Promise<void>;
    act(() => {
      done = (async () => {
        if (locks.current.has('t1')) return;
        if (!(await confirm({ title: 'Delete track' }))) return;
        if (locks.current.has('t1')) return;
        deleted.push('t1');
      })();
    });
    locks.current.add('t1');
    fireEvent.click(screen.getByRole('button', { name: 'Удалить' }));
    await done;
    expect(deleted).toEqual([]);
  });
});

describe('DeletePresetDialog', () => {
  it('asks with the preset texts and deletes only on Delete', () => {
    const onDelete = vi.fn();
    function Host() {
      const [open, setOpen] = useState(true);
      return open ? <DeletePresetDialog name="Clean" onCancel={() => setOpen(false)} onDelete={onDelete} /> : null;
    }
    mount(<Host />);
    expect(screen.getByRole('dialog', { name: 'Удалить пресет?' }).textContent).toContain(
      'Пресет будет удалён из библиотеки. Его назначения в песнях и на педалборде будут сняты.',
    );
    fireEvent.click(screen.getByRole('button', { name: 'Удалить' }));
    expect(onDelete).toHaveBeenCalledOnce();
  });
});
