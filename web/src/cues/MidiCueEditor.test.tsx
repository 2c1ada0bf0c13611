import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { MidiCueEditorProps } from '../editor/editorTypes';
import { I18nProvider } from '../i18n';
import type { MidiCue, MidiCueMessage, PresetDestination, Sig, Track } from '../model/types';
import { block, track } from '../test/fixtures';
import MidiCueEditor, { snapTime } from './MidiCueEditor';

afterEach(cleanup);
beforeEach(() => localStorage.setItem('lang', 'en'));

// A block of 5 bars at 120 in 4/4 lasts 10 s: the second block starts there.
const song = (sig: Sig = [4, 4], cues: MidiCue[] = []): Track => track('t1', { blocks: [block('a', { bars: 5 }), block('b', { sig })], midiCues: cues });
const amp: PresetDestination = { id: 'd1', kind: 'midi', name: 'Amp', enabled: true, portName: 'Port A', channel: 1 };

describe('picking a time on the timeline', () => {
  it.each<[string, Sig, number, boolean, number]>([
    ['snapped to the beat of 4/4 at 120', [4, 4], 10.3, true, 10.5],
    ['snapped to the eighth of 6/8 at 120', [6, 8], 10.3, true, 10.25],
    ['without snapping rounded to 0.01 s', [4, 4], 10.304, false, 10.3],
    ['clamped to the song', [4, 4], 500, false, 26],
    ['never before 0', [4, 4], -3, true, 0],
  ])('%s', (_, sig, t, snap, expected) => {
    expect(snapTime(song(sig), t, snap)).toBeCloseTo(expected, 9);
  });
});

function Harness(props: Partial<MidiCueEditorProps> & { initial: Track; seen: MidiCue[][] }) {
  const [current, setCurrent] = useState(props.initial);
  return (
    <I18nProvider>
      <MidiCueEditor
        track={current}
        locked={false}
        destinations={[amp]}
        pedals={[]}
        modifications={[]}
        presets={[]}
        groups={[]}
        playheadSec={10.3}
        playing={false}
        snap
        peaks={null}
        offsetSec={0}
        onChange={(cues) => {
          props.seen.push(cues);
          setCurrent((tr) => ({ ...tr, midiCues: cues }));
        }}
        onTestCue={async () => {}}
        {...props}
      />
    </I18nProvider>
  );
}

