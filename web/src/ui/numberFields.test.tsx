// Every number field of the interface, typed into key by key as a musician
// types: each key adds to what the field shows, nothing is stored until Enter
// or leaving the field, and then the value is stored within its limits.
// The fields are found in what each component renders, and the sources are
// searched for number fields, so a new field or a new component with one
// cannot stay out of this table.
import { act, cleanup, fireEvent, render } from '@testing-library/react';
import { readFileSync, readdirSync } from 'node:fs';
import { join, relative } from 'node:path';
import { type ReactNode, useState } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ConfirmationProvider } from '../confirm';
import { BackingOffsetControls } from '../editor/BackingOffsetControls';
import { BlockInspector } from '../editor/BlockInspector';
import { EditorHead, type HeadPanel } from '../editor/EditorHead';
import { PreciseBlockEditor } from '../editor/PreciseBlockEditor';
import { patchBlockFields, setBlockBars } from '../editor/blockEdits';
import MidiCueEditor from '../cues/MidiCueEditor';
import { GroupPanel } from '../group/GroupPanel';
import { I18nProvider } from '../i18n';
import { Library, type LibraryProps } from '../library/Library';
import { createMidiService } from '../midi/service';
import type { OffsetUnit } from '../audio/stemRules';
import type { MidiCue, PresetDestination, Track } from '../model/types';
import { DevicesPane } from '../settings/DevicesPane';
import { block, documentFixture, track } from '../test/fixtures';
import { StemMixer } from '../workspace/editor/StemMixer';
import { GroupSession } from '../group/sessionClient';
import { InternetChannel } from '../group/internetChannel';
import { VirtualTimers } from '../group/testing/virtualTimers';

beforeEach(() => {
  localStorage.clear();
  localStorage.setItem('lang', 'en');
});
afterEach(cleanup);

/** What a scene keeps: read after every key to see that nothing was stored meanwhile. */
interface Kept {
  state: () => unknown;
}

interface FieldCase {
  /** The field's accessible name. */
  name: string | RegExp;
  typed: string;
  /** What the field shows once the value is stored. */
  shows: string;
  /** What is stored, read from the scene's state. */
  stored: (state: never) => unknown;
  expected: unknown;
  /** For a field where empty means "none": what `stored` reads once the field is emptied. */
  emptied?: unknown;
  /** What such a field shows once emptied, when not empty (a device's channel falls back to 1). */
  emptiedShows?: string;
  /** For a field the scene cannot start with a value in: a value typed and stored first. */
  first?: string;
}

interface Scene {
  name: string;
  /** The source file whose fields the scene shows. */
  file: string;
  mount: () => Kept;
  fields: FieldCase[];
  /**
   * Fields the scene shows that do not hand a value over on Enter or on
   * leaving: a form's own draft, sent by its button, or a field whose
   * every change is stored as it is typed. Each still shows every key.
   */
  asTyped?: { name: string | RegExp; typed: string }[];
}

const NUMERIC = 'input[type=number], input[inputmode=numeric], input[inputmode=decimal]';
/** Codes typed as digits: what they show is grouped, not a number. */
const CODES = new Set(['Код группы', 'Group code']);

function wrap(node: ReactNode) {
  return (
    <I18nProvider>
      <ConfirmationProvider>{node}</ConfirmationProvider>
    </I18nProvider>
  );
}

// ---- scenes ---------------------------------------------------------------------

// Audio of 60 s, blocks at 0, 20 and 40 s: the middle one starts between 0.05 and 39.95 s and ends between 20.05 and 60 s.
const timed = (): Track =>
  track('t1', { audioDurSec: 60, blocks: [block('b1', { startSec: 0 }), block('b2', { startSec: 20 }), block('b3', { startSec: 40 })] });

function preciseScene(mode: 'milliseconds' | 'bars'): Kept {
  const kept = { track: timed() };
  function Host() {
    const [tr, setTr] = useState(kept.track);
    kept.track = tr;
    return wrap(
      <PreciseBlockEditor
        track={tr}
        blockIndex={1}
        mode={mode}
        locked={false}
        onMoveBoundary={(id, seconds) => setTr((x) => ({ ...x, blocks: x.blocks.map((b) => (b.id === id ? { ...b, startSec: seconds } : b)) }))}
        onBars={(bars) => setTr((x) => setBlockBars(x, 'b2', bars))}
        onClose={() => {}}
      />,
    );
  }
  render(<Host />);
  return { state: () => kept.track };
}

