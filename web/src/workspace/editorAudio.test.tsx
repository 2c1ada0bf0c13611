import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { RuntimeContext } from '../app/RuntimeContext';
import { ConfirmationProvider } from '../confirm';
import { I18nProvider } from '../i18n';
import type { RepertoireDocument } from '../model/types';
import { createAudioService } from '../services/audio';
import type { AudioFiles } from '../services/library';
import { createMidiService } from '../services/midi';
import { SAVE_DELAY_MS } from '../persistence/useProjectPersistence';
import { StagePowerClient } from '../services/stagePower';
import { documentFixture } from '../test/fixtures';
import type { ControllerCommand, ManualCueService } from '../audio/controllerActions';
import type { CueSending } from '../audio/transport';
import { Workspace, type WorkspaceProps } from './Workspace';

const PROJECT_KEY = 'orvenda-data-v1';

function mount(
  doc: RepertoireDocument,
  existing: (path: string) => boolean = () => true,
  extra: Partial<WorkspaceProps> = {},
  answers: Record<string, () => Promise<unknown>> = {},
) {
  localStorage.setItem(PROJECT_KEY, JSON.stringify(doc));
  const calls: [string, unknown][] = [];
  const call = vi.fn(async (name: string, args: unknown) => {
    calls.push([name, args]);
    if (Object.hasOwn(answers, name)) return answers[name]();
    if (name === 'audio_load_stems') return 32;
    if (name === 'audio_peaks') return [0.1, 0.2];
    if (name === 'audio_status') return { position: 0, error: null };
    return null;
  });
  const files: AudioFiles = {
    pathExists: async (p) => existing(p),
    findLibraryAudio: async () => ({}),
    copyToFolder: async (p) => p,
    pickAudio: async () => null,
  };
  const view = render(
    <RuntimeContext.Provider value={{ desktop: true, params: { perform: false, groupCode: '', joinGroup: false, shareToken: null } }}>
      <I18nProvider>
        <ConfirmationProvider>
          <Workspace
            audio={createAudioService({ desktop: true, call: call as never })}
            midi={createMidiService({ desktop: true, syncPorts: async () => [] })}
            stagePowerClient={new StagePowerClient({ desktop: true, perform: async () => null, listen: async () => () => {} })}
            files={files}
            desktop
            now={() => 1_700_000_000_000}
            {...extra}
          />
        </ConfirmationProvider>
      </I18nProvider>
    </RuntimeContext.Provider>,
  );
  const named = (name: string) => calls.filter(([n]) => n === name).map(([, a]) => a);
  return { ...view, calls, named, stored: () => JSON.parse(localStorage.getItem(PROJECT_KEY)!) as RepertoireDocument };
}

// The engine's status poll, the transport's poll and the save delay run on
// fake timers: time moves only when a test moves it. Everything else the
// page does here (the engine's answers, the loads they set off) is promises,
// which run out while the clock stands still.
const realImmediate = globalThis.setImmediate;
const nextTurn = () => new Promise<void>((done) => realImmediate(done));

/**
 * The work under way has run out without the clock moving: nothing was sent
 * over a few whole turns of the event loop. A lazily loaded screen is real
 * I/O, not work under way; tests wait for it on its outcome.
 */
async function settled(view: { calls: unknown[] }) {
  let seen = -1;
  for (let quiet = 0; quiet < 5; ) {
    await act(nextTurn);
    quiet = view.calls.length === seen ? quiet + 1 : 0;
    seen = view.calls.length;
  }
}

/** Virtual time moves by `ms`, firing every timer due on the way, and the work it sets off runs out. */
async function advance(view: { calls: unknown[] }, ms: number) {
  await act(() => vi.advanceTimersByTimeAsync(ms));
  await settled(view);
}

const realTimeout = globalThis.setTimeout;
/** Real I/O (a lazily loaded screen) has ended: `check` holds. The clock stands still meanwhile. */
async function loaded<T>(check: () => T, { within = 15_000 } = {}): Promise<T> {
  const until = performance.now() + within;
  for (;;) {
    try {
      return check();
    } catch (error) {
      if (performance.now() > until) throw error;
      await act(() => new Promise<void>((done) => realTimeout(done, 10)));
    }
  }
}