describe('the cue editor', () => {
  it('adds a cue at the snapped playhead once: the second press selects it', () => {
    const seen: MidiCue[][] = [];
    render(<Harness initial={song()} seen={seen} />);
    const here = screen.getByRole('button', { name: /^\+ Cue here 00:10\.300$/ });
    fireEvent.click(here);
    fireEvent.click(here);
    expect(seen).toHaveLength(1);
    expect(seen[0][0]).toMatchObject({ trigger: 'timeline', atSec: 10.5, destinationId: 'd1', behavior: 'state', messages: [{ kind: 'pc', program: 0 }] });
    expect(screen.getByText('1 event')).toBeTruthy();
    expect(document.querySelector('.mce-card.open')).not.toBeNull();
  });

  it('adds a manual cue with its press and release messages, grouped under button actions', () => {
    const seen: MidiCue[][] = [];
    render(<Harness initial={song()} seen={seen} />);
    fireEvent.click(screen.getByRole('button', { name: '+ Manual command' }));
    fireEvent.click(screen.getByRole('button', { name: '+ Before song' }));
    expect(seen.at(-1)!.map((c) => c.trigger)).toEqual(['manual', 'load']);
    expect(seen.at(-1)![0]).toMatchObject({ manualBehavior: 'hold', messages: [{ kind: 'cc', controller: 1, value: 127 }], releaseMessages: [{ kind: 'cc', controller: 1, value: 0 }] });
    expect([...document.querySelectorAll('.mce-group h4')].map((h) => h.textContent)).toEqual(['When selecting the song', 'Button actions']);
    expect(screen.getByText('2 events')).toBeTruthy();
  });

  it('applies a script only without errors: one bad line changes nothing, an empty script removes every cue', () => {
    const seen: MidiCue[][] = [];
    const cue: MidiCue = { id: 'c1', name: 'Intro', destinationId: 'd1', trigger: 'load', messages: [{ kind: 'pc', program: 3 }] };
    render(<Harness initial={song([4, 4], [cue])} seen={seen} />);
    fireEvent.click(screen.getByRole('tab', { name: 'Command script' }));
    const text = screen.getByRole('textbox', { name: 'MIDI cue commands' }) as HTMLTextAreaElement;
    expect(text.value).toContain('[load: PC3] // ');
    fireEvent.change(text, { target: { value: '[midi: PC1]\n\n[midi: PC200]' } });
    fireEvent.click(screen.getByRole('button', { name: 'Apply script' }));
    expect(screen.getByRole('alert').textContent).toBe('Строка 2: неверная команда «PC200»');
    expect(seen).toHaveLength(0);
    fireEvent.change(text, { target: { value: '[midi@00:05.000: CC7.100]' } });
    fireEvent.click(screen.getByRole('button', { name: 'Apply script' }));
    expect(seen.at(-1)).toEqual([expect.objectContaining({ trigger: 'timeline', atSec: 5, destinationId: 'd1', messages: [{ kind: 'cc', controller: 7, value: 100 }] })]);
    expect(screen.queryByRole('alert')).toBeNull();
    fireEvent.change(text, { target: { value: '' } });
    fireEvent.click(screen.getByRole('button', { name: 'Apply script' }));
    expect(seen.at(-1)).toEqual([]);
    expect((screen.getByRole('textbox', { name: 'MIDI cue commands' }) as HTMLTextAreaElement).value).toBe('');
  });

  it('adds a cue at the playhead on M while playing, not from a text field', () => {
    const seen: MidiCue[][] = [];
    render(<Harness initial={song()} seen={seen} playing playheadSec={3.2} />);
    expect(document.querySelector('.mce-add-here')?.textContent).toBe('+ Cue here 00:03.200  M');
    fireEvent.click(screen.getByRole('button', { name: '+ Manual command' }));
    fireEvent.keyDown(document.querySelector('.mce-card input')!, { key: 'm' });
    expect(seen).toHaveLength(1);
    fireEvent.keyDown(window, { key: 'm' });
    expect(seen.at(-1)!.find((c) => c.trigger === 'timeline')).toMatchObject({ atSec: 3 });
  });

  it('drags a timeline marker to the snapped pointer time', () => {
    const seen: MidiCue[][] = [];
    const cue: MidiCue = { id: 'c1', name: '', destinationId: 'd1', trigger: 'timeline', atSec: 2, messages: [{ kind: 'cc', controller: 1, value: 1 }] };
    render(<Harness initial={song([4, 4], [cue])} seen={seen} />);
    const strip = document.querySelector('.mce-strip') as SVGSVGElement;
    strip.getBoundingClientRect = () => ({ left: 0, width: 260, top: 0, height: 60, right: 260, bottom: 60, x: 0, y: 0, toJSON: () => ({}) });
    fireEvent.pointerDown(document.querySelector('.mce-marker[data-cue-id="c1"]')!, { pointerId: 1 });
    // 103 of 260 pixels of a 26 s song: 10.3 s, snapped to 10.5.
    fireEvent.pointerMove(strip, { clientX: 103 });
    fireEvent.pointerUp(strip);
    expect(seen.at(-1)![0].atSec).toBe(10.5);
  });

  it('reports a test’s failure and its success', async () => {
    const seen: MidiCue[][] = [];
    const cue: MidiCue = { id: 'c1', name: '', destinationId: 'd1', trigger: 'load', messages: [{ kind: 'pc', program: 3 }] };
    const onTestCue = vi.fn(async () => {
      throw new Error('MIDI port not connected: Port A');
    });
    const view = render(<Harness initial={song([4, 4], [cue])} seen={seen} onTestCue={onTestCue} />);
    await act(async () => void fireEvent.click(screen.getByRole('button', { name: 'Test' })));
    expect(onTestCue).toHaveBeenCalledWith(expect.objectContaining({ id: 'c1' }));
    expect(screen.getByRole('status').textContent).toBe('MIDI port not connected: Port A');
    view.unmount();
    render(<Harness initial={song([4, 4], [cue])} seen={seen} onTestCue={async () => {}} />);
    await act(async () => void fireEvent.click(screen.getByRole('button', { name: 'Test' })));
    expect(screen.getByRole('status').textContent).toBe('Commands sent. Check the result on your device.');
  });

  it('switches a manual cue to a preset: press only, no release messages; to an effect: its controller on and off', () => {
    const seen: MidiCue[][] = [];
    const cue: MidiCue = { id: 'c1', name: '', destinationId: 'd1', trigger: 'manual', manualBehavior: 'hold', messages: [{ kind: 'cc', controller: 1, value: 127 }], releaseMessages: [{ kind: 'cc', controller: 1, value: 0 }] };
    render(
      <Harness
        initial={song([4, 4], [cue])}
        seen={seen}
        modifications={[{ id: 'fx', name: 'Delay', cc: 20, destinationId: 'd1' }]}
        presets={[{ id: 'p1', name: 'Crunch', program: 1, group: 'g1' }]}
        groups={[{ id: 'g1', name: 'Amp', targetId: 'd1' }]}
      />,
    );
    fireEvent.click(document.querySelector('.mce-overview')!);
    expect(document.querySelector('.mce-title')?.textContent).toBe('CC 1');
    const action = () => screen.getByRole('combobox', { name: 'Action' });
    fireEvent.change(action(), { target: { value: 'preset' } });
    expect(seen.at(-1)![0]).toMatchObject({ manualBehavior: 'press', messages: [{ kind: 'pc', program: 0 }] });
    expect(seen.at(-1)![0].releaseMessages).toBeUndefined();
    expect(document.querySelector('.mce-title')?.textContent).toBe('Crunch — 0');
    fireEvent.change(action(), { target: { value: 'effect' } });
    expect(seen.at(-1)![0]).toMatchObject({ messages: [{ kind: 'cc', controller: 20, value: 127 }], releaseMessages: [{ kind: 'cc', controller: 20, value: 0 }] });
    expect(document.querySelector('.mce-title')?.textContent).toBe('Delay — On');
  });

  it('stores typed message numbers rounded and clamped, and an emptied channel as none', () => {
    const seen: MidiCue[][] = [];
    const cue: MidiCue = { id: 'c1', name: '', destinationId: 'd1', trigger: 'play', messages: [{ kind: 'cc', controller: 1, value: 1, channel: 4 }, { kind: 'pc', program: 1 }] };
    render(<Harness initial={song([4, 4], [cue])} seen={seen} />);
    fireEvent.click(document.querySelector('.mce-overview')!);
    fireEvent.change(screen.getAllByRole('spinbutton', { name: 'VALUE' })[0], { target: { value: '300.4' } });
    fireEvent.blur(screen.getAllByRole('spinbutton', { name: 'VALUE' })[0]);
    expect(seen.at(-1)![0].messages[0]).toEqual({ kind: 'cc', controller: 1, value: 127, channel: 4 });
    fireEvent.change(screen.getAllByRole('spinbutton', { name: 'CH' })[0], { target: { value: '' } });
    fireEvent.blur(screen.getAllByRole('spinbutton', { name: 'CH' })[0]);
    expect(seen.at(-1)![0].messages[0]).toEqual({ kind: 'cc', controller: 1, value: 127 });
    expect((screen.getAllByRole('spinbutton', { name: 'CH' })[0] as HTMLInputElement).placeholder).toBe('1');
    fireEvent.change(screen.getByRole('spinbutton', { name: 'PROGRAM' }), { target: { value: '200' } });
    fireEvent.blur(screen.getByRole('spinbutton', { name: 'PROGRAM' }));
    expect(seen.at(-1)![0].messages[1]).toEqual({ kind: 'pc', program: 127 });
  });

  it.each<[string, Partial<PresetDestination>, (view: typeof screen) => void, MidiCueMessage[], string]>([
    [
      'an ordinary device: bank kept when empty, set as its number minus 1; the preset on its displayed numbering',
      { deviceProfile: 'generic', pcDisplayBase: 1 },
      (v) => {
        fireEvent.change(v.getByRole('spinbutton', { name: 'Bank' }), { target: { value: '3' } });
        fireEvent.blur(v.getByRole('spinbutton', { name: 'Bank' }));
        fireEvent.change(v.getByRole('spinbutton', { name: 'Preset' }), { target: { value: '300' } });
        fireEvent.blur(v.getByRole('spinbutton', { name: 'Preset' }));
      },
      [{ kind: 'cc', controller: 0, value: 2 }, { kind: 'pc', program: 127 }],
      'Processor preset no.128',
    ],
    [
      'Quad Cortex: setlist, group and scene',
      { deviceProfile: 'quad-cortex' },
      (v) => {
        fireEvent.change(v.getByRole('combobox', { name: 'Setlist' }), { target: { value: '2' } });
        fireEvent.change(v.getByRole('combobox', { name: 'Scene' }), { target: { value: '3' } });
      },
      [{ kind: 'cc', controller: 0, value: 0 }, { kind: 'cc', controller: 32, value: 2 }, { kind: 'pc', program: 0 }, { kind: 'cc', controller: 43, value: 2 }],
      'Preset 0 — Scene C',
    ],
    [
      'Profiler: performance and slot',
      { deviceProfile: 'kemper-profiler' },
      (v) => {
        fireEvent.change(v.getByRole('combobox', { name: 'Performance' }), { target: { value: '30' } });
        fireEvent.change(v.getByRole('combobox', { name: 'Slot' }), { target: { value: '3' } });
      },
      [{ kind: 'cc', controller: 32, value: 1 }, { kind: 'pc', program: 19 }],
      'Perf. 30 — Slot 3',
    ],
  ])('the preset programmer of %s', (_, device, act, expected, title) => {
    const seen: MidiCue[][] = [];
    const cue: MidiCue = { id: 'c1', name: '', destinationId: 'd1', trigger: 'load', messages: [{ kind: 'pc', program: 0 }] };
    render(<Harness initial={song([4, 4], [cue])} seen={seen} destinations={[{ ...amp, ...device }]} />);
    // Before any change the title names the library preset on that program, else the processor preset.
    expect(document.querySelector('.mce-title')?.textContent).toMatch(/^(Processor preset no\.[01]|Perf\. 1 — Slot 1)$/);
    fireEvent.click(document.querySelector('.mce-overview')!);
    act(screen);
    expect(seen.at(-1)![0].messages).toEqual(expected);
    expect(document.querySelector('.mce-title')?.textContent).toBe(title);
  });
});