function inspectorScene(): Kept {
  const doc = documentFixture();
  const kept = { track: { ...doc.tracks.t1, audioStems: [], hasBacking: false } as Track };
  function Host() {
    const [tr, setTr] = useState(kept.track);
    kept.track = tr;
    return wrap(
      <BlockInspector
        project={doc}
        track={tr}
        block={tr.blocks[0]}
        blockIndex={0}
        locked={false}
        timeLayout={false}
        onPatch={(fields) => setTr((x) => patchBlockFields(x, 'b1', fields))}
        onBars={(bars) => setTr((x) => setBlockBars(x, 'b1', bars))}
        onResetTempo={() => {}}
        onOpenPicker={() => {}}
        onOpenPrecise={() => {}}
        onDuplicate={() => {}}
        onRemove={() => {}}
        onSetOverride={() => {}}
        onRemoveOverride={() => {}}
        onToggleStem={() => {}}
        onOpenLibraryMods={() => {}}
      />,
    );
  }
  render(<Host />);
  return { state: () => kept.track };
}

function breakScene(): Kept {
  const kept = { track: track('t1', { breakAfterSec: 30 }) };
  function Host() {
    const [tr, setTr] = useState(kept.track);
    const [panel, setPanel] = useState<HeadPanel | null>('break');
    kept.track = tr;
    return wrap(
      <EditorHead
        track={tr}
        locked={false}
        panel={panel}
        onPanelChange={setPanel}
        boundary={() => null}
        rateBusy={false}
        onToggleLock={() => {}}
        onTitle={() => {}}
        onTempo={() => {}}
        onMeter={() => {}}
        onPatch={(fields) => setTr((x) => ({ ...x, ...fields }))}
        onRate={() => {}}
        onBackingOffset={() => {}}
        onDeleteTrack={() => {}}
      />,
    );
  }
  render(<Host />);
  return { state: () => kept.track };
}

function backingOffsetScene(unit: OffsetUnit, initial = 250): Kept {
  const kept = { ms: initial };
  function Host() {
    const [ms, setMs] = useState(kept.ms);
    kept.ms = ms;
    return wrap(<BackingOffsetControls offsetMs={ms} unit={unit} onUnit={() => {}} meter={{ bpm: 120, sig: [4, 4] }} onChange={setMs} />);
  }
  render(<Host />);
  return { state: () => kept.ms };
}

function stemOffsetScene(unit: 'ms' | 'beats' | 'bars'): Kept {
  const kept = { track: track('t1', { defaultBpm: 120, defaultSig: [4, 4] }) };
  function Host() {
    const [tr, setTr] = useState(kept.track);
    kept.track = tr;
    return wrap(
      <StemMixer
        track={tr}
        meter={{ bpm: 120, sig: [4, 4] }}
        outputs={[{ id: 'output-1', name: 'Main' }]}
        waveformStemId="st1"
        onPatchStem={(id, change) => setTr((x) => ({ ...x, audioStems: (x.audioStems ?? []).map((s) => (s.id === id ? { ...s, ...change } : s)) }))}
        onBackingVolume={() => {}}
        onMoveStem={() => {}}
        onChooseWaveform={() => {}}
        onRemoveStem={() => {}}
        onAdd={() => {}}
      />,
    );
  }
  render(<Host />);
  fireEvent.click(document.querySelectorAll<HTMLButtonElement>('.stem-offset-trigger')[0]);
  const units = { ms: 'мс', beats: 'beats', bars: 'bars' };
  const switchButton = [...document.querySelectorAll<HTMLButtonElement>('.stem-offset-pop button')].find((b) => b.textContent === units[unit]);
  if (switchButton) fireEvent.click(switchButton);
  return { state: () => kept.track };
}

function devicesScene(stored: Partial<PresetDestination> = {}): Kept {
  const kept: { destinations: PresetDestination[] } = {
    destinations: [{ id: 'd1', kind: 'midi', name: 'Axe', enabled: true, portName: 'Port A', channel: 1, deviceProfile: 'fractal-axe-fx', ...stored }],
  };
  const midi = createMidiService({ desktop: true, syncPorts: async (ports) => ports.map((portName) => ({ portName, connected: true, error: null })), listPorts: async () => ['Port A'], log: () => {} });
  function Host() {
    const [destinations, setDestinations] = useState(kept.destinations);
    kept.destinations = destinations;
    return wrap(
      <DevicesPane
        desktop
        destinations={destinations}
        onDestinationsChange={setDestinations}
        statuses={[]}
        midi={midi}
        transport={{ sendProgram: vi.fn(async () => {}) }}
        companionInUse={false}
        targets={[]}
        muteInactive={false}
        onMuteInactiveChange={() => {}}
      />,
    );
  }
  render(<Host />);
  return { state: () => kept.destinations };
}