const statusValue = (i: number) => document.querySelectorAll('.app-statusbar .status-value')[i]?.textContent;
const stemRow = (id: string) => document.querySelector(`.stem-row[data-stem-id="${id}"]`) as HTMLElement;

beforeEach(() => {
  localStorage.clear();
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('the open track in the engine', { timeout: 20_000 }, () => {
  it('loads the stems as the current mode plays them, builds the peaks and records the length', async () => {
    const view = mount(documentFixture());
    // The load waits for the outputs' first configuration.
    await settled(view);
    expect(view.named('audio_load_stems')).toHaveLength(1);
    expect(view.named('audio_load_stems')[0]).toEqual({
      stems: [
        { id: 'st1', path: '/music/drums.wav', enabled: true, volume: 1, offsetMs: 0, outputId: 'output-1' },
        // The setlist's mode switches Bass off.
        { id: 'st2', path: '/music/bass.wav', enabled: false, volume: 1, offsetMs: 0, outputId: 'output-1' },
      ],
    });
    expect(view.named('audio_peaks')).toEqual([{ buckets: 900, stemId: 'st1' }, { buckets: 900, stemId: 'st2' }]);
    await advance(view, SAVE_DELAY_MS);
    expect(view.stored().tracks.t1.audioDurSec).toBe(32);
    expect(view.stored().tracks.t1.blocks.map((b) => b.startSec)).toEqual([0, 16]);
    expect(statusValue(1)).toBe('1/2');
    expect(statusValue(3)).toBe('По времени');
  });

  it('waits for the outputs\' first configuration before it loads anything', async () => {
    let configured: (value: unknown) => void = () => {};
    const view = mount(documentFixture(), () => true, {}, { audio_init: () => new Promise((r) => (configured = r)) });
    await settled(view);
    expect(view.named('audio_init')).toHaveLength(1);
    // The engine's status poll runs meanwhile; nothing is loaded.
    await advance(view, 3_000);
    expect(view.named('audio_load_stems')).toEqual([]);
    await act(async () => configured(null));
    await settled(view);
    expect(view.named('audio_load_stems')).toHaveLength(1);
  });

  it('sends a mute for all stems, a volume for one, and keeps a mute in the current mode only', async () => {
    const view = mount(documentFixture());
    await settled(view);
    fireEvent.click(document.querySelector('.stem-mixer-trigger')!);
    view.calls.length = 0;
    fireEvent.click(stemRow('st1').querySelector('.stem-ms-btn.mute')!);
    expect(document.querySelector('.stem-mixer-count')?.textContent).toBe('0/2');
    await settled(view);
    expect(view.named('audio_set_stems').at(-1)).toEqual({
      stems: [
        { id: 'st1', enabled: false, volume: 1, offsetMs: 0, outputId: 'output-1' },
        { id: 'st2', enabled: false, volume: 1, offsetMs: 0, outputId: 'output-1' },
      ],
    });
    fireEvent.change(stemRow('st2').querySelector('.stem-volume-control input')!, { target: { value: '0.5' } });
    await settled(view);
    expect(view.named('audio_set_stem')).toEqual([{ id: 'st2', enabled: false, volume: 0.5, offsetMs: 0, outputId: 'output-1' }]);
    const before = view.calls.length;
    fireEvent.change(stemRow('st2').querySelector('.stem-name input')!, { target: { value: 'Bass DI' } });
    await settled(view);
    // A name is nothing to the engine beyond the usual re-apply of the whole state.
    expect(view.calls.slice(before).filter(([n]) => n === 'audio_set_stem')).toEqual([]);

    await advance(view, SAVE_DELAY_MS);
    const saved = view.stored();
    // The track keeps Drums on; the mode holds the change.
    expect(saved.tracks.t1.audioStems!.map((s) => [s.name, s.enabled, s.volume])).toEqual([
      ['Drums', true, 1],
      ['Bass DI', true, 0.5],
    ]);
    expect(saved.setlists[0].modes![0].trackOverrides.t1.disabledStemIds).toEqual(['st2', 'st1']);
  });

  it('removing a stem asks first, stops and unloads, and drops it from the blocks', async () => {
    const doc = documentFixture();
    doc.tracks.t1.blocks[1].mutedStemIds = ['st2'];
    const view = mount(doc);
    await settled(view);
    fireEvent.click(document.querySelector('.stem-mixer-trigger')!);
    fireEvent.click(stemRow('st2').querySelector('.stem-remove')!);
    await settled(view);
    const dialog = screen.getByRole('dialog');
    expect(dialog.textContent).toContain('Bass');
    view.calls.length = 0;
    fireEvent.click(screen.getByRole('button', { name: 'Удалить' }));
    await settled(view);
    expect(view.calls.map(([n]) => n)).toEqual(expect.arrayContaining(['audio_pause', 'audio_unload']));
    await advance(view, SAVE_DELAY_MS);
    const t1 = view.stored().tracks.t1;
    expect(t1.audioStems!.map((s) => s.id)).toEqual(['st1']);
    expect(t1.blocks[1].mutedStemIds).toEqual([]);
  });

  it('a stem whose track was locked while its removal was asked stays, and nothing is unloaded', async () => {
    const view = mount(documentFixture());
    await settled(view);
    fireEvent.click(document.querySelector('.stem-mixer-trigger')!);
    fireEvent.click(stemRow('st2').querySelector('.stem-remove')!);
    await settled(view);
    screen.getByRole('dialog');
    fireEvent.click(document.querySelector('.head-lock')!);
    view.calls.length = 0;
    fireEvent.click(screen.getByRole('button', { name: 'Удалить' }));
    await advance(view, SAVE_DELAY_MS);
    expect(view.named('audio_unload')).toEqual([]);
    expect(view.stored().tracks.t1.audioStems!.map((s) => s.id)).toEqual(['st1', 'st2']);
  });

  it('a missing file shows the problem panel with its actions', async () => {
    const view = mount(documentFixture(), (p) => p !== '/music/bass.wav');
    await settled(view);
    const panel = screen.getByRole('alert');
    expect(panel.className).toBe('audio-problem');
    expect(panel.textContent).toContain('Аудиофайл не найден — Song t1');
    expect(panel.textContent).toContain('bass.wav');
    expect([...panel.querySelectorAll('button')].map((b) => b.textContent)).toEqual(['Открыть песню', 'Найти файл', 'Медиатека']);
  });

  it('Space types in a text field and plays from elsewhere', async () => {
    const view = mount(documentFixture());
    await settled(view);
    fireEvent.click(document.querySelector('.stem-mixer-trigger')!);
    const name = stemRow('st1').querySelector('.stem-name input')!;
    fireEvent.keyDown(name, { key: ' ', code: 'Space' });
    await settled(view);
    expect(view.named('audio_play')).toHaveLength(0);
    fireEvent.keyDown(document.body, { key: ' ', code: 'Space' });
    await settled(view);
    expect(view.named('audio_play')).toHaveLength(1);
    // The poll reads the status from now on; nothing starts again.
    const read = view.named('audio_status').length;
    await advance(view, 300);
    expect(view.named('audio_play')).toHaveLength(1);
    expect(view.named('audio_status').length).toBeGreaterThan(read);
  });

  it('the mixer is the head\'s stems popover: another popover closes it, it closes the others, and another track closes it', async () => {
    const view = mount(documentFixture());
    await settled(view);
    const mixer = () => document.getElementById('editor-stem-mixer');
    const speed = () => screen.getByRole('button', { name: 'Скорость воспроизведения' });
    fireEvent.click(document.querySelector('.stem-mixer-trigger')!);
    expect(mixer()).not.toBeNull();
    fireEvent.click(speed());
    expect(mixer()).toBeNull();
    expect(document.querySelector('.speed-pop')).not.toBeNull();
    fireEvent.click(document.querySelector('.stem-mixer-trigger')!);
    expect(mixer()).not.toBeNull();
    expect(document.querySelector('.speed-pop')).toBeNull();
    fireEvent.click(screen.getByText('Second', { selector: '.track-title' }));
    await settled(view);
    expect(mixer()).toBeNull();
  });

  it('a speed change still being processed on one track shows nothing on the next', async () => {
    let hang = false;
    const view = mount(documentFixture(), () => true, {}, { audio_set_playback_rate: () => (hang ? new Promise(() => {}) : Promise.resolve(null)) });
    await settled(view);
    hang = true;
    fireEvent.click(screen.getByRole('button', { name: 'Скорость воспроизведения' }));
    fireEvent.click(screen.getByRole('button', { name: '85%' }));
    expect(document.querySelector('.speed-value')?.textContent).toBe('обработка…');
    fireEvent.click(screen.getByText('Second', { selector: '.track-title' }));
    await settled(view);
    fireEvent.click(screen.getByRole('button', { name: 'Скорость воспроизведения' }));
    expect(document.querySelector('.speed-value')?.textContent).toBe('100%');
  });

  it('the editor\'s keys rest while the pedalboard screen is open', async () => {
    const view = mount(documentFixture());
    await settled(view);
    fireEvent.click(screen.getByRole('button', { name: 'Педалборд' }));
    await loaded(() => screen.getByRole('button', { name: 'Выйти' }));
    await settled(view);
    fireEvent.keyDown(document.body, { key: ' ', code: 'Space' });
    fireEvent.keyDown(document.body, { key: 'ArrowRight', code: 'ArrowRight' });
    await advance(view, 300);
    expect(view.named('audio_play')).toHaveLength(0);
    fireEvent.click(screen.getByRole('button', { name: 'Выйти' }));
    expect(document.querySelector<HTMLInputElement>('.editor .title-input')?.value).toBe('Song t1');
    // Back in the editor, the same key plays.
    fireEvent.keyDown(document.body, { key: ' ', code: 'Space' });
    await settled(view);
    expect(view.named('audio_play')).toHaveLength(1);
  });

  it('controller actions drive the transport unless the settings cover the editor; a held manual cue is let go when they open', async () => {
    const doc = documentFixture();
    doc.tracks.t1.presetControlMode = 'midi-script';
    doc.tracks.t1.midiCues = [
      {
        id: 'sus',
        name: 'Sustain',
        destinationId: 'd1',
        trigger: 'manual',
        manualBehavior: 'hold',
        messages: [{ kind: 'cc', controller: 64, value: 127 }],
        releaseMessages: [{ kind: 'cc', controller: 64, value: 0 }],
      },
    ];
    const listeners = new Set<(command: ControllerCommand) => void>();
    const emit = (action: string, trigger?: string) => act(() => listeners.forEach((l) => l({ id: 'map-1', action, ...(trigger ? { trigger } : {}) })));
    const sent: string[] = [];
    const cues: CueSending = { stateAt: () => [], between: () => [], acrossLoop: () => [], send: async (list) => void sent.push(...list.map((c) => c.id)) };
    // A latch that remembers held cues and names what it gives out.
    const manualCues: ManualCueService = {
      forAction: (list, action) => list.filter((c) => action === `midi-cue:${c.id}`),
      createLatch: () => {
        const held = new Set<string>();
        return {
          apply: (list, release) =>
            list.map((c) => {
              if (release) held.delete(c.id);
              else held.add(c.id);
              return { ...c, id: `${c.id} ${release ? 'off' : 'on'}` };
            }),
          releaseAll: () => {
            const out = [...held].map((id) => ({ ...doc.tracks.t1.midiCues![0], id: `${id} off` }));
            held.clear();
            return out;
          },
        };
      },
    };
    const view = mount(doc, () => true, {
      controllers: { subscribe: (l) => (listeners.add(l), () => listeners.delete(l)), connectionKey: 'pedal-1' },
      cues,
      manualCues,
    });
    await settled(view);
    expect(view.named('audio_load_stems')).toHaveLength(1);
    await emit('transport-play-pause');
    await settled(view);
    expect(view.named('audio_play')).toHaveLength(1);
    await emit('midi-cue:sus');
    await settled(view);
    expect(sent).toEqual(['sus on']);
    await emit('midi-cue:other');
    expect(document.querySelector('.preset-notice')?.textContent).toContain('Для этой кнопки нет действия в текущей песне.');

    fireEvent.keyDown(window, { key: ',', code: 'Comma', ctrlKey: true });
    await settled(view);
    expect(sent).toEqual(['sus on', 'sus off']);
    const pauses = view.named('audio_pause').length;
    await emit('transport-stop');
    await settled(view);
    expect(view.named('audio_pause')).toHaveLength(pauses);
  });
});
