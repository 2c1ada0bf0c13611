import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { RuntimeContext } from '../app/RuntimeContext';
import { ConfirmationProvider } from '../confirm';
import { I18nProvider } from '../i18n';
import type { RepertoireDocument } from '../model/types';
import { createAudioService } from '../services/audio';
import { type CompanionStatus } from '../services/companion';
import { createMidiService } from '../services/midi';
import { createDirectTransport } from '../midi/transport';
import type { Caller } from '../playback/senders';
import { StagePowerClient } from '../services/stagePower';
import { documentFixture, track } from '../test/fixtures';
import { beginWork, endWork } from '../ui/work';
import { Workspace, type WorkspaceProps } from './Workspace';

const PROJECT_KEY = 'orvenda-data-v1';
const MODES_KEY = 'orvenda-setlist-modes-v1';
const NOW = 1_700_000_000_000;

/** The fixture with a second setlist and a third track outside both. */
function twoSetlists(): RepertoireDocument {
  const doc = documentFixture();
  doc.tracks.t3 = track('t3', { title: 'Третья песня' });
  doc.setlists.push({ id: 's2', name: 'Fest', trackIds: ['t2'], modes: [] });
  return doc;
}

function fakes() {
  const power = { perform: vi.fn<(active: boolean) => Promise<unknown>>(async () => null), listen: vi.fn(async () => () => {}) };
  const syncPorts = vi.fn(async (portNames: string[]) => portNames.map((portName) => ({ portName, connected: true, error: null })));
  return {
    power,
    syncPorts,
    props: {
      audio: createAudioService({ desktop: false, call: (async () => null) as never }),
      midi: createMidiService({ desktop: true, syncPorts }),
      stagePowerClient: new StagePowerClient({ desktop: true, ...power }),
      now: () => NOW,
    } satisfies WorkspaceProps,
  };
}

function mount(doc: RepertoireDocument | null, props: Partial<WorkspaceProps> = {}) {
  if (doc) localStorage.setItem(PROJECT_KEY, JSON.stringify(doc));
  const f = fakes();
  const view = render(
    <I18nProvider>
      <ConfirmationProvider>
        <Workspace {...f.props} {...props} />
      </ConfirmationProvider>
    </I18nProvider>,
  );
  const rerender = (next: Partial<WorkspaceProps>) =>
    view.rerender(
      <I18nProvider>
        <ConfirmationProvider>
          <Workspace {...f.props} {...next} />
        </ConfirmationProvider>
      </I18nProvider>,
    );
  return { ...view, ...f, rerender };
}

const rail = () => screen.getByRole('navigation', { name: 'Сет-листы' });
const railNames = () => [...rail().querySelectorAll('.setlist .setlist-name, .setlist input')].map((e) => (e instanceof HTMLInputElement ? e.value : e.textContent));
const trackTitles = () => [...document.querySelectorAll('.track-row .track-title')].map((e) => e.textContent);
const editorTitle = () => document.querySelector<HTMLInputElement>('.editor .title-input')?.value;
const row = (title: string) => screen.getByText(title, { selector: '.track-title' }).closest('li')!;
const flush = () => act(async () => {});

beforeEach(() => localStorage.clear());
afterEach(cleanup);