function libraryScene(tab: 'presets' | 'mods'): Kept {
  const doc = documentFixture();
  const kept = { doc };
  const patchPreset: LibraryProps['onPatchPreset'] = (id, fields) => {
    kept.doc = { ...kept.doc, presets: kept.doc.presets.map((p) => (p.id === id ? { ...p, ...fields } : p)) };
  };
  function Host() {
    const [, redraw] = useState(0);
    const d = kept.doc;
    return wrap(
      <Library
        targets={d.presetDestinations}
        groups={d.presetGroups}
        presets={d.presets}
        effectGroups={d.effectGroups}
        effects={d.effects}
        initialTab={tab}
        onClose={() => {}}
        onAddGroup={() => {}}
        onRenameGroup={() => {}}
        onMoveGroup={() => {}}
        onReorderGroups={() => {}}
        onDeleteGroup={() => {}}
        onAddPreset={() => {}}
        onPatchPreset={(id, fields) => {
          patchPreset(id, fields);
          redraw((n) => n + 1);
        }}
        onDeletePreset={() => {}}
        onModsChange={(groups, effects) => {
          kept.doc = { ...kept.doc, effectGroups: groups, effects };
          redraw((n) => n + 1);
        }}
        onAuditionPreset={() => {}}
        onAuditionEffect={async () => true}
      />,
    );
  }
  render(<Host />);
  return { state: () => kept.doc };
}

function groupScene(): Kept {
  const kept = { saved: 0 };
  const timers = new VirtualTimers();
  const internet = new InternetChannel({ baseUrl: 'http://127.0.0.1:1', native: false, timers, openSocket: () => { throw new Error('offline'); } });
  const session = new GroupSession({ internet, timers, locale: 'en' });
  render(
    <GroupPanel
      session={session}
      lang="en"
      joinLinkBase="https://join.example/app/"
      latency={{
        read: () => kept.saved,
        save: (value) => (kept.saved = Number(value)),
      }}
    />,
  );
  fireEvent.click(document.querySelector<HTMLButtonElement>('button')!);
  return { state: () => kept.saved };
}

const amp: PresetDestination = { id: 'd1', kind: 'midi', name: 'Amp', enabled: true, portName: 'Port A', channel: 1, deviceProfile: 'generic', pcDisplayBase: 1 };

function cueScene(cue: MidiCue, open: () => void): Kept {
  const kept = { cues: [cue] };
  function Host() {
    const [tr, setTr] = useState(track('t1', { blocks: [block('a', { bars: 5 }), block('b')], midiCues: kept.cues }));
    kept.cues = tr.midiCues ?? [];
    return wrap(
      <MidiCueEditor
        track={tr}
        locked={false}
        destinations={[amp]}
        pedals={[]}
        modifications={[{ id: 'fx1', name: 'Delay', cc: 20, destinationId: 'd1' }]}
        presets={[]}
        groups={[]}
        playheadSec={0}
        playing={false}
        snap={false}
        peaks={null}
        offsetSec={0}
        onChange={(cues) => setTr((x) => ({ ...x, midiCues: cues }))}
        onTestCue={async () => {}}
      />,
    );
  }
  render(<Host />);
  fireEvent.click(document.querySelector('.mce-overview')!);
  open();
  return { state: () => kept.cues };
}

const openExpert = () => {
  const expert = document.querySelector<HTMLDetailsElement>('details.mce-expert');
  if (expert) {
    expert.open = true;
    fireEvent(expert, new Event('toggle'));
  }
};

type T = Track;
type Cues = MidiCue[];
const mid = (t: T) => t.blocks[1];

