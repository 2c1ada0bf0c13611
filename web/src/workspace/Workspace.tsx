// The one screen outside the Perform view: the working repertoire with what
// is selected in it, the settings beside it, and every dialog and view of
// the interface, opened from here.
import { Suspense, lazy, useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { useRuntime } from '../app/RuntimeContext';
import { type InitialState, initialState } from '../app/initialState';
import { ProjectSaveNotice } from '../app/ProjectSaveNotice';
import { SettingsOpenerContext } from '../app/SettingsOpener';
import { StagePowerNotice, useStagePowerNoticeText } from '../app/StagePowerNotice';
import { TopBar } from '../app/TopBar';
import { useAudioEngine } from '../app/useAudioEngine';
import { transportProblem, useStagePower } from '../app/useStagePower';
import { useI18n } from '../i18n';
import type { LibraryTab } from '../library/Library';
import type { RepertoireDocument } from '../model/types';
import { useProjectPersistence } from '../persistence/useProjectPersistence';
import { exportBackup, applyImport, pickImport } from '../persistence/projectFiles';
import type { PerformViewProps } from '../perform/types';
import { pageGroupSession } from '../group/pageSession';
import { type AudioService, audioService } from '../services/audio';
import { type CompanionService, type CompanionStatus, companionErrorText, companionReconnectKey, companionService, openCompanionHost } from '../services/companion';
import { useCompanionHost } from '../services/companion/hostPolling';
import { type MidiService, midiService } from '../services/midi';
import { type StagePowerClient, stagePower } from '../services/stagePower';
import { storeClickSound } from '../settings/playbackSettings';
import { applyUiScale } from '../settings/uiScale';
import { type Shortcuts, keyChord, saveShortcuts } from '../shortcuts/shortcuts';
import { ContextNotice } from '../ui/ContextNotice';
import { ConnectionNotice } from '../ui/ConnectionNotice';
import { ToastHost } from '../ui/ToastHost';
import { WorkIndicator } from '../ui/WorkIndicator';
import { useWork } from '../ui/work';
import { AboutDialog } from './AboutDialog';
import { linkBridgeTargets, useBridgeLinking, useMidiOutputSync, useQuorrelRecoveryToken } from './backgroundDuties';
import { EditorArea } from './EditorArea';
import { TrackEditor } from '../editor/TrackEditor';
import type { EditorPlayback } from '../editor/editorTypes';
import { EditorAudioControls } from './editor/EditorAudioControls';
import { type PresetSendingService, auditionModification, auditionPreset } from '../presets/sending';
import * as libraryEdits from '../presets/edits';
import { bridgeCaller } from '../midi';
import { createPresetSwitching, type SwitchingContext } from '../midi/presetSender';
import { type DirectTransport, createDirectTransport } from '../midi/transport';
import { createCueSending, cueSender, manualCueService, testMidiCue } from '../cues/player';
import { songPedals } from '../midi/controllers';
import { isDesktopShell } from '../services/bridge';
import { peaksKey } from './useTrackViewCaches';
import { EmptyWorkspace } from './EmptyWorkspace';
import { SetlistRail } from './rail/SetlistRail';
import { SetlistDeleteDialog } from './SetlistDeleteDialog';
import { TracksColumn } from './tracks/TracksColumn';
import { useFrame } from './useFrame';
import { useTrackViewCaches } from './useTrackViewCaches';
import { useEditorAudio } from './useEditorAudio';
import { AudioProblemPanel } from './editor/AudioProblemPanel';
import { StatusBar } from './editor/StatusBar';
import { type AudioFiles, audioFiles } from '../services/library';
import { blockTimeline } from '../model/timeline';
import { blockIndexAt } from '../audio/transport';
import { shortcutAction } from '../shortcuts/shortcuts';
import { chooseLibraryFolder } from '../sync/library';
import { useShareDialog } from '../sync/shareSlot';
import { DataCloudHome } from '../sync/useDataCloud';
import type { ControllerCommand, ManualCueService } from '../audio/controllerActions';
import type { CueSending } from '../audio/transport';
import type { ControllerInput } from '../midi/controllerInput';
import { controllerInput as programControllers } from '../midi/controllerService';
import { normalizeMidiCues } from '../model/midiCues';

const Settings = lazy(() => import('../settings/Settings'));
const EditorSettings = lazy(() => import('../settings/EditorSettings'));
const Library = lazy(() => import('../library/Library'));
const PerformView = lazy(() => import('../perform/PerformView'));
const PedalboardMount = lazy(() => import('../pedalboard/PedalboardMount').then((m) => ({ default: m.PedalboardMount })));

const SETTINGS_CHORDS = new Set(['Control+Comma', 'Meta+Comma']);

/** What the editor does when the Perform view opens over it. */
export interface EditorControls {
  resetPlayback: () => void;
  clearBlockRepeat: () => void;
}

export interface WorkspaceProps {
  start?: () => InitialState;
  audio?: AudioService;
  midi?: MidiService;
  stagePowerClient?: StagePowerClient;
  /** The companion host's last status, or null while it is not in use; when given, the workspace does not watch the host itself. */
  companion?: CompanionStatus | null;
  /** The companion host the workspace watches while it is in use. */
  companionHost?: Pick<CompanionService, 'launch' | 'cachedStatus'>;
  /** The companion host's bank and control commands for the pedalboard screen. */
  companionCommands?: Pick<CompanionService, 'loadBank' | 'activateBankSlot' | 'control'>;
  /** Withdraws this device's readiness in a group; called before the outputs are reconnected. */
  withdrawGroupReadiness?: () => void;
  /** The clock new ids are made from. */
  now?: () => number;
  /** Sends presets and modifications at once (the preset switching service); built over `presetTransport` when absent. */
  presetSending?: PresetSendingService;
  /** Direct MIDI and companion commands; the native commands when absent. */
  presetTransport?: DirectTransport;
  desktop?: boolean;
  /** Audio files on disk and the library folder's commands. */
  files?: AudioFiles;
  /** Actions of the MIDI controller mappings, with a key that changes when a controller connects or leaves; built over `controllerInput` when absent. */
  controllers?: ControllerFeed;
  /** The MIDI controllers: their profiles, inputs, monitor and actions. */
  controllerInput?: ControllerInput;
  /** The MIDI cue service: cues due while auditioning, and manual cues with their latch. */
  cues?: CueSending;
  manualCues?: ManualCueService;
}

export interface ControllerFeed {
  subscribe: (listener: (command: ControllerCommand) => void) => () => void;
  connectionKey: string;
}

type OpenDialog = 'settings' | 'editorSettings' | 'about' | 'library' | null;

export function Workspace({
  start = initialState,
  audio = audioService,
  midi = midiService,
  stagePowerClient = stagePower,
  companion: givenCompanion,
  companionHost = companionService,
  companionCommands = companionService,
  withdrawGroupReadiness,
  now = Date.now,
  presetSending,
  presetTransport,
  desktop = isDesktopShell,
  files = audioFiles,
  controllers: givenControllers,
  controllerInput = programControllers,
  cues,
  manualCues,
}: WorkspaceProps) {
  const { t } = useI18n();
  const runtime = useRuntime();
  const [initial] = useState(start);
  const caches = useTrackViewCaches();
  const clearAudioProblem = useRef<() => void>(() => {});
  const frame = useFrame(
    initial.project,
    {
      onTrackDeleted: caches.forgetTrack,
      onRepertoireReplaced: () => {
        caches.clear();
        clearAudioProblem.current();
      },
    },
    now,
  );
  const { project, setlist, mode, track } = frame;

  const [audioSettings, setAudioSettings] = useState(initial.audioSettings);
  const host = useCompanionHost({ active: givenCompanion === undefined && desktop && audioSettings.quorrelEnabled, service: companionHost });
  const companion: CompanionStatus | null = givenCompanion !== undefined ? givenCompanion : host.status;
  const [playbackSettings, setPlaybackSettings] = useState(initial.playbackSettings);
  const [uiScale, setUiScale] = useState(initial.uiScale);
  const [shortcuts, setShortcuts] = useState(initial.shortcuts);
  const [dialog, setDialog] = useState<OpenDialog>(null);
  const [libraryTab, setLibraryTab] = useState<LibraryTab>('presets');
  const [renamingSetlistId, setRenamingSetlistId] = useState<string | null>(null);
  const [pendingSetlistDelete, setPendingSetlistDelete] = useState<string | null>(null);
  const [perform, setPerformShown] = useState(runtime.params.perform);
  const [pedalboard, setPedalboard] = useState(false);
  const [presetProblem, setPresetProblem] = useState<string | null>(null);
  const work = useWork();

  // The controllers' actions: the editor hears every one, the Perform view the latest while it is shown.
  const controllerState = useSyncExternalStore(controllerInput.subscribe, controllerInput.snapshot);
  useEffect(() => {
    controllerInput.start();
    return () => controllerInput.stop();
  }, [controllerInput]);
  const ownControllers = useMemo<ControllerFeed>(
    () => ({
      subscribe: (listener) => controllerInput.onAction((event) => listener({ id: String(event.id), action: event.action, trigger: event.trigger })),
      connectionKey: controllerState.connectionKey,
    }),
    [controllerInput, controllerState.connectionKey],
  );
  const controllers = givenControllers ?? ownControllers;
  const [performCommand, setPerformCommand] = useState<ControllerCommand | null>(null);
  const [performCueIds, setPerformCueIds] = useState<string[]>([]);
  // The stage screen sees only commands given while it is shown.
  const setPerform = useCallback((on: boolean) => {
    setPerformShown(on);
    setPerformCommand(null);
    setPerformCueIds([]);
  }, []);

  const [audioFolder, setAudioFolder] = useState(initial.audioFolder);
  const persistence = useProjectPersistence(project, audioSettings, audioFolder, playbackSettings);
  useShareDialog({ project, folder: audioFolder, desktop, storeFolder: setAudioFolder, applyRepertoire: (doc) => frame.replaceRepertoire(doc) });
  // A synchronisation outlives the settings console that started it: the
  // Data pane opened again shows it and starts nothing beside it.
  const [dataCloud] = useState(() => new DataCloudHome());
  // Reconnected outputs reopen the MIDI ports too: the musician reconnects after replugging.
  // The companion host's destinations are sent again here once its service is part of the workspace.
  const destinations = useRef(project.presetDestinations);
  useEffect(() => {
    destinations.current = project.presetDestinations;
  });
  const cueDestinations = project.presetDestinations;
  const ownCues = useMemo(() => createCueSending(() => cueDestinations, cueSender({ desktop, call: bridgeCaller, midi })), [cueDestinations, desktop, midi]);
  const onReconnected = useCallback(() => void midi.syncDestinationPorts(destinations.current, true), [midi]);
  const engine = useAudioEngine(audioSettings, companionReconnectKey(audioSettings.outputMode, companion), onReconnected, audio);
  const performing = perform && track !== null;
  const power = useStagePower(performing, stagePowerClient);
  const stagePowerText = useStagePowerNoticeText(power.problem);

  const reportPresetProblem = useCallback((error: unknown) => setPresetProblem(companionErrorText(error, t)), [t]);
  const midiStatuses = useMidiOutputSync(project.presetDestinations, midi, reportPresetProblem);
  const companionTargets = desktop && audioSettings.quorrelEnabled ? (companion?.targets ?? []) : [];
  const switchingContext: SwitchingContext = { doc: project, targets: companionTargets, muteInactive: audioSettings.muteInactivePresetDestinations };
  const [switching] = useState(() => createPresetSwitching(presetTransport ?? createDirectTransport({ desktop, call: bridgeCaller, midi }), switchingContext));
  useEffect(() => switching.update(switchingContext, reportPresetProblem));
  const sending = presetSending ?? switching.service;
  const { updateProject } = frame;
  useBridgeLinking(companion?.targets, (targets) =>
    updateProject((p) => {
      const linked = linkBridgeTargets(p.presetDestinations, targets);
      return linked ? { ...p, presetDestinations: linked } : p;
    }),
  );
  // A host that came back holds nothing the sender prepared in the one before.
  const recoveryToken = useQuorrelRecoveryToken(companion, engine.revision, () => switching.blockPresets.reset(), desktop && audioSettings.quorrelEnabled);

  const editorAudio = useEditorAudio({
    desktop,
    frame,
    track: frame.setlistTracks.find((s) => s.id === track?.id) ?? track,
    audio,
    files,
    folder: audioFolder,
    onFolderChange: setAudioFolder,
    muteInactive: audioSettings.muteInactivePresetDestinations,
    latchKey: `${dialog === 'settings'}|${controllers?.connectionKey ?? ''}`,
    cues: cues ?? ownCues,
    manualCues: manualCues ?? manualCueService,
    outputs: audioSettings.outputs,
    defaultStemOutputId: audioSettings.defaultStemOutputId,
    returnToStart: playbackSettings.returnToStart,
    engine,
    performing,
    caches,
    presetProblem: reportPresetProblem,
    presets: switching.blockPresets,
    now,
  });
  const { transport, loader, controllerAction } = editorAudio;
  // Controller actions reach the editor only while no view or dialog that takes them covers it.
  const editorCovered = perform || pedalboard || (dialog !== null && dialog !== 'about');
  const coveredRef = useRef(editorCovered);
  useEffect(() => {
    coveredRef.current = editorCovered;
  });
  useEffect(
    () => controllers?.subscribe((command) => controllerAction(command, coveredRef.current || document.querySelector('.preset-picker') !== null)),
    [controllers, controllerAction],
  );
  const performingRef = useRef(performing);
  useEffect(() => {
    performingRef.current = performing;
  });
  useEffect(() => controllers.subscribe((command) => performingRef.current && setPerformCommand(command)), [controllers]);
  useEffect(() => controllerInput.setConsoleOpen(dialog === 'settings'), [controllerInput, dialog]);

  useEffect(() => {
    clearAudioProblem.current = () => {
      loader.forget();
      editorAudio.setProblem(null);
    };
  });
  const editorControls = useRef<EditorControls>({ resetPlayback: transport.resetEditorPlayback, clearBlockRepeat: transport.clearBlockRepeat });

  const { metroSoundId } = playbackSettings;
  useEffect(() => {
    storeClickSound(metroSoundId);
    void audio.metroSound(metroSoundId);
  }, [metroSoundId, audio]);

  useEffect(() => {
    void applyUiScale(uiScale);
  }, [uiScale]);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.repeat || event.defaultPrevented || event.isComposing) return;
      const chord = keyChord(event);
      if (chord === null || !SETTINGS_CHORDS.has(chord)) return;
      event.preventDefault();
      setDialog('settings');
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  // The editor's keys, only while nothing covers the editor.
  const editorKeys = useRef<(event: KeyboardEvent) => void>(() => {});
  useEffect(() => {
    editorKeys.current = (event) => {
      if (event.repeat || event.defaultPrevented || event.isComposing) return;
      const open = editorAudio.track;
      if (!open || !(blockTimeline(open).total > 0) || perform || pedalboard || dialog !== null || pendingSetlistDelete !== null) return;
      if (document.querySelector('[aria-modal="true"]')) return;
      const action = shortcutAction(event, shortcuts);
      if (action === null) return;
      const target = event.target instanceof HTMLElement ? event.target : null;
      // Keys on the console's own buttons are the console's; elsewhere a control keeps its keys.
      const ownTarget = target?.closest('.editor-transport-main') != null || (action === 'playPause' && target?.classList.contains('wt-play') === true);
      if (target && !ownTarget && target.closest('button, summary, a, input, textarea, select, [contenteditable="true"]')) return;
      const t0 = transport;
      switch (action) {
        case 'trackStart':
          void t0.jumpTo(0);
          break;
        case 'blockStart': {
          const tl = blockTimeline(open);
          void t0.jumpTo(tl.starts[blockIndexAt(tl, t0.state.position)] ?? 0);
          break;
        }
        case 'playPause':
          if (!desktop) return;
          t0.togglePlayback();
          break;
        case 'stop':
          if (!desktop) return;
          void t0.stopEditor();
          break;
        case 'blockRepeat':
          if (!desktop) return;
          void t0.toggleBlockRepeat();
          break;
        case 'trackRepeat':
          if (frame.locks.has(open.id)) return;
          frame.patchTrack(open.id, (tr) => ({ ...tr, loop: !tr.loop }));
          break;
        case 'metronome':
          void t0.toggleMetronome();
          break;
        case 'previousTrack':
        case 'nextTrack': {
          const ids = frame.setlistTracks.map((x) => x.id);
          const next = ids[ids.indexOf(open.id) + (action === 'nextTrack' ? 1 : -1)];
          if (next === undefined) return;
          t0.stopForTrackStep();
          frame.openTrack(next);
          break;
        }
        case 'previousBlock':
        case 'nextBlock': {
          const i = open.blocks.findIndex((b) => b.id === frame.frame.blockId);
          const next = open.blocks[i + (action === 'nextBlock' ? 1 : -1)];
          if (!next) return;
          void t0.selectBlockWithSeek(next.id);
          break;
        }
      }
      event.preventDefault();
    };
  });
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => editorKeys.current(event);
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  const openSettings = useCallback(() => setDialog('settings'), []);
  const closeDialog = () => setDialog(null);
  const reconnectAudio = () => {
    withdrawGroupReadiness?.();
    engine.reconnect();
  };
  const changeShortcuts = (next: Shortcuts) => {
    // In effect even when storage refuses it, until the program closes.
    setShortcuts(next);
    return saveShortcuts(next);
  };
  const startPerforming = () => {
    editorControls.current = { resetPlayback: transport.resetEditorPlayback, clearBlockRepeat: transport.clearBlockRepeat };
    editorControls.current.resetPlayback();
    editorControls.current.clearBlockRepeat();
    setPerform(true);
  };
  const newSetlist = () => setRenamingSetlistId(frame.newSetlist());
  const replaceRepertoire = (next: RepertoireDocument) => frame.replaceRepertoire(next);
  const dismissTransportProblem = () => {
    power.dismiss();
    setPresetProblem(null);
  };

  const editorPlayback: EditorPlayback = {
    playheadSec: editorAudio.playhead,
    playing: editorAudio.state.playing,
    seek: (seconds) => void transport.seekEditor(seconds),
    returnTo: (seconds) => void transport.returnTo(seconds),
    stemsLoaded: (id) => loader.holdsStemsOf(id),
    trackLoaded: (id) => loader.holdsTrack(id),
    applyBlockStem: editorAudio.applyBlockStem,
  };

  const pendingSetlist = project.setlists.find((s) => s.id === pendingSetlistDelete) ?? null;
  // A setlist gone while its deletion was asked (a sync, an import) takes the question, and the mark that blocks the keys, with it.
  if (pendingSetlistDelete !== null && pendingSetlist === null) setPendingSetlistDelete(null);
  // The open track as the current mode plays it, and the stem its waveform shows.
  const editedTrack = frame.setlistTracks.find((t) => t.id === track?.id) ?? track;
  // Cue bindings name the manual cues of the song on show: the Perform view reports its own, else the open track's in MIDI-script mode.
  const openManualCueIds =
    editedTrack?.presetControlMode === 'midi-script'
      ? normalizeMidiCues(editedTrack)
          .filter((cue) => cue.trigger === 'manual')
          .map((cue) => cue.id)
          .join('\n')
      : '';
  const filterCueIds = performing ? performCueIds.join('\n') : openManualCueIds;
  const pedalboardMode = project.pedalboardMode;
  useEffect(() => {
    controllerInput.setFilter({ manualCueIds: filterCueIds === '' ? [] : filterCueIds.split('\n'), pedalboardMode });
  }, [controllerInput, filterCueIds, pedalboardMode]);
  const waveStems = editedTrack?.audioStems ?? [];
  const waveStem = waveStems.find((s) => s.id === caches.waveformStem[editedTrack?.id ?? '']) ?? waveStems[0];
  const wavePeaks = editedTrack && waveStem ? caches.peaks[peaksKey(editedTrack.id, waveStem.id)] : undefined;
  const waveform = waveStem && wavePeaks ? { stem: waveStem, peaks: wavePeaks } : null;

  const performProps: PerformViewProps | null = track
    ? {
        data: project,
        setlistName: setlist?.name ?? '',
        tracks: frame.setlistTracks,
        trackLocks: frame.locks,
        startTrackId: track.id,
        loadTrackAudio: (tr) => loader.loadTrackAudio(tr),
        audioKeyOf: (tr) => loader.wantedKeyOf(tr),
        prefetchTrackAudio: (tr, stillWanted) => loader.prefetchTrackAudio(tr, stillWanted),
        prepareSetlistStemSets: (list) => loader.prepareSetlistStemSets(list),
        audioProblemTrackId: editorAudio.problem?.trackId ?? null,
        shortcuts,
        keyboardBlocked: dialog !== null,
        onToggleLoop: (trackId) => frame.patchTrack(trackId, (t) => ({ ...t, loop: !t.loop })),
        onPatchTrack: (trackId, fields, force) => frame.patchTrack(trackId, fields, force),
        onPatchStemState: frame.patchStemState,
        onClose: () => setPerform(false),
        transportProblem: transportProblem(stagePowerText, presetProblem),
        onDismissTransportProblem: dismissTransportProblem,
        quorrelRecoveryToken: recoveryToken,
        onControllerContextChange: setPerformCueIds,
        controllerConnectionKey: controllers.connectionKey,
        controllerCommand: performCommand,
        audioOutputs: audioSettings.outputs,
        audioEngineError: engine.error || null,
        audioReconnecting: engine.busy,
        audioOutputRevision: engine.revision,
        onReconnectAudio: reconnectAudio,
        muteInactivePresetDestinations: audioSettings.muteInactivePresetDestinations,
        preloadPedalboardBanks: audioSettings.preloadPedalboardBanks,
        quorrelEnabled: audioSettings.quorrelEnabled,
        quorrelStatus: companion,
        onQuorrelStatusChange: host.accept,
        metroSoundId,
        onMetroSoundChange: (id) => setPlaybackSettings((s) => ({ ...s, metroSoundId: id })),
        metroVolume: audioSettings.metroVolume,
        onMetroVolumeChange: (volume) => setAudioSettings((s) => ({ ...s, metroVolume: volume })),
        groupSession: pageGroupSession(),
      }
    : null;

  return (
    <SettingsOpenerContext.Provider value={openSettings}>
      <div className="app-shell" aria-busy={work !== null}>
        {performing && performProps ? (
          <Suspense fallback={null}>
            <PerformView {...performProps} />
          </Suspense>
        ) : pedalboard ? (
          <Suspense fallback={null}>
            <PedalboardMount
              doc={project}
              updateProject={updateProject}
              desktop={desktop}
              quorrelEnabled={audioSettings.quorrelEnabled}
              preloadPedalboardBanks={audioSettings.preloadPedalboardBanks}
              muteInactive={audioSettings.muteInactivePresetDestinations}
              status={companion}
              recoveryToken={recoveryToken}
              onStatus={host.accept}
              service={companionCommands}
              sending={sending}
              targets={companionTargets}
              controllers={controllers}
              onProblem={reportPresetProblem}
              onClose={() => setPedalboard(false)}
              now={now}
            />
          </Suspense>
        ) : (
          <>
            <ProjectSaveNotice {...persistence} />
            <TopBar
              setlistName={setlist?.name ?? null}
              trackTitle={track?.title ?? null}
              canPerform={track !== null}
              onOpenAbout={() => setDialog('about')}
              onOpenEditorSettings={() => setDialog('editorSettings')}
              onOpenSettings={openSettings}
              onPerform={startPerforming}
              onPedalboard={() => setPedalboard(true)}
            />
            <div className="notices">
              {engine.error ? (
                <ConnectionNotice className="app-audio-notice" message={engine.error} reconnecting={engine.busy} onReconnect={reconnectAudio} />
              ) : null}
              <StagePowerNotice problem={power.problem} onDismiss={power.dismiss} />
              {presetProblem ? (
                <ContextNotice className="preset-notice" label="MIDI / QUORREL" message={presetProblem} dismissLabel={t('close')} onDismiss={() => setPresetProblem(null)} />
              ) : null}
            </div>
            <main className="workspace">
              <SetlistRail
                project={project}
                currentId={setlist?.id ?? null}
                renamingId={renamingSetlistId}
                onNewSetlist={newSetlist}
                onOpen={frame.openSetlist}
                onRename={frame.renameSetlist}
                onRenamingChange={setRenamingSetlistId}
                onRequestDelete={setPendingSetlistDelete}
                onReorder={frame.reorderSetlists}
                onOpenLibrary={() => {
                  setLibraryTab('presets');
                  setDialog('library');
                }}
              />
              {setlist ? (
                <>
                  <TracksColumn
                    setlist={setlist}
                    mode={mode}
                    tracks={frame.setlistTracks}
                    outsideTracks={frame.outsideTracks}
                    openTrackId={track?.id ?? null}
                    locks={frame.locks}
                    onOpenTrack={frame.openTrack}
                    onCreateTrack={frame.createTrack}
                    onAddExisting={frame.addExistingTrack}
                    onRemoveFromSet={frame.removeFromSetlist}
                    onDeleteEverywhere={(id) => void frame.deleteTrackEverywhere(id)}
                    onMoveTrack={frame.moveTrackInSetlist}
                    onChooseMode={(modeId) => frame.chooseMode(setlist.id, modeId)}
                    onCreateMode={(name) => frame.createMode(setlist.id, name)}
                    onRemoveMode={(modeId) => void frame.removeMode(setlist.id, modeId)}
                  />
                  {track ? (
                    <TrackEditor
                      project={project}
                      track={editedTrack ?? track}
                      locked={frame.locks.has(track.id)}
                      blockId={frame.frame.blockId}
                      onSelectBlockId={frame.openBlock}
                      onPatchTrack={(change) => frame.patchTrack(track.id, change)}
                      onToggleLock={() => frame.toggleTrackLock(track.id)}
                      onDeleteTrack={() => void frame.deleteTrackEverywhere(track.id)}
                      onOpenLibrary={(tab) => {
                        setLibraryTab(tab);
                        setDialog('library');
                      }}
                      performing={perform}
                      desktop={desktop}
                      engine={audio}
                      playback={editorPlayback}
                      presets={{
                        service: sending,
                        targets: companionTargets,
                        muteInactive: audioSettings.muteInactivePresetDestinations,
                        resendToken: recoveryToken,
                      }}
                      onPresetResult={(error) => (error == null ? setPresetProblem(null) : reportPresetProblem(error))}
                      waveform={waveform}
                      snapToBeats={playbackSettings.snapToBeats}
                      pedals={songPedals(controllerState.profiles)}
                      testMidiCue={(cue) =>
                        testMidiCue(cue, project.presetDestinations, { desktop, send: cueSender({ desktop, call: bridgeCaller, midi }), desktopOnlyText: t('midiTestDesktopOnly') })
                      }
                      blockEditMode={playbackSettings.blockEditMode}
                      now={now}
                      audioActions={{
                        replace: () => void editorAudio.addStems(true),
                        add: () => void editorAudio.addStems(false),
                        remove: () => void editorAudio.removeAllAudio(),
                        attach: () => void editorAudio.addStems(true),
                      }}
                      transport={(mixer) => (
                        <EditorAudioControls
                          track={editedTrack ?? track}
                          locked={frame.locks.has(track.id)}
                          audio={editorAudio}
                          desktop={desktop}
                          engineReady={!engine.busy && !engine.error}
                          shortcuts={shortcuts}
                          outputs={audioSettings.outputs}
                          mixer={mixer}
                        />
                      )}
                    />
                  ) : (
                    <EditorArea track={null} locked={false} onToggleLock={() => {}} />
                  )}
                </>
              ) : (
                <EmptyWorkspace onNewSetlist={newSetlist} />
              )}
            </main>
            <StatusBar track={editorAudio.track} midiConnected={midiStatuses.filter((m) => m.connected).length} midiTotal={midiStatuses.length} />
          </>
        )}
        {editorAudio.problem ? (
          <AudioProblemPanel
            problem={editorAudio.problem}
            locked={frame.locks.has(editorAudio.problem.trackId)}
            onClose={() => editorAudio.setProblem(null)}
            onOpenTrack={() => {
              const id = editorAudio.problem?.trackId;
              setPerform(false);
              if (id) frame.openTrack(id);
            }}
            onRelink={() => void editorAudio.relinkProblemFiles()}
            onOpenLibrary={openSettings}
          />
        ) : null}
        <WorkIndicator />
        <ToastHost />
        {pendingSetlist ? (
          <SetlistDeleteDialog
            name={pendingSetlist.name}
            onCancel={() => setPendingSetlistDelete(null)}
            onDelete={() => {
              frame.deleteSetlist(pendingSetlist.id);
              setPendingSetlistDelete(null);
            }}
          />
        ) : null}
        <Suspense fallback={null}>
          {dialog === 'about' ? <AboutDialog onClose={closeDialog} /> : null}
          {dialog === 'library' ? (
            <Library
              targets={project.presetDestinations}
              groups={project.presetGroups}
              presets={project.presets}
              effectGroups={project.effectGroups}
              effects={project.effects}
              initialTab={libraryTab}
              onClose={closeDialog}
              onAddGroup={(name, destinationId, parentId) => updateProject((p) => libraryEdits.addPresetGroup(p, name, destinationId, parentId, now()))}
              onRenameGroup={(id, name) => updateProject((p) => libraryEdits.renamePresetGroup(p, id, name))}
              onMoveGroup={(id, destinationId) => updateProject((p) => libraryEdits.movePresetGroup(p, id, destinationId))}
              onReorderGroups={(groups) => updateProject((p) => libraryEdits.reorderPresetGroups(p, groups))}
              onDeleteGroup={(id) => updateProject((p) => libraryEdits.deletePresetGroup(p, id))}
              onAddPreset={(name, program, groupId) => updateProject((p) => libraryEdits.addPreset(p, name, program, groupId, now()))}
              onPatchPreset={(id, fields) => updateProject((p) => libraryEdits.patchPreset(p, id, fields))}
              onDeletePreset={(id) => updateProject((p) => libraryEdits.deletePreset(p, id))}
              onModsChange={(groups, effects) => updateProject((p) => libraryEdits.replaceModifications(p, groups, effects))}
              onAuditionPreset={(preset) =>
                void auditionPreset(sending, switchingContext, preset).then(
                  () => setPresetProblem(null),
                  (error: unknown) => reportPresetProblem(error),
                )
              }
              onAuditionEffect={(modification) => auditionModification(sending, switchingContext, modification)}
              now={now}
            />
          ) : null}
          {dialog === 'settings' ? (
            <Settings
              project={project}
              midiStatuses={midiStatuses}
              audioSettings={audioSettings}
              onAudioSettingsChange={setAudioSettings}
              engineError={engine.error}
              engineBusy={engine.busy}
              onReconnectAudio={reconnectAudio}
              companion={companion}
              onOpenCompanion={() => openCompanionHost().catch((error: unknown) => console.error('kestrin_open', error))}
              listOutputs={audio.listOutputs}
              uiScale={uiScale}
              onUiScaleChange={setUiScale}
              shortcuts={shortcuts}
              onShortcutsChange={changeShortcuts}
              onExportBackup={(selection) => exportBackup(project, selection)}
              onPickImport={pickImport}
              onApplyImport={(parsed, selection) => void replaceRepertoire(applyImport(project, parsed, selection))}
              onClose={closeDialog}
              desktop={desktop}
              midi={midi}
              presetTransport={switching.transport}
              onDestinationsChange={(next) => updateProject((p) => ({ ...p, presetDestinations: next }))}
              companionTargets={desktop && audioSettings.quorrelEnabled ? (companion?.targets ?? []) : null}
              quorrel={{
                desktop,
                quorrelEnabled: audioSettings.quorrelEnabled,
                preloadPedalboardBanks: audioSettings.preloadPedalboardBanks,
                outputMode: audioSettings.outputMode,
                status: companion,
                launching: host.launching,
                onChange: (patch) => setAudioSettings((s) => ({ ...s, ...patch })),
                open: () => companionService.open(),
              }}
              controllers={controllerInput}
              data={{
                folder: audioFolder,
                chooseFolder: () => chooseLibraryFolder(audioFolder, editorAudio.setAudioFolder),
                clearFolder: () => void editorAudio.setAudioFolder(''),
                applyRepertoire: replaceRepertoire,
                libraryChanged: editorAudio.libraryChanged,
                cloudHome: dataCloud,
              }}
            />
          ) : null}
          {dialog === 'editorSettings' ? (
            <EditorSettings
              audioSettings={audioSettings}
              onAudioSettingsChange={setAudioSettings}
              playbackSettings={playbackSettings}
              onPlaybackSettingsChange={setPlaybackSettings}
              onClose={closeDialog}
            />
          ) : null}
        </Suspense>
      </div>
    </SettingsOpenerContext.Provider>
  );
}
