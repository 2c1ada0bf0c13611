// The editor of the open track: its head with the track settings, the ribbon
// area (waveform, transport, mixer, precise block editor, blocks), the block
// inspector and the sound-control panel. Every edit goes through the
// workspace's track patch, which refuses it while the track is locked.
import { type ReactNode, Suspense, lazy, useCallback, useEffect, useRef, useState } from 'react';
import { useConfirmation } from '../confirm';
import { useI18n } from '../i18n';
import { renumberBlockNames } from '../model/blockNames';
import { appendedBlock, duplicateBlock, splitBlockAt } from '../model/newObjects';
import { blockTimeline } from '../model/timeline';
import type { Block, MidiCue, RepertoireDocument, Track } from '../model/types';
import { PresetPicker } from '../presets/PresetPicker';
import { buildBlockPresetRequest, presetDisplayProgram, routeThroughCompanion } from '../presets/library';
import { auditionPreset } from '../presets/sending';
import type { BlockEditMode } from '../settings/playbackSettings';
import { BlockInspector } from './BlockInspector';
import { BlocksRibbon } from './BlocksRibbon';
import {
  blockIndexAtTime,
  hasTimeLayout,
  moveBoundary,
  patchBlockFields,
  rateValue,
  removeBlock,
  reorderBlocks,
  resetBlockTempo,
  setBlockBars,
  setBlockOverride,
  removeBlockOverride,
  setTrackMeter,
  setTrackTempo,
  toggleBlockStemMute,
} from './blockEdits';
import { EditorHead, type HeadPanel } from './EditorHead';
import type { EditorEngine, EditorPlayback, EditorPresets, EditorWaveform, MidiCueEditorComponent, MidiCueEditorProps } from './editorTypes';
import { PreciseBlockEditor } from './PreciseBlockEditor';
import { SoundControlPanel } from './SoundControlPanel';
import { RibbonLabel, WaveformRibbon } from './waveform/WaveformRibbon';
import './editor.css';

export interface TrackEditorProps {
  project: RepertoireDocument;
  /** The open track as the current setlist mode plays it. */
  track: Track;
  locked: boolean;
  blockId: string | null;
  onSelectBlockId: (blockId: string) => void;
  /** The workspace's track patch: ignored while the track is locked. */
  onPatchTrack: (change: (track: Track) => Track) => void;
  onToggleLock: () => void;
  onDeleteTrack: () => void;
  onOpenLibrary: (tab: 'presets' | 'mods') => void;
  /** The Perform view is shown: nothing is sent from here. */
  performing: boolean;
  desktop: boolean;
  engine: EditorEngine;
  playback: EditorPlayback;
  presets: EditorPresets;
  /** A send succeeded (null) or failed (the error). */
  onPresetResult: (error: unknown) => void;
  waveform: EditorWaveform | null;
  snapToBeats: boolean;
  blockEditMode: BlockEditMode;
  /** The stem actions of the track menu and the attach button. */
  audioActions?: { replace: () => void; add: () => void; remove: () => void; attach: () => void };
  /**
   * The transport console and the stem mixer, when the editor has them. The
   * mixer is the head's `stems` popover: opening it closes the others, and it
   * closes with them, on another track, or when the lock changes.
   */
  transport?: ReactNode | ((mixer: MixerPopover) => ReactNode);
  mixer?: ReactNode;
  midiCueEditor?: MidiCueEditorComponent;
  /** Sends a cue to test it (the MIDI cue service). */
  testMidiCue?: (cue: MidiCue) => Promise<void>;
  /** The controllers' song buttons, for manual cues. */
  pedals?: MidiCueEditorProps['pedals'];
  now?: () => number;
}

/** The stem mixer as one of the head's popovers. */
export interface MixerPopover {
  open: boolean;
  toggle: () => void;
}

const CueEditor = lazy(() => import('../cues/MidiCueEditor'));