const SCENES: Scene[] = [
  {
    name: 'precise block editor, milliseconds',
    file: 'editor/PreciseBlockEditor.tsx',
    mount: () => preciseScene('milliseconds'),
    fields: [
      // The issue's own numbers: the first digit alone lies below the start's minimum.
      { name: 'Start, ms', typed: '32000', shows: '32000', stored: (t: T) => mid(t).startSec, expected: 32 },
      { name: 'End, ms', typed: '45000', shows: '45000', stored: (t: T) => t.blocks[2].startSec, expected: 45 },
      { name: 'Start, ms', typed: '70000', shows: '39950', stored: (t: T) => mid(t).startSec, expected: 39.95 },
    ],
  },
  {
    name: 'precise block editor, bars',
    file: 'editor/PreciseBlockEditor.tsx',
    mount: () => preciseScene('bars'),
    fields: [{ name: 'Length in bars', typed: '12', shows: '12', stored: (t: T) => mid(t).bars, expected: 12 }],
  },
  {
    name: 'block inspector',
    file: 'editor/BlockInspector.tsx',
    mount: inspectorScene,
    fields: [
      { name: 'bars', typed: '16', shows: '16', stored: (t: T) => t.blocks[0].bars, expected: 16 },
      { name: /^Preset change lead/, typed: '12.5', shows: '10', stored: (t: T) => t.blocks[0].presetLeadSec, expected: 10 },
    ],
  },
  {
    name: 'track break',
    file: 'editor/EditorHead.tsx',
    mount: breakScene,
    fields: [
      { name: 'Break after track', typed: '120', shows: '120', stored: (t: T) => t.breakAfterSec, expected: 120 },
      { name: 'Break after track', typed: '700', shows: '600', stored: (t: T) => t.breakAfterSec, expected: 600 },
    ],
  },
  {
    name: 'backing offset in milliseconds',
    file: 'editor/BackingOffsetControls.tsx',
    mount: () => backingOffsetScene('ms'),
    fields: [{ name: 'Backing offset мс', typed: '1200', shows: '1200', stored: (ms: number) => ms, expected: 1200 }],
  },
  {
    name: 'backing offset in beats',
    file: 'editor/BackingOffsetControls.tsx',
    mount: () => backingOffsetScene('beats'),
    fields: [{ name: /^Backing offset beats?$/, typed: '-2.75', shows: '-2.75', stored: (ms: number) => ms, expected: -1375 }],
  },
  {
    name: 'backing offset in bars',
    file: 'editor/BackingOffsetControls.tsx',
    mount: () => backingOffsetScene('bars'),
    fields: [{ name: /^Backing offset bars?$/, typed: '1.25', shows: '1.25', stored: (ms: number) => ms, expected: 2500 }],
  },
  {
    // 2001 ms is shown as 1 bar: typing that 1 again must not store 2000 ms.
    name: 'backing offset in bars, shown rounded',
    file: 'editor/BackingOffsetControls.tsx',
    mount: () => backingOffsetScene('bars', 2001),
    fields: [{ name: /^Backing offset bars?$/, typed: '-1', shows: '-1', stored: (ms: number) => ms, expected: -2000 }],
  },
  {
    name: 'stem offset in milliseconds',
    file: 'workspace/editor/StemMixer.tsx',
    mount: () => stemOffsetScene('ms'),
    fields: [{ name: /^Offset мс$/, typed: '-1200', shows: '-1200', stored: (t: T) => t.audioStems?.[0].offsetMs, expected: -1200 }],
  },
  {
    name: 'stem offset in beats',
    file: 'workspace/editor/StemMixer.tsx',
    mount: () => stemOffsetScene('beats'),
    fields: [{ name: /^Offset beats?$/, typed: '1.25', shows: '1.25', stored: (t: T) => t.audioStems?.[0].offsetMs, expected: 625 }],
  },
  {
    name: 'stem offset in bars',
    file: 'workspace/editor/StemMixer.tsx',
    mount: () => stemOffsetScene('bars'),
    fields: [{ name: /^Offset bars?$/, typed: '-0.5', shows: '-0.5', stored: (t: T) => t.audioStems?.[0].offsetMs, expected: -1000 }],
  },
  {
    name: 'Devices pane',
    file: 'settings/DevicesPane.tsx',
    mount: devicesScene,
    fields: [
      { name: 'Channel', typed: '12', shows: '12', stored: (d: PresetDestination[]) => d[0].channel, expected: 12 },
      { name: 'Channel', typed: '40', shows: '16', stored: (d: PresetDestination[]) => d[0].channel, expected: 16 },
      // The test preset is the pane's own: what it keeps is what the field shows.
      { name: 'Test preset', typed: '200', shows: '128', stored: () => undefined, expected: undefined },
      { name: 'Scene Select CC', typed: '100', shows: '100', stored: (d: PresetDestination[]) => d[0].sceneController, expected: 100 },
      { name: 'Silent preset, PC', typed: '64', shows: '64', stored: (d: PresetDestination[]) => d[0].muteProgram, expected: 64 },
    ],
  },
  {
    name: 'Devices pane, every field set',
    file: 'settings/DevicesPane.tsx',
    mount: () => devicesScene({ channel: 5, sceneController: 34, muteProgram: 100 }),
    fields: [
      { name: 'Channel', typed: '12', shows: '12', stored: (d: PresetDestination[]) => d[0].channel, expected: 12, emptied: 1, emptiedShows: '1' },
      // The pane's own, held while it is open; emptied it falls back to the lowest preset.
      { name: 'Test preset', typed: '20', shows: '20', stored: () => undefined, expected: undefined, first: '20', emptied: undefined, emptiedShows: '1' },
      // Empty is "none": no Scene Select CC, no silent preset.
      { name: 'Scene Select CC', typed: '100', shows: '100', stored: (d: PresetDestination[]) => d[0].sceneController, expected: 100, emptied: undefined },
      { name: 'Silent preset, PC', typed: '64', shows: '64', stored: (d: PresetDestination[]) => d[0].muteProgram, expected: 64, emptied: undefined },
    ],
  },
  {
    name: 'Library, presets',
    file: 'library/Library.tsx',
    mount: () => libraryScene('presets'),
    fields: [],
    asTyped: [
      // "Typing stores the converted program at once."
      { name: /^Amp: 1–128$/, typed: '100' },
      // The add-preset form keeps its own draft until its Add button.
      { name: /^PC 1–128$/, typed: '100' },
    ],
  },
  {
    name: 'Library, modifications',
    file: 'library/Library.tsx',
    mount: () => libraryScene('mods'),
    fields: [],
    asTyped: [
      // A modification's CC is stored whenever it is a whole number 0..127; anything else is kept as typed and
      // stores nothing. The add form's CC is its own draft.
      { name: 'CC', typed: '100' },
    ],
  },
  {
    name: 'group panel latency',
    file: 'group/GroupPanel.tsx',
    mount: groupScene,
    fields: [],
    // Every change of the latency correction is saved and shown as saved.
    asTyped: [{ name: 'Latency correction, ms', typed: '1500' }],
  },
  {
    name: 'cue editor: a control change at a time',
    file: 'cues/MidiCueEditor.tsx',
    mount: () => cueScene({ id: 'c1', name: '', destinationId: 'd1', trigger: 'timeline', atSec: 2, messages: [{ kind: 'cc', controller: 1, value: 1, channel: 4 }] }, openExpert),
    fields: [
      { name: 'Exact cue time in seconds', typed: '12.5', shows: '12.5', stored: (c: Cues) => c[0].atSec, expected: 12.5 },
      { name: 'CC', typed: '100', shows: '100', stored: (c: Cues) => c[0].messages[0], expected: { kind: 'cc', controller: 100, value: 1, channel: 4 } },
      { name: 'Value', typed: '300', shows: '127', stored: (c: Cues) => c[0].messages[0], expected: { kind: 'cc', controller: 1, value: 127, channel: 4 } },
      { name: '№', typed: '64', shows: '64', stored: (c: Cues) => c[0].messages[0], expected: { kind: 'cc', controller: 64, value: 1, channel: 4 } },
      { name: 'VALUE', typed: '90', shows: '90', stored: (c: Cues) => c[0].messages[0], expected: { kind: 'cc', controller: 1, value: 90, channel: 4 } },
      {
        name: 'CH',
        typed: '12',
        shows: '12',
        stored: (c: Cues) => c[0].messages[0],
        expected: { kind: 'cc', controller: 1, value: 1, channel: 12 },
        // "An emptied channel field stores no channel."
        emptied: { kind: 'cc', controller: 1, value: 1 },
      },
    ],
  },
  {
    name: 'cue editor: a program change',
    file: 'cues/MidiCueEditor.tsx',
    mount: () => cueScene({ id: 'c1', name: '', destinationId: 'd1', trigger: 'play', messages: [{ kind: 'pc', program: 1 }] }, openExpert),
    fields: [
      { name: 'Bank', typed: '12', shows: '12', stored: (c: Cues) => c[0].messages[0], expected: { kind: 'cc', controller: 0, value: 11 } },
      { name: 'Preset', typed: '100', shows: '100', stored: (c: Cues) => c[0].messages.at(-1), expected: { kind: 'pc', program: 99 } },
      { name: 'PROGRAM', typed: '99', shows: '99', stored: (c: Cues) => c[0].messages.at(-1), expected: { kind: 'pc', program: 99 } },
      { name: 'CH', typed: '16', shows: '16', stored: (c: Cues) => c[0].messages.at(-1), expected: { kind: 'pc', program: 1, channel: 16 } },
    ],
  },
  {
    name: 'cue editor: a program change in a bank',
    file: 'cues/MidiCueEditor.tsx',
    mount: () => cueScene({ id: 'c1', name: '', destinationId: 'd1', trigger: 'play', messages: [{ kind: 'cc', controller: 0, value: 4 }, { kind: 'pc', program: 1 }] }, openExpert),
    fields: [
      // Bank empty is "Keep current": no bank select goes out.
      { name: 'Bank', typed: '3', shows: '3', stored: (c: Cues) => c[0].messages, expected: [{ kind: 'cc', controller: 0, value: 2 }, { kind: 'pc', program: 1 }], emptied: [{ kind: 'pc', program: 1 }] },
      { name: 'Preset', typed: '7', shows: '7', stored: (c: Cues) => c[0].messages, expected: [{ kind: 'cc', controller: 0, value: 4 }, { kind: 'pc', program: 6 }] },
      { name: '№', typed: '32', shows: '32', stored: (c: Cues) => c[0].messages[0], expected: { kind: 'cc', controller: 32, value: 4 } },
      { name: 'VALUE', typed: '9', shows: '9', stored: (c: Cues) => c[0].messages[0], expected: { kind: 'cc', controller: 0, value: 9 } },
      { name: 'PROGRAM', typed: '5', shows: '5', stored: (c: Cues) => c[0].messages[1], expected: { kind: 'pc', program: 5 } },
      { name: 'CH', typed: '7', shows: '7', stored: (c: Cues) => c[0].messages[0], expected: { kind: 'cc', controller: 0, value: 4, channel: 7 } },
    ],
  },
  {
    name: 'cue editor: a manual control change',
    file: 'cues/MidiCueEditor.tsx',
    mount: () =>
      cueScene(
        { id: 'c1', name: '', destinationId: 'd1', trigger: 'manual', manualBehavior: 'hold', messages: [{ kind: 'cc', controller: 1, value: 127 }], releaseMessages: [{ kind: 'cc', controller: 1, value: 0 }] },
        openExpert,
      ),
    fields: [
      { name: 'Controller CC', typed: '100', shows: '100', stored: (c: Cues) => [c[0].messages[0], c[0].releaseMessages?.[0]], expected: [{ kind: 'cc', controller: 100, value: 127 }, { kind: 'cc', controller: 100, value: 0 }] },
      { name: 'On press', typed: '90', shows: '90', stored: (c: Cues) => c[0].messages[0], expected: { kind: 'cc', controller: 1, value: 90 } },
      { name: 'On release', typed: '10', shows: '10', stored: (c: Cues) => c[0].releaseMessages?.[0], expected: { kind: 'cc', controller: 1, value: 10 } },
      { name: '№', typed: '64', shows: '64', stored: (c: Cues) => c[0].messages[0], expected: { kind: 'cc', controller: 64, value: 127 } },
      { name: 'VALUE', typed: '90', shows: '90', stored: (c: Cues) => c[0].messages[0], expected: { kind: 'cc', controller: 1, value: 90 } },
      { name: 'CH', typed: '3', shows: '3', stored: (c: Cues) => c[0].messages[0], expected: { kind: 'cc', controller: 1, value: 127, channel: 3 } },
    ],
  },
  {
    name: 'cue editor: an effect with its own value',
    file: 'cues/MidiCueEditor.tsx',
    mount: () => cueScene({ id: 'c1', name: '', destinationId: 'd1', trigger: 'play', messages: [{ kind: 'cc', controller: 20, value: 64 }] }, () => {}),
    fields: [
      { name: 'Custom value', typed: '100', shows: '100', stored: (c: Cues) => c[0].messages[0], expected: { kind: 'cc', controller: 20, value: 100 } },
      { name: '№', typed: '21', shows: '21', stored: (c: Cues) => c[0].messages[0], expected: { kind: 'cc', controller: 21, value: 64 } },
      { name: 'VALUE', typed: '90', shows: '90', stored: (c: Cues) => c[0].messages[0], expected: { kind: 'cc', controller: 20, value: 90 } },
      { name: 'CH', typed: '2', shows: '2', stored: (c: Cues) => c[0].messages[0], expected: { kind: 'cc', controller: 20, value: 64, channel: 2 } },
    ],
  },
];

