import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ConfirmationProvider } from '../confirm';
import { I18nProvider } from '../i18n';
import type { RepertoireDocument } from '../model/types';
import type { PresetCommand } from '../presets/library';
import type { PresetSendingService } from '../presets/sending';
import { block, documentFixture } from '../test/fixtures';
import { popoverShift } from './HeadPopover';
import { NO_PLAYBACK, type EditorPlayback } from './editorTypes';
import { TrackEditor, type TrackEditorProps } from './TrackEditor';

beforeEach(() => {
  localStorage.clear();
  document.body.innerHTML = '<div id="root"></div>';
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

interface Setup {
  doc?: RepertoireDocument;
  locked?: boolean;
  performing?: boolean;
  playback?: Partial<EditorPlayback>;
  failWith?: string;
  desktop?: boolean;
}

// The editor over a document it edits, with a preset service that records what it is asked to send.
function mount(setup: Setup = {}) {
  const sent: PresetCommand[] = [];
  const results: unknown[] = [];
  const engine = { setOffset: vi.fn(async () => null), setPlaybackRate: vi.fn(async () => null) };
  const service: PresetSendingService = {
    sendBlockPresetNow: async (_doc, command) => {
      sent.push(command);
      if (setup.failWith) throw new Error(setup.failWith);
    },
    sendControlChange: async () => {},
  };
  const state: { doc: RepertoireDocument; blockId: string | null; locked: boolean } = { doc: setup.doc ?? documentFixture(), blockId: 'b1', locked: setup.locked ?? false };
  let setLocked: (locked: boolean) => void = () => {};
  function Host(extra: Partial<TrackEditorProps>) {
    const [doc, setDoc] = useState(state.doc);
    const [blockId, setBlockId] = useState<string | null>(state.blockId);
    const [locked, setLockedState] = useState(state.locked);
    setLocked = setLockedState;
    state.doc = doc;
    state.blockId = blockId;
    const track = doc.tracks.t1;
    return (
      <TrackEditor
        project={doc}
        track={track}
        locked={locked}
        blockId={blockId}
        onSelectBlockId={setBlockId}
        onPatchTrack={(change) => {
          // The workspace refuses edits of a locked track.
          if (state.locked) return;
          setDoc((d) => ({ ...d, tracks: { ...d.tracks, t1: change(d.tracks.t1) } }));
        }}
        onToggleLock={() => setLockedState(!locked)}
        onDeleteTrack={() => {}}
        onOpenLibrary={() => {}}
        performing={setup.performing ?? false}
        desktop={setup.desktop ?? true}
        engine={engine}
        playback={{ ...NO_PLAYBACK, ...setup.playback }}
        presets={{ service, targets: [], muteInactive: false, resendToken: 0 }}
        onPresetResult={(error) => results.push(error)}
        waveform={null}
        snapToBeats
        blockEditMode="milliseconds"
        now={() => 1000}
        {...extra}
      />
    );
  }
  render(
    <I18nProvider>
      <ConfirmationProvider>
        <Host />
      </ConfirmationProvider>
    </I18nProvider>,
    { container: document.getElementById('root')! },
  );
  const lock = (on: boolean) => {
    state.locked = on;
    act(() => setLocked(on));
  };
  return { sent, results, engine, state, lock, track: () => state.doc.tracks.t1 };
}

const flush = () => act(async () => {});
const chip = (name: string) => screen.getByText(name, { selector: '.block-name' }).closest('button')!;

// Renders of the whole editor take a while on a busy machine.
describe('sending presets while editing', { timeout: 20_000 }, () => {
  it('sends the current block, again when it is selected again, and the next one when chosen', async () => {
    const { sent, results } = mount();
    await flush();
    expect(sent.map((c) => c.key)).toEqual(['t1:b1:midi:Port A:0:generic:1:[[20,127]]']);
    fireEvent.click(chip('Block b1'));
    fireEvent.click(chip('Block b2'));
    await flush();
    expect(sent.map((c) => c.key)).toEqual([
      't1:b1:midi:Port A:0:generic:1:[[20,127]]',
      't1:b1:midi:Port A:0:generic:1:[[20,127]]',
      't1:b2:-:-:[]',
    ]);
    expect(results.every((r) => r === null)).toBe(true);
  });

  it('a changed override or library sends again; a failure reaches the notice', async () => {
    const { sent, results } = mount({ failWith: 'Quorrel response timed out' });
    await flush();
    fireEvent.click(screen.getByRole('button', { name: /Вкл Delay CC20/ }));
    await flush();
    expect(sent.map((c) => c.ccs)).toEqual([[[20, 127]], [[20, 0]]]);
    expect((results[0] as Error).message).toBe('Quorrel response timed out');
  });

  it.each([
    ['in MIDI-script mode', { doc: (() => { const d = documentFixture(); d.tracks.t1.presetControlMode = 'midi-script'; return d; })() }],
    ['while the Perform view is shown', { performing: true }],
  ])('sends nothing %s', async (_, setup) => {
    const { sent } = mount(setup);
    await flush();
    fireEvent.click(chip('Block b1'));
    await flush();
    expect(sent).toEqual([]);
  });

  it('the picker auditions a preset alone and picks without closing the editor', async () => {
    const { sent, track } = mount();
    await flush();
    fireEvent.click(screen.getByRole('button', { name: /PC1\s*Clean/ }));
    // The chosen preset's group is open; its subgroup opens on a click.
    fireEvent.click(screen.getByRole('button', { name: /^Leads/ }));
    fireEvent.click(screen.getByRole('button', { name: 'Прослушать: Lead' }));
    await flush();
    expect(sent.at(-1)?.key).toBe('audition:p2:midi:Port A:0:generic:12:[]');
    fireEvent.click(screen.getByRole('button', { name: /PC12\s*Lead/ }));
    expect(track().blocks[0].presetId).toBe('p2');
  });
});

describe('editing blocks and the track', { timeout: 20_000 }, () => {
  it('adds, duplicates and deletes blocks, asking first and keeping the only one', async () => {
    const { track } = mount();
    fireEvent.click(screen.getByRole('button', { name: 'Добавить блок' }));
    expect(track().blocks.map((b) => b.name)).toEqual(['Block b1', 'Block b2', 'Блок 3']);
    fireEvent.click(screen.getByRole('button', { name: 'Настройки: Блок 3' }));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Удалить блок' }));
    fireEvent.click(within(await screen.findByRole('dialog', { name: /Удалить блок/ })).getByRole('button', { name: 'Удалить' }));
    await flush();
    expect(track().blocks.map((b) => b.id)).toEqual(['b1', 'b2']);
    expect(chip('Block b2').getAttribute('aria-current')).toBe('true');
  });

  it('a track locked while the deletion question is open keeps its block', async () => {
    const { track, lock } = mount();
    fireEvent.click(screen.getByRole('button', { name: 'Настройки: Block b1' }));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Удалить блок' }));
    const dialog = await screen.findByRole('dialog', { name: /Удалить блок/ });
    lock(true);
    fireEvent.click(within(dialog).getByRole('button', { name: 'Удалить' }));
    await flush();
    expect(track().blocks).toHaveLength(2);
  });

  it('while locked: the title is read-only, the head, ribbon and inspector are off, and edits are refused', () => {
    const { track } = mount({ locked: true });
    expect(screen.getByRole<HTMLInputElement>('textbox', { name: 'Название трека' }).readOnly).toBe(true);
    expect(screen.getByRole<HTMLButtonElement>('button', { name: 'Добавить блок' }).disabled).toBe(true);
    expect(document.querySelector<HTMLFieldSetElement>('fieldset.inspector')?.disabled).toBe(true);
    expect(document.querySelector<HTMLFieldSetElement>('fieldset.track-preset-mode')?.disabled).toBe(true);
    const tempo = screen.getByRole<HTMLButtonElement>('button', { name: 'Темп трека / Размер' });
    expect(tempo.disabled).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: 'Добавить блок' }));
    expect(track().blocks).toHaveLength(2);
  });

  it('the bars, break and lead fields store their lower bound for empty input', () => {
    const doc = documentFixture();
    doc.tracks.t1 = { ...doc.tracks.t1, audioStems: [], hasBacking: false, breakAfterSec: 30 };
    const { track } = mount({ doc });
    fireEvent.change(screen.getByRole('spinbutton', { name: 'такты' }), { target: { value: '' } });
    fireEvent.blur(screen.getByRole('spinbutton', { name: 'такты' }));
    fireEvent.change(document.querySelector('.lead-input input')!, { target: { value: '' } });
    fireEvent.blur(document.querySelector('.lead-input input')!);
    expect(track().blocks[0]).toMatchObject({ bars: 1, presetLeadSec: 0 });
    fireEvent.click(screen.getByRole('button', { name: 'Пауза после трека' }));
    fireEvent.change(screen.getByRole('spinbutton', { name: 'Пауза после трека' }), { target: { value: 'x' } });
    fireEvent.blur(screen.getByRole('spinbutton', { name: 'Пауза после трека' }));
    expect(track().breakAfterSec).toBe(0);
  });

  it('muting a stem in the block under the playhead sends it when the stems are loaded', () => {
    const applyBlockStem = vi.fn();
    const { track } = mount({ playback: { playheadSec: 3, stemsLoaded: (id) => id === 't1', applyBlockStem } });
    fireEvent.click(screen.getByRole('button', { name: /Дорожки в этом блоке/ }));
    fireEvent.click(screen.getAllByRole('switch')[1]);
    expect(track().blocks[0].mutedStemIds).toEqual(['st2']);
    expect(applyBlockStem).toHaveBeenCalledWith(expect.objectContaining({ id: 't1' }), expect.objectContaining({ id: 'b1', mutedStemIds: ['st2'] }), 'st2');
    expect(screen.getByText('Отключена в этом блоке')).toBeTruthy();
  });

  it('speed: stored rounded, sent to the engine only for the loaded track, processing meanwhile', async () => {
    let finish: () => void = () => {};
    const { track, engine } = mount({ playback: { trackLoaded: () => true } });
    engine.setPlaybackRate.mockImplementation(() => new Promise((resolve) => (finish = () => resolve(null))));
    fireEvent.click(screen.getByRole('button', { name: 'Скорость воспроизведения' }));
    fireEvent.click(screen.getByRole('button', { name: '75%' }));
    expect(track().playbackRate).toBe(0.75);
    expect(engine.setPlaybackRate).toHaveBeenCalledWith(0.75);
    expect(screen.getByText('обработка…')).toBeTruthy();
    await act(async () => finish());
    expect(screen.queryByText('обработка…')).toBeNull();
  });

  it('the backing offset is stored as given and sent within ±5000 ms', () => {
    const doc = documentFixture();
    doc.tracks.t1.offsetMs = 9000;
    const { track, engine } = mount({ doc });
    const offset = screen.getByRole('button', { name: 'Сдвиг минуса' });
    expect(offset.textContent).toBe('5000 мс');
    fireEvent.click(offset);
    fireEvent.click(screen.getByRole('button', { name: '−10' }));
    expect(track().offsetMs).toBe(4990);
    expect(engine.setOffset).toHaveBeenLastCalledWith(4990);
  });

  it('the backing offset in beats and bars: steps, typed values and labels at the track tempo', () => {
    const doc = documentFixture();
    doc.tracks.t1 = { ...doc.tracks.t1, defaultBpm: 120, defaultSig: [4, 4], offsetMs: 250 };
    const { track } = mount({ doc });
    const offset = screen.getByRole('button', { name: 'Сдвиг минуса' });
    fireEvent.click(offset);
    const pop = () => document.querySelector<HTMLElement>('.offset-pop')!;
    fireEvent.click(within(pop()).getByRole('button', { name: 'долей' }));
    expect(offset.textContent).toBe('+0.500 долей');
    fireEvent.click(within(pop()).getByRole('button', { name: '+¼' }));
    expect(track().offsetMs).toBe(375);
    fireEvent.change(within(pop()).getByRole('spinbutton'), { target: { value: '-2' } });
    fireEvent.blur(within(pop()).getByRole('spinbutton'));
    expect(track().offsetMs).toBe(-1000);
    fireEvent.click(within(pop()).getByRole('button', { name: 'тактов' }));
    expect(offset.textContent).toBe('−0.500 тактов');
    // A bar step past the native limit stops at −5000 ms.
    fireEvent.change(within(pop()).getByRole('spinbutton'), { target: { value: '-16' } });
    fireEvent.blur(within(pop()).getByRole('spinbutton'));
    expect(track().offsetMs).toBe(-5000);
    fireEvent.doubleClick(within(pop()).getByRole('spinbutton'));
    expect(track().offsetMs).toBe(0);
  });

  it('one head popover at a time, closed 1600 ms after the pointer leaves', () => {
    vi.useFakeTimers();
    mount();
    fireEvent.click(screen.getByRole('button', { name: 'Темп трека / Размер' }));
    expect(document.querySelector('.tempo-pop')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Пауза после трека' }));
    expect(document.querySelector('.tempo-pop')).toBeNull();
    const pop = document.querySelector('.track-break-pop')!;
    fireEvent.pointerLeave(pop);
    act(() => vi.advanceTimersByTime(1599));
    expect(document.querySelector('.track-break-pop')).toBeTruthy();
    act(() => vi.advanceTimersByTime(1));
    expect(document.querySelector('.track-break-pop')).toBeNull();
  });

  it('choosing the pedalboard sets the first bank as start bank when absent; classic hides the bank choice', () => {
    const doc = documentFixture();
    doc.pedalboardBanks = [{ id: 'pb1', name: 'Main', presetIds: [] }, { id: 'pb2', name: 'Encore', presetIds: [] }];
    const { track } = mount({ doc });
    fireEvent.click(screen.getByRole('button', { name: 'ВРУЧНУЮ' }));
    expect(track()).toMatchObject({ presetControlMode: 'pedalboard', pedalboardStartBankId: 'pb1' });
    expect(screen.getByRole('combobox', { name: 'Стартовый банк' }).textContent).toBe('1. Main2. Encore');
  });

  it('the tempo change leaves a block with its own tempo alone', () => {
    const doc = documentFixture();
    doc.tracks.t1 = { ...doc.tracks.t1, defaultBpm: 120, blocks: [block('b1'), block('b2', { bpm: 90 })] };
    const { track } = mount({ doc });
    fireEvent.click(screen.getByRole('button', { name: 'Темп трека / Размер' }));
    fireEvent.click(within(document.querySelector('.tempo-pop')!).getByRole('button', { name: '+5' }));
    expect(track().blocks.map((b) => b.bpm)).toEqual([125, 90]);
  });
});

describe('popover placement', () => {
  it.each([
    ['inside: unchanged', { left: 300, right: 500 }, 0],
    ['past the right edge of the window', { left: 900, right: 1100 }, -108],
    ['past the left edge of the editor', { left: 150, right: 350 }, 58],
    ['wider than the room: the right edge wins', { left: 200, right: 1200 }, -208],
  ])('%s', (_, popover, shift) => {
    expect(popoverShift(popover, { left: 200, right: 1400 }, 1000)).toBe(shift);
  });
});