export function TrackEditor(props: TrackEditorProps) {
  const { project, track, locked, performing, presets, playback, engine } = props;
  const { t } = useI18n();
  const confirm = useConfirmation();
  const now = props.now ?? Date.now;
  const editorRef = useRef<HTMLElement>(null);
  const [pickerOpen, setPickerOpen] = useState(false);
  // The head popover and the precise editor close when another track opens or the lock changes.
  const [panel, setPanel] = useState<HeadPanel | null>(null);
  const [preciseOpen, setPreciseOpen] = useState(false);
  const [panelsFor, setPanelsFor] = useState(`${track.id}|${locked}`);
  if (panelsFor !== `${track.id}|${locked}`) {
    setPanelsFor(`${track.id}|${locked}`);
    setPanel(null);
    setPreciseOpen(false);
  }
  const [rateBusy, setRateBusy] = useState(false);
  const rateCounter = useRef(0);
  // Another track: a rate change still on its way belongs to the old one, so its mark goes now.
  const [rateFor, setRateFor] = useState(track.id);
  if (rateFor !== track.id) {
    setRateFor(track.id);
    setRateBusy(false);
  }

  const blockIndex = Math.max(0, track.blocks.findIndex((b) => b.id === props.blockId));
  const block: Block | undefined = track.blocks[blockIndex];
  const timeline = blockTimeline(track);
  const timeLayout = hasTimeLayout(track);
  const word = t('block');

  // The latest values, for operations that resume after a question.
  const live = useRef({ locked, track });
  useEffect(() => {
    live.current = { locked, track };
  });

  const patch = props.onPatchTrack;
  const edit = (change: (tr: Track) => Track) => {
    if (!locked) patch(change);
  };

  // ---- sending presets while editing ----------------------------------------
  const automatic = (track.presetControlMode ?? 'automatic') === 'automatic';
  const { onPresetResult } = props;
  const send = useCallback(
    (command: ReturnType<typeof buildBlockPresetRequest>) => {
      presets.service.sendBlockPresetNow(project, command, presets.muteInactive, presets.targets).then(
        () => onPresetResult(null),
        (error: unknown) => onPresetResult(error),
      );
    },
    [presets, project, onPresetResult],
  );
  const sendBlock = (target: Block) => {
    if (performing || !automatic) return;
    send(routeThroughCompanion(buildBlockPresetRequest(project, track.id, target), presets.targets));
  };
  const preset = block?.presetId ? project.presets.find((p) => p.id === block.presetId) : undefined;
  const sendKey = JSON.stringify([
    track.id,
    block?.id,
    block?.presetId,
    preset?.program,
    block?.overrides,
    automatic,
    performing,
    presets.muteInactive,
    presets.resendToken,
  ]);
  const sendCurrent = useRef(() => {});
  useEffect(() => {
    sendCurrent.current = () => {
      if (block) sendBlock(block);
    };
  });
  const { effects, effectGroups, presetDestinations, presetGroups } = project;
  useEffect(() => {
    sendCurrent.current();
  }, [sendKey, effects, effectGroups, presetDestinations, presetGroups]);

  // ---- operations --------------------------------------------------------------
  const selectBlock = (id: string, seek: boolean) => {
    const target = track.blocks.find((b) => b.id === id);
    if (!target) return;
    if (id === block?.id) sendBlock(target);
    props.onSelectBlockId(id);
    if (seek) playback.returnTo(timeline.starts[track.blocks.indexOf(target)] ?? 0);
  };

  const append = () => {
    if (locked) return;
    // One clock reading, so the block made here has the id of the one stored.
    const stamp = now();
    const added = appendedBlock(track, stamp, word);
    patch((tr) => ({ ...tr, blocks: renumberBlockNames([...tr.blocks, appendedBlock(tr, stamp, word)], word) }));
    props.onSelectBlockId(added.id);
  };
  const duplicate = () => {
    if (locked || !block) return;
    const stamp = now();
    const copy = duplicateBlock(track, block.id, stamp, word).blocks[blockIndex + 1];
    patch((tr) => duplicateBlock(tr, block.id, stamp, word));
    props.onSelectBlockId(copy.id);
  };
  const split = (seconds: number) => edit((tr) => splitBlockAt(tr, seconds, now(), word));
  const remove = async (id: string) => {
    if (locked || track.blocks.length <= 1) return;
    const target = track.blocks.find((b) => b.id === id);
    if (!target) return;
    const yes = await confirm({ title: t('deleteBlock'), name: target.name });
    // The track may have been locked while the question was open.
    if (!yes || live.current.locked) return;
    const result = removeBlock(live.current.track, id, word);
    if (!result) return;
    patch((tr) => removeBlock(tr, id, word)?.track ?? tr);
    if (id === block?.id) props.onSelectBlockId(result.selectId ?? '');
  };

  const toggleStemMute = (stemId: string) => {
    if (locked || !block) return;
    const next = toggleBlockStemMute(track, block.id, stemId);
    patch((tr) => toggleBlockStemMute(tr, block.id, stemId));
    const under = playback.playheadSec === null ? -1 : blockIndexAtTime(timeline.starts, playback.playheadSec);
    if (under === blockIndex && playback.stemsLoaded(track.id)) {
      playback.applyBlockStem(next, next.blocks[blockIndex], stemId);
    }
  };

  const setPlaybackRate = async (value: number) => {
    if (locked) return;
    const rate = rateValue(value);
    patch((tr) => ({ ...tr, playbackRate: rate }));
    if (!playback.trackLoaded(track.id)) return;
    const mine = ++rateCounter.current;
    setRateBusy(true);
    try {
      await engine.setPlaybackRate(rate);
    } finally {
      if (mine === rateCounter.current) setRateBusy(false);
    }
  };

  const setBackingOffset = (ms: number) => {
    if (locked) return;
    patch((tr) => ({ ...tr, offsetMs: ms }));
    if (props.desktop) void engine.setOffset(Math.min(5000, Math.max(-5000, ms)));
  };

  const audition = (p: { id: string; group: string; program: number }) => {
    auditionPreset(presets.service, { doc: project, targets: presets.targets, muteInactive: presets.muteInactive }, p).then(
      () => onPresetResult(null),
      (error: unknown) => onPresetResult(error),
    );
  };

  const boundary = useCallback(() => editorRef.current, []);
  const stems = track.audioStems ?? [];
  const wave = props.waveform;
  const waveShown = stems.length > 0 && wave !== null && typeof track.audioDurSec === 'number';
  const offsetSec = ((track.offsetMs ?? 0) + (wave?.stem.offsetMs ?? 0)) / 1000;

  return (
    <section ref={editorRef} className={`editor track-editor${locked ? ' locked' : ''}`} aria-label={track.title}>
      <EditorHead
        track={track}
        locked={locked}
        panel={panel}
        onPanelChange={setPanel}
        boundary={boundary}
        rateBusy={rateBusy}
        onToggleLock={props.onToggleLock}
        onTitle={(title) => edit((tr) => ({ ...tr, title }))}
        onTempo={(bpm) => edit((tr) => setTrackTempo(tr, bpm))}
        onMeter={(sig) => edit((tr) => setTrackMeter(tr, sig))}
        onPatch={(fields) => edit((tr) => ({ ...tr, ...fields }))}
        onRate={(rate) => void setPlaybackRate(rate)}
        onBackingOffset={setBackingOffset}
        onDeleteTrack={props.onDeleteTrack}
        audioActions={props.audioActions}
      />
      <div className="ribbon-area">
        {waveShown && wave ? (
          <>
            <RibbonLabel name={wave.stem.name} fileName={wave.stem.fileName} locked={locked} hint={t('waveHint')} />
            <WaveformRibbon
              peaks={wave.peaks}
              durationSec={track.audioDurSec as number}
              blocks={track.blocks}
              selectedBlockId={block?.id ?? null}
              snap={props.snapToBeats}
              playheadSec={playback.playheadSec}
              offsetSec={offsetSec}
              locked={locked}
              onSelectBlock={(id) => selectBlock(id, false)}
              onSeek={playback.seek}
              onMoveBoundary={(id, seconds) => edit((tr) => moveBoundary(tr, id, seconds))}
              onAddBoundary={split}
              onDeleteBoundary={(id) => void remove(id)}
            />
          </>
        ) : null}
        {typeof props.transport === 'function' ? props.transport({ open: panel === 'stems', toggle: () => setPanel(panel === 'stems' ? null : 'stems') }) : props.transport}
        {props.mixer}
        {preciseOpen && block && timeLayout ? (
          <PreciseBlockEditor
            track={track}
            blockIndex={blockIndex}
            mode={props.blockEditMode}
            locked={locked}
            onMoveBoundary={(id, seconds) => edit((tr) => moveBoundary(tr, id, seconds))}
            onBars={(bars) => edit((tr) => setBlockBars(tr, block.id, bars))}
            onClose={() => setPreciseOpen(false)}
          />
        ) : null}
        <BlocksRibbon
          project={project}
          track={track}
          currentId={block?.id ?? null}
          locked={locked}
          onSelect={(id) => selectBlock(id, true)}
          onReorder={(dragged, target) => edit((tr) => reorderBlocks(tr, dragged, target, word))}
          onAdd={append}
        />
      </div>
      {block ? (
        <BlockInspector
          key={`${track.id}|${locked}`}
          project={project}
          track={track}
          block={block}
          blockIndex={blockIndex}
          locked={locked}
          timeLayout={timeLayout}
          onPatch={(fields) => edit((tr) => patchBlockFields(tr, block.id, fields))}
          onBars={(bars) => edit((tr) => setBlockBars(tr, block.id, bars))}
          onResetTempo={() => edit((tr) => resetBlockTempo(tr, block.id))}
          onOpenPicker={() => setPickerOpen(true)}
          onOpenPrecise={() => setPreciseOpen(true)}
          onDuplicate={duplicate}
          onRemove={() => void remove(block.id)}
          onSetOverride={(id, on) => edit((tr) => setBlockOverride(tr, block.id, id, on))}
          onRemoveOverride={(id) => edit((tr) => removeBlockOverride(tr, block.id, id))}
          onToggleStem={toggleStemMute}
          onOpenLibraryMods={() => props.onOpenLibrary('mods')}
        />
      ) : null}
      <SoundControlPanel
        project={project}
        track={track}
        locked={locked}
        onPatch={(fields) => edit((tr) => ({ ...tr, ...fields }))}
        cueEditor={
          <Suspense fallback={null}>
            {(() => {
              const Editor = props.midiCueEditor ?? CueEditor;
              return (
                <Editor
                  track={track}
                  locked={locked}
                  destinations={project.presetDestinations}
                  pedals={props.pedals ?? []}
                  modifications={project.effects.map((m) => ({ id: m.id, name: m.name, cc: m.cc, destinationId: project.effectGroups.find((g) => g.id === m.group)?.targetId ?? null }))}
                  presets={project.presets}
                  groups={project.presetGroups}
                  playheadSec={playback.playheadSec}
                  playing={playback.playing}
                  snap={props.snapToBeats}
                  peaks={wave?.peaks ?? null}
                  offsetSec={offsetSec}
                  onChange={(cues) => edit((tr) => ({ ...tr, midiCues: cues }))}
                  onTestCue={async (cue) => {
                    if (!props.desktop) throw new Error(t('midiTestDesktopOnly'));
                    await props.testMidiCue?.(cue);
                  }}
                />
              );
            })()}
          </Suspense>
        }
      />
      {pickerOpen && block ? (
        <PresetPicker
          targets={project.presetDestinations}
          groups={project.presetGroups}
          presets={project.presets}
          value={block.presetId}
          onPick={(presetId) => edit((tr) => patchBlockFields(tr, block.id, { presetId }))}
          onClose={() => setPickerOpen(false)}
          onAudition={audition}
        />
      ) : null}
    </section>
  );
}

/** The preset tag of a block: "PC", the shown number and the name. */
export function presetTag(project: RepertoireDocument, presetId: string | null): { pc: number; name: string } | null {
  const preset = presetId ? project.presets.find((p) => p.id === presetId) : undefined;
  return preset ? { pc: presetDisplayProgram(project, preset), name: preset.name } : null;
}