// ---- typing -----------------------------------------------------------------------

const validFloat = (text: string) => /^-?(\d+(\.\d+)?|\.\d+)([eE][-+]?\d+)?$/.test(text);

/** The text a number input holds, as its web view keeps it beside the value it reports. */
const held = new WeakMap<HTMLInputElement, string>();

/**
 * Makes a number input behave as in a web view: text that is not a number
 * reads as an empty value with `validity.badInput` set, and setting the
 * value replaces the text.
 */
function asInWebView(input: HTMLInputElement) {
  if (input.type !== 'number' || held.has(input)) return;
  held.set(input, input.value);
  const own = Object.getOwnPropertyDescriptor(input, 'value') ?? Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!;
  Object.defineProperty(input, 'value', {
    configurable: true,
    get() {
      return own.get!.call(this);
    },
    set(value: string) {
      held.set(input, String(value));
      own.set!.call(this, value);
    },
  });
  Object.defineProperty(input, 'validity', {
    configurable: true,
    get: () => {
      const text = held.get(input) ?? '';
      return { badInput: text !== '' && !validFloat(text) };
    },
  });
}

/** What an input shows of a text: a number input takes only a whole number text, else it reads empty. */
const shownOf = (input: HTMLInputElement, text: string) => (input.type !== 'number' || validFloat(text) ? text : '');

