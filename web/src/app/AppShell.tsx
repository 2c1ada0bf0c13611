import { Suspense, lazy, useCallback, useEffect, useState } from 'react';
import { useProjectPersistence } from '../persistence/useProjectPersistence';
import { exportBackup, applyImport, pickImport } from '../persistence/projectFiles';
import { type AudioService, audioService } from '../services/audio';
import { type CompanionAudioState, companionReconnectKey, openCompanionHost } from '../services/companion';
import type { MidiPortStatus } from '../services/records/midi';
import { storeClickSound } from '../settings/playbackSettings';
import { applyUiScale } from '../settings/uiScale';
import { type Shortcuts, keyChord, saveShortcuts } from '../shortcuts/shortcuts';
import { ConnectionNotice } from '../ui/ConnectionNotice';
import { ToastHost } from '../ui/ToastHost';
import { WorkIndicator } from '../ui/WorkIndicator';
import { type InitialState, initialState } from './initialState';
import { ProjectSaveNotice } from './ProjectSaveNotice';
import { SettingsOpenerContext } from './SettingsOpener';
import { StagePowerNotice } from './StagePowerNotice';
import { TopBar } from './TopBar';
import { useAudioEngine } from './useAudioEngine';
import { useStagePower } from './useStagePower';
import { WorkspaceHome } from './WorkspaceHome';

const Settings = lazy(() => import('../settings/Settings'));
const EditorSettings = lazy(() => import('../settings/EditorSettings'));

const SETTINGS_CHORDS = new Set(['Control+Comma', 'Meta+Comma']);
const NO_MIDI_PORTS: readonly MidiPortStatus[] = [];

export interface AppShellProps {
  start?: () => InitialState;
  audio?: AudioService;
  /** The companion host's audio readiness, as its status reports it. */
  companion?: CompanionAudioState | null;
  /** Withdraws this device's readiness in a group; called before the outputs are reconnected. */
  withdrawGroupReadiness?: () => void;
}

type OpenDialog = 'settings' | 'editorSettings' | null;

/** Holds the working project and the settings, keeps them stored and the engine's outputs configured. */
export function AppShell({ start = initialState, audio = audioService, companion = null, withdrawGroupReadiness }: AppShellProps) {
  const [initial] = useState(start);
  const [project, setProject] = useState(initial.project);
  const [audioSettings, setAudioSettings] = useState(initial.audioSettings);
  const [playbackSettings, setPlaybackSettings] = useState(initial.playbackSettings);
  const [uiScale, setUiScale] = useState(initial.uiScale);
  const [shortcuts, setShortcuts] = useState(initial.shortcuts);
  const [dialog, setDialog] = useState<OpenDialog>(null);
  const persistence = useProjectPersistence(project, audioSettings, initial.audioFolder, playbackSettings);
  // The companion host's destinations are sent again here once its service is part of the shell.
  const onReconnected = useCallback(() => {}, []);
  const engine = useAudioEngine(audioSettings, companionReconnectKey(audioSettings.outputMode, companion), onReconnected, audio);
  // Performing means the Perform view shows a selected track; without that
  // view nobody performs yet, so nothing is asked of the native side.
  const power = useStagePower(false);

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

  const openSettings = useCallback(() => setDialog('settings'), []);
  const close = () => setDialog(null);
  const reconnectAudio = () => {
    withdrawGroupReadiness?.();
    engine.reconnect();
  };
  const changeShortcuts = (next: Shortcuts) => {
    // In effect even when storage refuses it, until the program closes.
    setShortcuts(next);
    return saveShortcuts(next);
  };

  return (
    <SettingsOpenerContext.Provider value={openSettings}>
      <div className="app-shell">
        <ProjectSaveNotice {...persistence} />
        <TopBar onOpenEditorSettings={() => setDialog('editorSettings')} onOpenSettings={openSettings} />
        {engine.error ? (
          <ConnectionNotice className="app-audio-notice" message={engine.error} reconnecting={engine.busy} onReconnect={reconnectAudio} />
        ) : null}
        <StagePowerNotice problem={power.problem} onDismiss={power.dismiss} />
        <main className="workspace">
          <WorkspaceHome project={project} onChange={setProject} />
        </main>
        <WorkIndicator />
        <ToastHost />
        <Suspense fallback={null}>
          {dialog === 'settings' ? (
            <Settings
              project={project}
              midiStatuses={NO_MIDI_PORTS}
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
              onApplyImport={(parsed, selection) => setProject(applyImport(project, parsed, selection))}
              onClose={close}
            />
          ) : null}
          {dialog === 'editorSettings' ? (
            <EditorSettings
              audioSettings={audioSettings}
              onAudioSettingsChange={setAudioSettings}
              playbackSettings={playbackSettings}
              onPlaybackSettingsChange={setPlaybackSettings}
              onClose={close}
            />
          ) : null}
        </Suspense>
      </div>
    </SettingsOpenerContext.Provider>
  );
}