describe('the workspace frame', { timeout: 20_000 }, () => {
  it('opens the first setlist with its first track and block, and names both in the top bar', () => {
    mount(twoSetlists());
    expect(rail().querySelector('.setlist.active')?.textContent).toContain('Club');
    expect(trackTitles()).toEqual(['Song t1', 'Second']);
    expect(editorTitle()).toBe('Song t1');
    expect(document.querySelector('.topbar-session')?.getAttribute('title')).toBe('Club — Song t1');
    expect(rail().querySelector('.setlist-meta')?.textContent).toBe('2 трека');
    expect(within(rail()).getByText('Пресеты').nextSibling?.textContent).toBe('2');
  });

  it('a new setlist from the empty workspace has one base mode, is current and its name is being edited', () => {
    mount(null);
    expect(screen.getByRole('heading', { name: 'Добавьте репертуар' })).toBeDefined();
    expect((screen.getByRole('button', { name: 'Концерт' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: '+ Новый сет' }));
    const input = screen.getByRole('textbox', { name: 'Переименовать' }) as HTMLInputElement;
    expect(document.activeElement).toBe(input);
    expect(input.value).toBe('Новый сет');
    expect(screen.getByRole('heading', { name: 'Трек не выбран' })).toBeDefined();
    expect(screen.getByText('Выберите трек, чтобы редактировать блоки')).toBeDefined();
    expect(document.querySelector('.setlist-mode-current')?.textContent).toBe('Базовые настройки');
    // Every keystroke is stored as typed, blanks included; Enter ends renaming.
    fireEvent.change(input, { target: { value: '  Клуб ' } });
    fireEvent.keyDown(input, { key: 'Enter' });
    expect(screen.queryByRole('textbox', { name: 'Переименовать' })).toBeNull();
    expect(railNames()).toEqual(['  Клуб ']);
  });

  it('deleting the only setlist shows the empty workspace; Cancel has the focus, Escape keeps the setlist', () => {
    const doc = documentFixture();
    mount(doc);
    fireEvent.click(screen.getByRole('button', { name: 'Удалить сет-лист' }));
    const dialog = screen.getByRole('alertdialog', { name: 'Удалить сет-лист?' });
    expect(document.activeElement?.textContent).toBe('Отмена');
    expect(within(dialog).getByText('Удаление коснётся сет-листа и его настроек. Треки останутся в общей библиотеке.')).toBeDefined();
    fireEvent.keyDown(dialog, { key: 'Escape' });
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(railNames()).toEqual(['Club']);
    fireEvent.click(screen.getByRole('button', { name: 'Удалить сет-лист' }));
    fireEvent.click(within(screen.getByRole('alertdialog')).getByRole('button', { name: 'Удалить' }));
    expect(screen.getByRole('heading', { name: 'Добавьте репертуар' })).toBeDefined();
    expect(railNames()).toEqual([]);
    expect((screen.getByRole('button', { name: 'Концерт' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('a setlist replaced by an import while its deletion is asked takes the question with it: the editor\'s keys work again', async () => {
    const doc = documentFixture();
    // A backup from elsewhere: the same songs in a setlist of its own.
    const backup = { tracks: doc.tracks, setlists: [{ id: 's9', name: 'Tour', trackIds: ['t1', 't2'], modes: [] }] };
    const file = new File([JSON.stringify(backup)], 'tour.json', { type: 'application/json' });
    // The file chooser is the platform's: it hands back the one file.
    const choose = vi.spyOn(HTMLInputElement.prototype, 'click').mockImplementation(function (this: HTMLInputElement) {
      if (this.type !== 'file') return;
      Object.defineProperty(this, 'files', { value: [file] });
      this.dispatchEvent(new Event('change'));
    });
    try {
      mount(doc);
      fireEvent.click(screen.getByRole('button', { name: 'Удалить сет-лист' }));
      expect(screen.getByRole('alertdialog', { name: 'Удалить сет-лист?' })).toBeDefined();
      await act(async () => void fireEvent.keyDown(window, { key: ',', code: 'Comma', ctrlKey: true }));
      const settings = await screen.findByRole('dialog', { name: 'Настройки' }, { timeout: 10_000 });
      fireEvent.click(within(settings).getByRole('button', { name: 'Данные' }));
      await act(async () => void fireEvent.click(within(settings).getByRole('button', { name: 'Выбрать копию…' })));
      const replace = await within(settings).findByRole('button', { name: 'Заменить выбранное' }, { timeout: 10_000 });
      await act(async () => void fireEvent.click(replace));
      fireEvent.click(within(settings).getByRole('button', { name: 'Готово' }));
      expect(railNames()).toEqual(['Tour']);
      expect(screen.queryByRole('alertdialog')).toBeNull();
      expect(editorTitle()).toBe('Song t1');
      fireEvent.keyDown(document.body, { key: 'ArrowRight', code: 'ArrowRight' });
      expect(editorTitle()).toBe('Second');
    } finally {
      choose.mockRestore();
    }
  });

  it('deleting the current setlist opens the first remaining one with its first track; its tracks stay', () => {
    mount(twoSetlists());
    fireEvent.click(screen.getByText('Fest'));
    expect(editorTitle()).toBe('Second');
    expect(trackTitles()).toEqual(['Second']);
    fireEvent.click(screen.getByRole('button', { name: 'Удалить сет-лист' }));
    fireEvent.click(screen.getByRole('button', { name: 'Удалить' }));
    expect(railNames()).toEqual(['Club']);
    expect(editorTitle()).toBe('Song t1');
    expect(trackTitles()).toEqual(['Song t1', 'Second']);
  });

  it('removing the open track opens the first remaining one; removing the last leaves the pick-a-track text', () => {
    mount(documentFixture());
    fireEvent.click(row('Second'));
    const remove = (title: string) => {
      fireEvent.click(within(row(title)).getByRole('button', { name: 'Действия с треком' }));
      fireEvent.click(screen.getByRole('menuitem', { name: 'Убрать из этого сета' }));
    };
    remove('Second');
    expect(trackTitles()).toEqual(['Song t1']);
    expect(editorTitle()).toBe('Song t1');
    remove('Song t1');
    expect(trackTitles()).toEqual([]);
    expect(screen.getByText('Выберите трек, чтобы редактировать блоки')).toBeDefined();
    // The tracks stay in the project: both can be chosen again.
    fireEvent.click(screen.getByRole('button', { name: '+ Добавить трек' }));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Выбрать существующий трек…' }));
    expect(screen.getAllByRole('button', { name: /Song t1|Second/ })).toHaveLength(2);
  });

  it('deleting a track entirely asks first and removes it from every setlist and mode', async () => {
    mount(twoSetlists());
    fireEvent.click(within(row('Song t1')).getByRole('button', { name: 'Действия с треком' }));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Удалить трек целиком' }));
    const dialog = await screen.findByRole('dialog', { name: 'Удалить трек целиком (из всех сетов)?' });
    expect(within(dialog).getByText('Song t1')).toBeDefined();
    await act(async () => fireEvent.click(within(dialog).getByRole('button', { name: 'Удалить' })));
    expect(trackTitles()).toEqual(['Second']);
    expect(editorTitle()).toBe('Second');
    await act(async () => vi.waitFor(() => expect(localStorage.getItem(PROJECT_KEY)).not.toContain('"t1"'), { timeout: 2000 }));
    const stored = JSON.parse(localStorage.getItem(PROJECT_KEY)!) as RepertoireDocument;
    expect(stored.setlists[0].modes?.[0].trackOverrides).toEqual({});
  });

  it('a locked track cannot be deleted entirely, and one locked while the question is open is kept', async () => {
    mount(documentFixture());
    const lock = () => fireEvent.click(screen.getByRole('button', { name: /редактирование трека$/ }));
    lock();
    fireEvent.click(within(row('Song t1')).getByRole('button', { name: 'Действия с треком' }));
    expect((screen.getByRole('menuitem', { name: 'Удалить трек целиком' }) as HTMLButtonElement).disabled).toBe(true);
    // Removing from the set stays possible.
    expect((screen.getByRole('menuitem', { name: 'Убрать из этого сета' }) as HTMLButtonElement).disabled).toBe(false);
    lock();
    fireEvent.click(screen.getByRole('menuitem', { name: 'Удалить трек целиком' }));
    const dialog = await screen.findByRole('dialog');
    lock();
    await act(async () => fireEvent.click(within(dialog).getByRole('button', { name: 'Удалить' })));
    expect(trackTitles()).toEqual(['Song t1', 'Second']);
    expect(localStorage.getItem('tessaro:locked-tracks')).toBe('["t1"]');
  });

  it('a new track joins the set and opens; the picker lists only tracks outside it, found by any letter case', () => {
    mount(twoSetlists());
    fireEvent.click(screen.getByRole('button', { name: '+ Добавить трек' }));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Новый трек' }));
    expect(screen.queryByRole('menu')).toBeNull();
    expect(trackTitles()).toEqual(['Song t1', 'Second', 'Без названия']);
    expect(editorTitle()).toBe('Без названия');

    fireEvent.click(screen.getByRole('button', { name: '+ Добавить трек' }));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Выбрать существующий трек…' }));
    const picker = screen.getByRole('dialog', { name: 'Выберите трек' });
    const search = within(picker).getByRole('searchbox', { name: 'Поиск трека' });
    expect(document.activeElement).toBe(search);
    expect(within(picker).getAllByRole('button').map((b) => b.textContent)).toEqual(['', 'Третья песня2']);
    fireEvent.change(search, { target: { value: '  ТРЕТЬЯ ' } });
    expect(within(picker).getByRole('button', { name: /Третья песня/ })).toBeDefined();
    fireEvent.change(search, { target: { value: 'нет такой' } });
    expect(within(picker).getByText('Ничего не найдено')).toBeDefined();
    fireEvent.change(search, { target: { value: 'песня' } });
    fireEvent.click(within(picker).getByRole('button', { name: /Третья песня/ }));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(trackTitles()).toEqual(['Song t1', 'Second', 'Без названия', 'Третья песня']);
    expect(editorTitle()).toBe('Третья песня');
    // Every track is in the set now: no choosing.
    fireEvent.click(screen.getByRole('button', { name: '+ Добавить трек' }));
    expect(screen.queryByRole('menuitem', { name: 'Выбрать существующий трек…' })).toBeNull();
  });

  it('rows show the tempo range and the meter; a click selects, the grip and the menu do not', () => {
    const doc = documentFixture();
    doc.tracks.t2.blocks[1].bpm = 96;
    doc.tracks.t2.defaultSig = [6, 8];
    doc.tracks.t2.metadata = { summary: 'Opener' };
    mount(doc);
    expect(row('Second').querySelector('.track-detail')?.textContent).toBe('96–120 BPM · 6/8');
    expect(row('Song t1').querySelector('.track-detail')?.textContent).toBe('120 BPM · 4/4');
    expect(row('Second').querySelector('.track-summary')?.textContent).toBe('Opener');
    fireEvent.click(within(row('Second')).getByRole('button', { name: 'Перетащите, чтобы изменить порядок треков' }));
    fireEvent.click(within(row('Second')).getByRole('button', { name: 'Действия с треком' }));
    expect(editorTitle()).toBe('Song t1');
    fireEvent.click(row('Second'));
    expect(editorTitle()).toBe('Second');
    expect(row('Second').className).toBe('track-row selected');
  });
});

describe('the setlist-mode bar', { timeout: 20_000 }, () => {
  it('adds a trimmed mode that becomes the stored choice, chooses and deletes modes', async () => {
    mount(twoSetlists());
    fireEvent.click(screen.getByRole('button', { name: 'Добавить режим' }));
    const name = screen.getByRole('textbox', { name: 'Название режима' }) as HTMLInputElement;
    expect(name.value).toBe('Репетиция');
    expect([name.selectionStart, name.selectionEnd]).toEqual([0, 'Репетиция'.length]);
    fireEvent.change(name, { target: { value: '   ' } });
    expect((screen.getByRole('button', { name: 'Добавить режим' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(name, { target: { value: '  Акустика  ' } });
    fireEvent.click(screen.getByRole('button', { name: 'Добавить режим' }));
    const select = screen.getByRole('combobox', { name: 'Режим' }) as HTMLSelectElement;
    expect([...select.options].map((o) => o.text)).toEqual(['Full', 'Акустика']);
    expect(select.value).toBe(`mode-${NOW.toString(36)}`);
    expect(JSON.parse(localStorage.getItem(MODES_KEY)!)).toEqual({ s1: `mode-${NOW.toString(36)}` });

    // The mode decides what the rows show: in "Full" track 1 plays without its bass.
    fireEvent.change(select, { target: { value: 'm1' } });
    expect(JSON.parse(localStorage.getItem(MODES_KEY)!)).toEqual({ s1: 'm1' });
    fireEvent.click(screen.getByRole('button', { name: 'Удалить режим' }));
    const dialog = await screen.findByRole('dialog', { name: 'Удалить режим' });
    expect(within(dialog).getByText('Full')).toBeDefined();
    await act(async () => fireEvent.click(within(dialog).getByRole('button', { name: 'Удалить' })));
    expect([...select.options].map((o) => o.text)).toEqual(['Акустика']);
    expect(JSON.parse(localStorage.getItem(MODES_KEY)!)).toEqual({ s1: `mode-${NOW.toString(36)}` });
    fireEvent.click(screen.getByRole('button', { name: 'Удалить режим' }));
    await act(async () => fireEvent.click(within(await screen.findByRole('dialog')).getByRole('button', { name: 'Удалить' })));
    // No mode left: the base settings as plain text, nothing to delete.
    expect(screen.queryByRole('combobox', { name: 'Режим' })).toBeNull();
    expect(document.querySelector('.setlist-mode-none')?.textContent).toBe('Базовые настройки');
    expect(screen.queryByRole('button', { name: 'Удалить режим' })).toBeNull();
    expect(JSON.parse(localStorage.getItem(MODES_KEY)!)).toEqual({ s1: '' });
  });

  it('cancelling the form adds nothing and clears the name', () => {
    mount(documentFixture());
    fireEvent.click(screen.getByRole('button', { name: 'Добавить режим' }));
    fireEvent.change(screen.getByRole('textbox', { name: 'Название режима' }), { target: { value: 'X' } });
    fireEvent.click(screen.getByRole('button', { name: 'Отмена' }));
    expect([...(screen.getByRole('combobox', { name: 'Режим' }) as HTMLSelectElement).options].map((o) => o.text)).toEqual(['Full']);
    fireEvent.click(screen.getByRole('button', { name: 'Добавить режим' }));
    expect((screen.getByRole('textbox', { name: 'Название режима' }) as HTMLInputElement).value).toBe('Репетиция');
  });

  it.each([
    ['a stored map that is not an object reads empty and is written back whole', '["s1"]', 'Full', '{}'],
    ['a choice naming a deleted mode falls back to the default', '{"s1":"gone","s9":"x"}', 'Full', '{"s1":"gone","s9":"x"}'],
    ['the song settings are honoured', '{"s1":"__song_settings__"}', 'Базовые настройки', '{"s1":"__song_settings__"}'],
  ])('%s', (_name, stored, shown, written) => {
    localStorage.setItem(MODES_KEY, stored);
    mount(documentFixture());
    expect(document.querySelector('.setlist-mode-current')?.textContent).toBe(shown);
    expect(localStorage.getItem(MODES_KEY)).toBe(written);
  });
});

describe('performing', { timeout: 20_000 }, () => {
  it('Perform shows the stage screen without the notices and keeps the machine awake only meanwhile', async () => {
    const view = mount(documentFixture());
    await flush();
    expect(view.power.perform).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole('button', { name: 'Концерт' }));
    // The stage screen loads on demand: allow for a loaded machine.
    expect(await screen.findByRole('region', { name: 'Концерт' }, { timeout: 5000 })).toBeDefined();
    expect(document.querySelector('.topbar')).toBeNull();
    await vi.waitFor(() => expect(view.power.perform.mock.calls).toEqual([[true]]));
    fireEvent.click(within(screen.getByRole('region', { name: 'Концерт' })).getByRole('button', { name: 'Выйти' }));
    expect(editorTitle()).toBe('Song t1');
    await vi.waitFor(() => expect(view.power.perform.mock.calls).toEqual([[true], [false]]));
    view.unmount();
    await vi.waitFor(() => expect(view.power.perform.mock.calls).toEqual([[true], [false], [false]]));
  });

  it('the address can ask for the stage screen at once', async () => {
    localStorage.setItem(PROJECT_KEY, JSON.stringify(documentFixture()));
    const f = fakes();
    render(
      <RuntimeContext.Provider value={{ desktop: false, params: { perform: true, groupCode: '', joinGroup: false, shareToken: null } }}>
        <I18nProvider>
          <ConfirmationProvider>
            <Workspace {...f.props} />
          </ConfirmationProvider>
        </I18nProvider>
      </RuntimeContext.Provider>,
    );
    expect(await screen.findByRole('heading', { name: 'Song t1' }, { timeout: 5000 })).toBeDefined();
    expect(document.querySelector('.perform')).not.toBeNull();
  });
});

describe('background duties', { timeout: 20_000 }, () => {
  it('opens the ports of the enabled MIDI destinations; a failure is a preset notice in plain words', async () => {
    const doc = documentFixture();
    doc.presetDestinations.push({ id: 'd3', kind: 'midi', name: 'Off', enabled: false, portName: 'Port C', channel: 1 });
    const syncPorts = vi.fn<(ports: string[]) => Promise<never>>(async () => {
      throw 'Quorrel response timed out';
    });
    // The open block's preset is still on its way: nothing has answered but the ports.
    const presetSending = { sendBlockPresetNow: () => new Promise<void>(() => {}), sendControlChange: async () => {} };
    mount(doc, { midi: createMidiService({ desktop: true, syncPorts }), presetSending });
    await flush();
    expect(syncPorts.mock.calls).toEqual([[['Port A', 'Port B'], false]]);
    const notice = screen.getByRole('alert');
    expect(notice.textContent).toContain('MIDI / QUORREL');
    expect(notice.textContent).toContain('Quorrel не ответил вовремя.');
    fireEvent.click(within(notice).getByRole('button', { name: 'Закрыть' }));
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('reopens the MIDI ports after the audio is reconnected, and the Library auditions through the devices’ sender', async () => {
    const syncPorts = vi.fn(async (ports: string[]) => ports.map((portName) => ({ portName, connected: true, error: null })));
    const midi = createMidiService({ desktop: true, syncPorts });
    const sent: [string, unknown][] = [];
    const call = (async (name: string, args: unknown) => {
      sent.push([name, args]);
      return null;
    }) as Caller;
    mount(documentFixture(), { midi, presetTransport: createDirectTransport({ desktop: true, call, midi }) });
    await flush();
    expect(syncPorts.mock.calls).toEqual([[['Port A', 'Port B'], false]]);
    fireEvent.click(within(document.querySelector('.topbar') as HTMLElement).getByRole('button', { name: 'Настройки' }));
    // The settings console and the Library load on demand: slow on a busy machine.
    fireEvent.click(await screen.findByRole('button', { name: 'Звук' }, { timeout: 15_000 }));
    fireEvent.click(screen.getByRole('button', { name: 'Переподключить звук' }));
    await vi.waitFor(() => expect(syncPorts.mock.calls.at(-1)).toEqual([['Port A', 'Port B'], true]));
    fireEvent.click(screen.getByRole('button', { name: 'Готово' }));

    sent.length = 0;
    fireEvent.click(screen.getByRole('button', { name: 'Библиотека' }));
    const lead = (await screen.findByRole('dialog', { name: 'Библиотека' }, { timeout: 15_000 })).querySelector('[data-group-id="g1"]') as HTMLElement;
    fireEvent.click(within(lead).getByRole('button', { name: 'Прослушать Clean' }));
    await vi.waitFor(() => expect(sent).toEqual([['midi_program_change', { portName: 'Port A', channel: 0, program: 0 }]]));
    // Two views loaded on demand, each given 15 s on a busy machine.
  }, 45_000);

  it('links every unbridged MIDI destination, enabled or not, to the one target on its port, in one update', async () => {
    const doc = documentFixture();
    doc.presetDestinations = [
      { id: 'a', kind: 'midi', name: 'A', enabled: true, portName: 'Port A', channel: 1 },
      { id: 'b', kind: 'midi', name: 'B', enabled: false, portName: 'Port B', channel: 1 },
      { id: 'c', kind: 'midi', name: 'C', enabled: true, portName: 'Port C', channel: 1, qlinkBridgeTargetId: 'kept' },
      { id: 'd', kind: 'midi', name: 'D', enabled: true, portName: 'Twice', channel: 1 },
      { id: 'e', kind: 'midi', name: 'E', enabled: true, portName: '', channel: 1 },
    ];
    const view = mount(doc);
    await flush();
    const targets = [
      { id: 'qa', midiPort: 'Port A' },
      { id: 'qb', midiPort: 'Port B' },
      { id: 'qc', midiPort: 'Port C' },
      { id: 'q1', midiPort: 'Twice' },
      { id: 'q2', midiPort: 'Twice' },
      { id: 'qe', midiPort: '' },
    ];
    view.rerender({ companion: companionWith(targets) });
    await flush();
    await act(async () => vi.waitFor(() => expect(localStorage.getItem(PROJECT_KEY)).toContain('"qa"'), { timeout: 2000 }));
    const stored = JSON.parse(localStorage.getItem(PROJECT_KEY)!) as RepertoireDocument;
    expect(stored.presetDestinations.map((d) => d.qlinkBridgeTargetId ?? null)).toEqual(['qa', 'qb', 'kept', null, null]);
  });

  it('the root is busy while a labelled job runs', async () => {
    vi.useFakeTimers();
    try {
      mount(documentFixture());
      const root = document.querySelector('.app-shell')!;
      expect(root.getAttribute('aria-busy')).toBe('false');
      let id = 0;
      act(() => void (id = beginWork('Декодируем')));
      expect(root.getAttribute('aria-busy')).toBe('true');
      act(() => endWork(id));
      await act(async () => vi.advanceTimersByTime(150));
      expect(root.getAttribute('aria-busy')).toBe('false');
    } finally {
      vi.useRealTimers();
    }
  });
});

function companionWith(targets: { id: string; midiPort: string }[]): CompanionStatus {
  return {
    instanceId: 'q-1',
    audioReady: true,
    sampleRate: 48000,
    blockSize: 256,
    audioBridgeActive: false,
    ready: true,
    targets: targets.map((t) => ({ ...t, name: t.id, ready: true, pluginsReady: true, active: false, activeSlot: '' })),
  };
}