function fieldsOf(kind: string): HTMLInputElement[] {
  return [...document.querySelectorAll<HTMLInputElement>(kind)];
}

function nameOf(input: HTMLInputElement): string {
  const labelled = input.getAttribute('aria-label');
  if (labelled) return labelled;
  if (input.labels && input.labels.length > 0) return (input.labels[0].textContent ?? '').trim();
  return input.title || input.placeholder;
}

const matches = (input: HTMLInputElement, name: string | RegExp) => (typeof name === 'string' ? nameOf(input) === name : name.test(nameOf(input)));

function find(name: string | RegExp): HTMLInputElement {
  const found = fieldsOf(NUMERIC).filter((input) => matches(input, name));
  expect(found.length, `a number field named ${String(name)}`).toBeGreaterThan(0);
  return found[0];
}

/**
 * Types a text key by key into a field whose whole text is selected: the
 * first key replaces it, each next key adds to what the field shows.
 * After every key the field shows what was typed and the scene stored nothing.
 */
function typeKeys(input: HTMLInputElement, text: string, kept: Kept, before: unknown) {
  asInWebView(input);
  input.focus();
  // Keys go on to the page's own shortcuts as they always did.
  const reached: string[] = [];
  const listen = (event: KeyboardEvent) => reached.push(event.key);
  document.addEventListener('keydown', listen);
  let typed = '';
  for (const key of text) {
    // A number input reads empty while it holds a lone "-" or "2.": the text is what the musician sees.
    const showing = typed === '' ? '' : input.value !== '' ? input.value : typed;
    typed = showing + key;
    held.set(input, typed);
    fireEvent.keyDown(input, { key });
    fireEvent.change(input, { target: { value: typed } });
    fireEvent.keyUp(input, { key });
    expect(input.value, `after "${key}" of "${text}"`).toBe(shownOf(input, typed));
    expect(kept.state(), `nothing stored after "${key}" of "${text}"`).toEqual(before);
  }
  document.removeEventListener('keydown', listen);
  expect(reached).toEqual([...text]);
}

describe('number fields keep what is typed and store it on Enter or on leaving', { timeout: 30_000 }, () => {
  const cases = SCENES.flatMap((scene) => scene.fields.map((field, i) => [scene.name, i, field.name.toString(), field.typed] as const));

  it.each(SCENES.map((s) => [s.name]))('every number field %s shows is in the table', (sceneName) => {
    const scene = SCENES.find((s) => s.name === sceneName)!;
    scene.mount();
    const listed = [...scene.fields.map((f) => f.name), ...(scene.asTyped ?? []).map((f) => f.name)];
    const shown = fieldsOf(NUMERIC).filter((input) => !CODES.has(nameOf(input)));
    expect(shown.length).toBeGreaterThan(0);
    expect(shown.filter((input) => !listed.some((name) => matches(input, name))).map(nameOf)).toEqual([]);
  });

  describe.each(['Enter', 'blur'] as const)('committed by %s', (how) => {
    it.each(cases)('%s, field %i (%s): typing %s', (sceneName, index) => {
      const scene = SCENES.find((s) => s.name === sceneName)!;
      const field = scene.fields[index];
      const kept = scene.mount();
      const input = find(field.name);
      const before = kept.state();
      const shownBefore = input.value;

      // Escape gives the shown value back and stores nothing; only an Escape with nothing typed goes on to close what holds the field.
      const escapes: string[] = [];
      const listen = (event: KeyboardEvent) => event.key === 'Escape' && escapes.push(input.value);
      document.addEventListener('keydown', listen);
      typeKeys(input, field.typed, kept, before);
      fireEvent.keyDown(input, { key: 'Escape' });
      expect(input.value).toBe(shownBefore);
      expect(escapes).toEqual([]);
      document.removeEventListener('keydown', listen);
      fireEvent.blur(input);
      expect(kept.state()).toEqual(before);

      // What the field shows, typed again, stores nothing: a value shown rounded keeps its stored value.
      if (shownBefore !== '') {
        typeKeys(find(field.name), shownBefore, kept, before);
        act(() => {
          if (how === 'Enter') fireEvent.keyDown(find(field.name), { key: 'Enter' });
          else fireEvent.blur(find(field.name));
        });
        expect(kept.state()).toEqual(before);
      }

      const typing = find(field.name);
      typeKeys(typing, field.typed, kept, before);
      act(() => {
        if (how === 'Enter') fireEvent.keyDown(typing, { key: 'Enter' });
        else fireEvent.blur(typing);
      });
      const now = find(field.name);
      expect(now.value).toBe(field.shows);
      expect((field.stored as (s: unknown) => unknown)(kept.state())).toEqual(field.expected);

      // With nothing typed, Escape goes on to whatever holds the field.
      document.addEventListener('keydown', listen);
      fireEvent.keyDown(now, { key: 'Escape' });
      document.removeEventListener('keydown', listen);
      expect(escapes).toEqual([field.shows]);
    });
  });

  it('a double-click that resets a field drops what was being typed', () => {
    const kept = backingOffsetScene('ms');
    const input = find('Backing offset мс');
    typeKeys(input, '12', kept, 250);
    fireEvent.doubleClick(input);
    expect(kept.state()).toBe(0);
    expect(input.value).toBe('0');
    fireEvent.blur(input);
    expect(kept.state()).toBe(0);
    cleanup();

    // A field without a reset keeps what is typed when double-clicked (a word selected, nothing lost).
    const head = breakScene();
    const field = find('Break after track');
    typeKeys(field, '12', head, head.state());
    fireEvent.doubleClick(field);
    expect(field.value).toBe('12');
  });

  it.each(SCENES.filter((s) => s.asTyped).flatMap((s) => s.asTyped!.map((f, i) => [s.name, i, String(f.name)] as const)))(
    '%s, field %i (%s): each key adds to what it shows',
    (sceneName, index) => {
      const scene = SCENES.find((s) => s.name === sceneName)!;
      const field = scene.asTyped![index];
      scene.mount();
      find(field.name);
      for (const input of fieldsOf(NUMERIC).filter((x) => matches(x, field.name))) {
        input.focus();
        let typed = '';
        for (const key of field.typed) {
          typed = (typed === '' ? '' : input.value) + key;
          fireEvent.change(input, { target: { value: typed } });
          expect(input.value).toBe(typed);
        }
      }
    },
  );
});

// ---- what is not a number ------------------------------------------------------------

// A cue's or a device's number field emptied, or left with text that is no
// number, stores nothing and shows its value again, however it is left; only
// where empty means "none" (a message's channel, the ordinary device's bank, a
// device's Scene Select CC or silent preset) does an emptied field store that.
describe('a cue or device field left with what is not a number keeps its value', { timeout: 30_000 }, () => {
  const NOT_NUMBERS = ['', '-', '3,5', '12abc'];
  const LEAVES = {
    Enter: (input: HTMLInputElement) => fireEvent.keyDown(input, { key: 'Enter' }),
    Tab: (input: HTMLInputElement) => {
      fireEvent.keyDown(input, { key: 'Tab' });
      const next = fieldsOf('input, select, button').find((other) => other !== input && !other.disabled);
      next!.focus();
    },
    'a click elsewhere': (input: HTMLInputElement) => {
      fireEvent.mouseDown(document.body);
      input.blur();
    },
    // Gives the shown value back, an emptied channel or bank too, and closes nothing when anything was typed.
    Escape: (input: HTMLInputElement, typed: boolean) => {
      const closing = vi.fn();
      document.addEventListener('keydown', closing);
      fireEvent.keyDown(input, { key: 'Escape' });
      document.removeEventListener('keydown', closing);
      expect(closing).toHaveBeenCalledTimes(typed ? 0 : 1);
    },
  };
  const cues = SCENES.filter((s) => s.file === 'cues/MidiCueEditor.tsx' || s.name === 'Devices pane, every field set');
  const cases = cues.flatMap((scene) => scene.fields.flatMap((field, i) => NOT_NUMBERS.map((text) => [scene.name, i, field.name.toString(), text] as const)));

  it.each(cases)('%s, field %i (%s): "%s"', (sceneName, index, _, text) => {
    const scene = SCENES.find((s) => s.name === sceneName)!;
    const field = scene.fields[index];
    for (const [how, leave] of Object.entries(LEAVES)) {
      cleanup();
      const kept = scene.mount();
      if (field.first !== undefined) {
        const first = find(field.name);
        typeKeys(first, field.first, kept, kept.state());
        act(() => void fireEvent.keyDown(first, { key: 'Enter' }));
      }
      const input = find(field.name);
      const before = kept.state();
      const shownBefore = input.value;
      if (text === '') {
        // The whole text selected and deleted.
        asInWebView(input);
        input.focus();
        held.set(input, '');
        fireEvent.change(input, { target: { value: '' } });
      } else typeKeys(input, text, kept, before);
      act(() => leave(input, text !== '' || shownBefore !== ''));
      const now = find(field.name);
      if (text === '' && 'emptied' in field && how !== 'Escape') {
        expect((field.stored as (s: unknown) => unknown)(kept.state()), how).toEqual(field.emptied);
        expect(now.value, how).toBe(field.emptiedShows ?? '');
      } else {
        expect(kept.state(), how).toEqual(before);
        expect(now.value, how).toBe(shownBefore);
        expect(held.get(now), `${how}: the field shows its value again`).toBe(shownBefore);
      }
    }
  });
});

// ---- the sources --------------------------------------------------------------------

const SRC = join(__dirname, '..');

function sources(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return entry.name === 'test' || entry.name === 'testing' ? [] : sources(path);
    return entry.name.endsWith('.tsx') && !entry.name.includes('.test.') ? [path] : [];
  });
}

describe('the sources', () => {
  it('every component with a number field has a scene above', () => {
    const withFields = sources(SRC)
      .filter((path) => /type="number"|inputMode="(numeric|decimal)"|<NumberField\b/.test(readFileSync(path, 'utf8')))
      .map((path) => relative(SRC, path).split('\\').join('/'))
      .filter((file) => file !== 'ui/NumberField.tsx');
    const covered = new Set(SCENES.map((s) => s.file));
    // Codes typed as digits, not numbers: the sign-in code and the group's room code is checked in its own scene.
    const codes = new Set(['settings/DataPane.tsx']);
    expect(withFields.filter((file) => !covered.has(file) && !codes.has(file))).toEqual([]);
  });
});

