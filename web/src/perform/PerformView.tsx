// The stage screen: readable from a distance and played with one hand, on
// screen, by keys and from a controller. Everything it shows is derived from
// the transport's snapshot on each render; only the transport keeps time.
import { GroupPanelMount } from '../group/GroupPanelMount';
import { type CSSProperties, type KeyboardEvent as ReactKeyboardEvent, type PointerEvent as ReactPointerEvent, useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { type TextKey, useI18n } from '../i18n';
import { blockTimeline } from '../model/timeline';
import type { Track } from '../model/types';
import { audioService } from '../services/audio';
import { invoke, isDesktopShell } from '../services/bridge';
import { type ShortcutAction, chordAccessKeys, shortcutAction, withShortcut } from '../shortcuts/shortcuts';
import { ContextNotice } from '../ui/ContextNotice';
import { ConnectionNotice } from '../ui/ConnectionNotice';
import { Icon } from '../ui/Icon';
import { BackingVolumeControl, MetroVolumeControl, clampBackingVolume } from '../ui/MetroVolumeControl';
import { isStemPlayingInBlock, resolveStemOutput, stemRouteName } from '../audio/stemRules';
import { usePracticeSection } from './practice';
import { PracticeTimeline } from './PracticeTimeline';
import { useHoverClose } from '../ui/useHoverClose';
import type { PerformAutomation } from './automation';
import { StageAutomation, presetMode } from './stageAutomation';
import { bridgeCaller, plainTransport } from '../midi';
import { midiService } from '../services/midi';
import { cueSender } from '../cues/player';
import { blockModificationLabels, modificationsForPreset } from '../presets/library';
import type { BoardDeps } from '../pedalboard/manualBoard';
import { ManualBoardView, createManualBoard } from '../pedalboard/ManualBoardView';
import { MAX_RATE, MIN_RATE, PerformController, type StatusText, hasBackingAudio, trackRate } from './controller';
import type { PerformEngine } from './engine';
import { beatLamps, blockTimesAt, clockText, heardTempo, nextTrackBox, remainingWarns, timerCaption } from './screenMath';
import type { PerformViewProps } from './types';
import './perform.css';

const SPEED_PRESETS = [0.5, 0.6, 0.75, 0.85, 1, 1.1, 1.25];

const METRO_SOUNDS: TextKey[] = ['metroSoundClick', 'metroSoundBeep', 'metroSoundTick', 'metroSoundPulse', 'metroSoundWood'];

export interface PerformViewServices {
  desktop?: boolean;
  engine?: PerformEngine;
  /** The interface clock, in milliseconds. */
  now?: () => number;
  createPlanId?: () => string;
  automation?: PerformAutomation;
  /** The manual pedalboard's senders and host; the program's own when absent. */
  board?: Partial<BoardDeps>;
}

/** Whether a key press landed on a control that keeps its own keys. */
function interactiveTarget(target: EventTarget | null): HTMLElement | null {
  if (!(target instanceof HTMLElement)) return null;
  return target.closest('button, summary, a[href], input, textarea, select, [contenteditable=""], [contenteditable="true"]');
}

/** The program's engine: the playback client and the group binding of the set it was handed. */
const programEngine: PerformEngine = {
  ...audioService,
  groupBind: (args) => invoke('native_group_bind', args),
};

/** The program's own presets and cues: the engine's timelines, the MIDI service and the plain preset transport. */
function programAutomation(desktop: boolean): PerformAutomation {
  return new StageAutomation({
    senders: { desktop, call: bridgeCaller, portsSettled: () => midiService.waitForPortSync() },
    transport: plainTransport,
    sendCue: cueSender({ desktop, call: bridgeCaller, midi: midiService }),
  });
}

function useController(props: PerformViewProps, services: PerformViewServices, t: ReturnType<typeof useI18n>['t']) {
  const [{ controller, board, setText }] = useState(() => {
    const desktop = services.desktop ?? isDesktopShell;
    const automation = services.automation ?? programAutomation(desktop);
    let text = t;
    let own: PerformController | null = null;
    const manual = createManualBoard(
      desktop,
      {
        operation: () => own?.operation ?? 0,
        resetAutomation: () => automation.resetSender(),
        onStatus: (reply) => own?.props.onQuorrelStatusChange?.(reply),
        report: (problem) => own?.boardProblem(problem),
        t: (key) => text(key),
      },
      services.board,
    );
    own = new PerformController(props, {
      desktop,
      engine: services.engine ?? programEngine,
      automation,
      ...(services.now ? { now: services.now } : {}),
      ...(services.createPlanId ? { createPlanId: services.createPlanId } : {}),
      currentPedalboard: () => manual.currentPedalboard(),
    });
    return { controller: own, board: manual, setText: (next: typeof t) => void (text = next) };
  });
  const state = useSyncExternalStore(controller.subscribe, controller.snapshot);
  // The preset chip shows the board's choice in pedalboard mode: its changes render too.
  useSyncExternalStore(board.subscribe, board.snapshot);
  // Every change of the group session renders again, so the transport sees it.
  const group = props.groupSession;
  const [, setGroupTick] = useState(0);
  useEffect(() => group?.subscribe?.(() => setGroupTick((n) => n + 1)), [group]);
  // The section belongs to the track the screen has open.
  const open = props.tracks[state.index];
  const practice = usePracticeSection(open?.id ?? '', open ? blockTimeline(open).total : 0, props.groupSession?.status === 'connected');
  useEffect(() => {
    setText(t);
    controller.update(props, practice);
  });
  useEffect(() => {
    controller.open();
    return () => controller.close();
  }, [controller]);
  return { controller, board, state, practice };
}

export default function PerformView(props: PerformViewProps & { services?: PerformViewServices }) {
  const { services = {}, ...viewProps } = props;
  const { t, lang } = useI18n();
  const { controller, board, state, practice } = useController(viewProps, services, t);
  const root = useRef<HTMLElement>(null);
  const { tracks, shortcuts, keyboardBlocked, data } = viewProps;
  const follower = viewProps.groupSession?.status === 'connected' && !viewProps.groupSession.master;

  const statusText = (status: StatusText | null) => (status ? (status.key ? t(status.key) : '') + (status.text ?? '') : null);

  // The screen takes the keys while open and gives the focus back on leaving.
  useEffect(() => {
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    root.current?.focus({ preventScroll: true });
    return () => {
      if (before && document.contains(before)) before.focus({ preventScroll: true });
    };
  }, []);

  const track: Track | undefined = tracks[state.index];
  const timeline = track ? blockTimeline(track) : { starts: [], durs: [], total: 0 };
  const rate = trackRate(track);
  const times = blockTimesAt(track?.blocks ?? [], timeline, state.position, rate);
  const block = track?.blocks[times.index];
  const inBreak = state.pause !== null;
  const lastBlock = !!track && times.index >= track.blocks.length - 1;
  const shownStatus = statusText(state.status);
  const caption = timerCaption(inBreak, shownStatus, lastBlock);
  const lamps = beatLamps(block, times.elapsed, state.playing || state.countingIn);
  const warn = !inBreak && remainingWarns(times.remaining, state.playing, state.countingIn);
  // A follower advances as the group's plan does, whatever its own switch said.
  const autoAdvance = follower ? viewProps.groupSession?.transport?.queue?.autoAdvance === true : state.autoAdvance;
  const next = nextTrackBox(tracks, state.index, inBreak, autoAdvance);
  const busy = state.loading || state.countingIn || inBreak;
  const shownPosition = state.scrub ?? state.position;
  const fill = timeline.total > 0 ? Math.min(100, Math.max(0, (shownPosition / timeline.total) * 100)) : 0;
  const locked = !!track && viewProps.trackLocks.has(track.id);

  // ---- keys ----
  const keyHandler = useRef<(event: KeyboardEvent) => void>(() => {});
  useEffect(() => {
    keyHandler.current = (event) => {
      if (keyboardBlocked || event.repeat || event.defaultPrevented) return;
      if (document.querySelector('[aria-modal="true"]')) return;
      const action = shortcutAction(event, shortcuts);
      if (action === null || action === 'blockRepeat') return;
      const target = interactiveTarget(event.target);
      if (target) {
        const ours = target.tagName === 'BUTTON' && target.closest('.pf-strip, .pf-controls') !== null;
        if (!ours) return;
        if (shortcuts[action] === 'Space' && action !== 'playPause') return;
      }
      const s = controller.state;
      const run: Partial<Record<ShortcutAction, () => void>> = {
        playPause: controller.togglePlay,
        stop: controller.stopTransport,
        trackStart: () => controller.jumpToStart(false),
        blockStart: () => controller.jumpToStart(true),
        trackRepeat: () => {
          if (track && !locked && !follower) viewProps.onToggleLoop(track.id);
        },
        metronome: controller.toggleMetronome,
        previousTrack: () => controller.changeTrack(-1),
        nextTrack: () => controller.changeTrack(1),
        previousBlock: () => !(follower || s.loading || s.countingIn || s.pause) && controller.jumpBlock(-1),
        nextBlock: () => !(follower || s.loading || s.countingIn || s.pause) && controller.jumpBlock(1),
      };
      const handler = run[action];
      if (!handler) return;
      handler();
      event.preventDefault();
    };
  });
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => keyHandler.current(event);
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  // ---- progress slider ----
  const scrubFrom = (event: ReactPointerEvent<HTMLDivElement>) => {
    const box = event.currentTarget.getBoundingClientRect();
    const ratio = box.width > 0 ? Math.min(1, Math.max(0, (event.clientX - box.left) / box.width)) : 0;
    return ratio * timeline.total;
  };
  const onProgressDown = (event: ReactPointerEvent<HTMLDivElement>) => {
    if (event.button !== 0 || busy) return;
    event.currentTarget.setPointerCapture?.(event.pointerId);
    controller.setScrub(scrubFrom(event));
  };
  const onProgressMove = (event: ReactPointerEvent<HTMLDivElement>) => {
    if (controller.state.scrub === null) return;
    controller.setScrub(scrubFrom(event));
  };
  const onProgressUp = (event: ReactPointerEvent<HTMLDivElement>) => {
    const scrub = controller.state.scrub;
    if (scrub === null) return;
    controller.seekTo(scrubFrom(event));
  };
  const dropScrub = () => {
    if (controller.state.scrub !== null) controller.setScrub(null);
  };
  const onProgressKey = (event: ReactKeyboardEvent<HTMLDivElement>) => {
    if (keyboardBlocked || busy || event.altKey || event.ctrlKey || event.metaKey) return;
    if (shortcutAction(event.nativeEvent, shortcuts) === 'blockStart') {
      if (!follower) controller.jumpToStart(true);
      event.preventDefault();
      event.stopPropagation();
      return;
    }
    if (event.shiftKey) return;
    const p = controller.state.position;
    const steps: Record<string, number> = {
      ArrowLeft: p - 1,
      ArrowDown: p - 1,
      ArrowRight: p + 1,
      ArrowUp: p + 1,
      PageDown: p - 5,
      PageUp: p + 5,
      Home: 0,
      End: timeline.total,
    };
    if (!(event.key in steps)) return;
    event.preventDefault();
    event.stopPropagation();
    controller.seekTo(steps[event.key]);
  };

  // ---- texts ----
  const playLabel = inBreak ? t('startNow') : state.playing ? t('pause') : t('play');
  const playTitle = follower && !state.playing ? t('performStartFromMain') : withShortcut(t('shortcutPlayPause'), shortcuts.playPause, lang);
  const statusWord: TextKey = inBreak ? 'intermission' : state.loading ? 'loading' : state.rateChanging ? 'processingAudio' : state.playing ? 'live' : 'paused';
  const timerText = clockText(inBreak ? state.breakLeft : times.remaining);
  const captionText =
    caption === 'status' ? (shownStatus ?? '') : t(caption === 'startsIn' ? 'startsIn' : caption === 'remainingTrack' ? 'remainingTrack' : 'remaining');
  const nextName = next.title ?? t('endOfSet');
  const nextSuffix = next.breakSeconds !== null ? ` — ${t('intermission').toLowerCase()} ${next.breakSeconds} ${t('secondsShort')}` : '';
  const tempoLine = block
    ? `${heardTempo(block, rate)} ${t('bpm')} · ${block.sig[0]}/${block.sig[1]}${track && !hasBackingAudio(track) ? ` · ${t('clickOnly')}` : ''}`
    : '';
  const aria = (action: ShortcutAction) => (shortcuts[action] ? chordAccessKeys(shortcuts[action]) : undefined);

  const settingsHover = useHoverClose(() => controller.setPopover(null));
  const mixerHover = useHoverClose(() => controller.setPopover(null));
  const speedHover = useHoverClose(() => controller.setPopover(null));
  const stems = track?.audioStems ?? [];
  const stemsPlaying = stems.filter((stem) => isStemPlayingInBlock(stem, block, stems)).length;
  const sectionActive = practice.activeRange !== null;
  const togglePopover = (which: 'mixer' | 'speed') => controller.setPopover(state.popover === which ? null : which);
  const companion = viewProps.quorrelEnabled ? companionChip(viewProps, t) : null;
  const mode = presetMode(track);
  const notes = (track?.metadata?.notes ?? '').trim();
  const lyrics = block?.lyrics ?? '';
  const showNotes = state.settings.trackNotes && notes.trim() !== '';
  const centreClass = [
    'pf-center',
    (lyrics || showNotes) && !inBreak ? 'with-lyrics' : '',
    lyrics && !inBreak ? 'split-with-lyrics' : '',
    mode === 'pedalboard' && !lyrics && !inBreak ? 'manual-no-lyrics' : '',
  ]
    .filter(Boolean)
    .join(' ');
  // By hand the rig plays the board's choice, not the block's preset.
  const blockPreset = block?.presetId ? data.presets.find((p) => p.id === block.presetId) : undefined;
  const preset = mode === 'pedalboard' ? board.selectedPreset : blockPreset;
  const modificationLabels = mode === 'automatic' && block && preset ? blockModificationLabels(block, modificationsForPreset(data, preset)) : [];
  const modeText = t(mode === 'automatic' ? 'modeAutoShort' : mode === 'midi-script' ? 'modeMidiScriptShort' : 'modeManualShort');
  const modeHint = t(mode === 'automatic' ? 'performanceAutomaticHint' : mode === 'midi-script' ? 'performanceMidiScriptHint' : 'performanceManualHint');

  return (
    <section ref={root} className="perform" tabIndex={-1} aria-label={t('perform')}>
      <img className="perform-rack-screw nw" src="/assets/pedalboard/rack-screw.png" alt="" />
      <img className="perform-rack-screw ne" src="/assets/pedalboard/rack-screw.png" alt="" />
      <header className="pf-top">
        <div className="pf-performance-id">
          <span className="pf-setlist-name">{viewProps.setlistName}</span>
          <span className="pf-setlist-index">
            {state.index + 1}/{tracks.length}
          </span>
        </div>
        <div className="pf-top-controls">
          {/* The group panel, the sound-control mode, speed and the live mixer join here with group play and the rehearsal tools. */}
          <div className="pf-group-session">
            <GroupPanelMount canReady={!state.loading} />
          </div>
          <button
            type="button"
            className={`pf-preset-mode-toggle ${mode}`}
            disabled={!track || locked}
            title={modeHint}
            aria-label={`${t('presetControl')}: ${modeText}`}
            onClick={controller.cyclePresetControlMode}
          >
            <span className="pf-preset-mode-k">{t('presetControl')}</span> <span className="pf-preset-mode-v">{modeText}</span>
          </button>
          <div className="pf-speed-wrap" {...(state.popover === 'speed' ? speedHover : {})}>
            <button
              type="button"
              className={`pf-speed-trigger${state.popover === 'speed' ? ' on' : ''}`}
              title={t('rehearsalSpeed')}
              aria-expanded={state.popover === 'speed'}
              disabled={!track || locked}
              onClick={() => togglePopover('speed')}
            >
              <Icon name="speed" />
              <span>{Math.round(rate * 100)}%</span>
              <Icon name="chevron-down" />
            </button>
            {state.popover === 'speed' ? (
              <div className="pf-speed-pop" role="group" aria-label={t('rehearsalSpeed')}>
                <div className="pf-speed-label">{t('rehearsalSpeed')}</div>
                <div className="pf-speed-presets">
                  {SPEED_PRESETS.map((preset) => (
                    <button key={preset} type="button" className={preset === rate ? 'on' : ''} disabled={state.loading} onClick={() => void controller.setRehearsalRate(preset)}>
                      {Math.round(preset * 100)}%
                    </button>
                  ))}
                </div>
                <div className="pf-speed-stepper">
                  <button type="button" disabled={state.loading || rate <= MIN_RATE} onClick={() => void controller.setRehearsalRate(Math.max(MIN_RATE, Math.round((rate - 0.05) * 100) / 100))}>
                    −5
                  </button>
                  <span>{state.rateChanging ? t('processingAudio') : `${Math.round(rate * 100)}%`}</span>
                  <button type="button" disabled={state.loading || rate >= MAX_RATE} onClick={() => void controller.setRehearsalRate(Math.min(MAX_RATE, Math.round((rate + 0.05) * 100) / 100))}>
                    +5
                  </button>
                </div>
              </div>
            ) : null}
          </div>
          {stems.length > 0 ? (
            <div className="pf-mixer-wrap" {...(state.popover === 'mixer' ? mixerHover : {})}>
              <button
                type="button"
                className={`pf-live-mixer${state.popover === 'mixer' ? ' on' : ''}`}
                aria-expanded={state.popover === 'mixer'}
                disabled={locked}
                onClick={() => togglePopover('mixer')}
              >
                <Icon name="mixer" />
                <span>{t('audioMixer')}</span>
                <span className="pf-live-mixer-count">
                  {stemsPlaying}/{stems.length}
                </span>
                <Icon name="chevron-down" />
              </button>
              {state.popover === 'mixer' && track ? (
                <div className="pf-live-mixer-pop" role="group" aria-label={t('audioMixer')}>
                  <BackingVolumeControl className="performance-backing-volume" value={clampBackingVolume(track.backingVolume)} onChange={(backingVolume) => viewProps.onPatchTrack(track.id, { backingVolume })} />
                  <div className="pf-live-mixer-head">
                    <span>{t('audioTracks')}</span>
                    <span>
                      {stemsPlaying}/{stems.length}
                    </span>
                  </div>
                  {stems.map((stem) => {
                    const on = isStemPlayingInBlock(stem, block, stems);
                    const blockMuted = !!block?.mutedStemIds?.includes(stem.id);
                    const output = stemRouteName(resolveStemOutput(stem, viewProps.audioOutputs), viewProps.audioOutputs, t('allOutputs'));
                    const muteText = t(stem.enabled ? 'muteTrack' : 'enableTrack');
                    const soloText = t(stem.solo ? 'unsoloTrack' : 'soloTrack');
                    return (
                      <div key={stem.id} className={`pf-live-stem${on ? ' on' : ''}${stem.solo ? ' solo' : ''}${blockMuted ? ' block-muted' : ''}`}>
                        <span className="pf-live-stem-name">{stem.name}</span>
                        <span className="pf-live-stem-info">
                          {Math.round((stem.volume ?? 1) * 100)}% — {output}
                        </span>
                        <button
                          type="button"
                          className={`pf-ms-btn mute${!stem.enabled ? ' active' : ''}`}
                          aria-pressed={!stem.enabled}
                          title={muteText}
                          aria-label={`${muteText}: ${stem.name}`}
                          onClick={() => controller.patchLiveStem(stem.id, { enabled: !stem.enabled })}
                        >
                          M
                        </button>
                        <button
                          type="button"
                          className={`pf-ms-btn solo${stem.solo ? ' active' : ''}`}
                          aria-pressed={!!stem.solo}
                          title={soloText}
                          aria-label={`${soloText}: ${stem.name}`}
                          onClick={() => controller.patchLiveStem(stem.id, { solo: !stem.solo })}
                        >
                          S
                        </button>
                      </div>
                    );
                  })}
                </div>
              ) : null}
            </div>
          ) : null}
          <button
            type="button"
            className={`pf-metro-toggle${state.settings.metronome ? ' on' : ''}`}
            aria-pressed={state.settings.metronome}
            title={withShortcut(t('metro'), shortcuts.metronome, lang)}
            aria-keyshortcuts={aria('metronome')}
            onClick={controller.toggleMetronome}
          >
            <Icon name="metronome" />
            <span>{t('metro')}</span> <span className="pf-metro-state">{state.settings.metronome ? t('stOn') : t('stOff')}</span>
          </button>
          <div className="pf-set-wrap" {...(state.popover === 'settings' ? settingsHover : {})}>
            <button
              type="button"
              className={`pf-gear${state.popover === 'settings' ? ' on' : ''}`}
              aria-label={t('settings')}
              title={t('settings')}
              aria-expanded={state.popover === 'settings'}
              onClick={() => controller.setPopover(state.popover === 'settings' ? null : 'settings')}
            >
              <Icon name="settings" />
            </button>
            {state.popover === 'settings' ? (
              <div className="pf-set-pop" role="group" aria-label={t('settings')}>
                <Switch on={state.settings.practice} label={t('performPracticeMode')} onToggle={() => controller.changeSettings({ practice: !state.settings.practice })} />
                <Switch on={autoAdvance} label={t(autoAdvance ? 'autoAdv' : 'manualAdv')} disabled={follower || sectionActive} onToggle={controller.toggleAutoAdvance} />
                <Switch on={!!track?.loop} label={t('loopTrack')} disabled={locked} onToggle={() => track && viewProps.onToggleLoop(track.id)} />
                <label className="pf-set-row">
                  <span>{t('metroSound')}</span>
                  <select className="metro-sound-select" value={viewProps.metroSoundId} onChange={(e) => viewProps.onMetroSoundChange(Number(e.target.value))}>
                    {METRO_SOUNDS.map((key, id) => (
                      <option key={key} value={id}>
                        {t(key)}
                      </option>
                    ))}
                  </select>
                </label>
                <MetroVolumeControl className="pf-metro-volume" value={viewProps.metroVolume} onChange={viewProps.onMetroVolumeChange} />
                <Switch on={state.lampsShown} label={t('vizMetro')} onToggle={() => controller.setLampsShown(!state.lampsShown)} />
                {state.lampsShown ? (
                  <NumberSlider label={t('metroLampSize')} className="pf-lamp-size-setting" min={14} max={70} value={state.settings.lampSize} onChange={(lampSize) => controller.changeSettings({ lampSize })} />
                ) : null}
                <NumberSlider label={t('performLyricsSize')} className="pf-lyrics-size-setting" min={18} max={42} value={state.settings.lyricsSize} onChange={(lyricsSize) => controller.changeSettings({ lyricsSize })} />
                <Switch on={state.settings.trackNotes} label={t('showTrackNotes')} onToggle={() => controller.changeSettings({ trackNotes: !state.settings.trackNotes })} />
              </div>
            ) : null}
          </div>
        </div>
        <div className="pf-top-actions">
          <button type="button" className="btn" onClick={viewProps.onClose}>
            <Icon name="close" />
            <span>{t('exit')}</span>
          </button>
        </div>
      </header>

      {viewProps.quorrelEnabled ? <CompanionRows props={viewProps} t={t} /> : null}

      {viewProps.audioEngineError ? (
        <div className="pf-audio-notice">
          <ConnectionNotice message={viewProps.audioEngineError} reconnecting={viewProps.audioReconnecting} onReconnect={viewProps.onReconnectAudio} />
        </div>
      ) : null}

      <div className={`pf-system-status${viewProps.transportProblem ? ' has-context-notice' : ''}`}>
        {viewProps.transportProblem ? (
          <ContextNotice label="TESSARO" message={viewProps.transportProblem} dismissLabel={t('close')} onDismiss={viewProps.onDismissTransportProblem} />
        ) : (
          <>
            <span className={`pf-playback-status${state.playing && !inBreak ? ' live' : ''}`}>{t(statusWord)}</span>
            {companion}
          </>
        )}
      </div>

      <div className={centreClass} style={{ '--pf-lyrics-size': `${state.settings.lyricsSize}px` } as CSSProperties}>
        {inBreak ? (
          <div className="pf-intermission">
            <div className="pf-intermission-eyebrow">
              {t('nextTrack')} — {state.index + 1}/{tracks.length}
            </div>
            <div className="pf-intermission-label">{t('intermission')}</div>
            <div className="pf-intermission-count">{clockText(state.breakLeft)}</div>
            <div className="pf-intermission-next">{track?.title}</div>
            <div className="pf-intermission-small">{state.loading ? t('loadingTrackAudio') : t('startsIn')}</div>
          </div>
        ) : (
          <div className="pf-now">
            <div className="pf-tempo-line">{tempoLine}</div>
            <h1 className="pf-title">{track?.title}</h1>
            <div className="pf-block-row">
              <span className="pf-block">{block?.name}</span>
              <span className="pf-block-position">
                {times.index + 1}/{track?.blocks.length ?? 0}
              </span>
            </div>
            {state.lampsShown ? (
              <div className="viz-metro" style={{ '--viz-dot-size': `${state.settings.lampSize}px` } as CSSProperties}>
                {Array.from({ length: lamps.count }, (_, i) => (
                  <span key={i} className={`viz-dot${i === 0 ? ' down' : ''}${lamps.lit === i ? ' hit' : ''}`} />
                ))}
                {state.countingIn ? <span className="viz-count">{t('countIn')}</span> : null}
              </div>
            ) : null}
            <div className={`pf-preset${mode === 'pedalboard' ? ' manual' : ''}`}>
              {mode === 'midi-script' ? (
                <span className="chip" title={t('presetControlMidiScript')}>
                  {t('performanceMidiScriptSound')}
                </span>
              ) : (
                <>
                  <span className="chip">{preset?.name ?? t('noPreset')}</span>
                  {modificationLabels.length > 0 ? (
                    <span className="pf-mods">
                      {modificationLabels.map((m) => (
                        <span key={m.id} className={`mod ${m.on ? 'on' : 'off'}`}>
                          {m.label}
                        </span>
                      ))}
                    </span>
                  ) : null}
                </>
              )}
            </div>
            {showNotes && !lyrics ? <TrackNotes notes={notes} t={t} /> : null}
          </div>
        )}
        <ManualBoardView
          board={board}
          hidden={inBreak}
          command={viewProps.controllerCommand}
          context={{
            doc: data,
            track,
            index: state.index,
            entryIndex: controller.entryIndex,
            desktop: services.desktop ?? isDesktopShell,
            engineHeld: controller.engineHeld,
            loading: state.loading,
            inBreak,
            nativeActive: state.nativeActive,
            preparing: state.preparing,
            preload: viewProps.preloadPedalboardBanks,
            quorrelEnabled: viewProps.quorrelEnabled,
            muteInactive: viewProps.muteInactivePresetDestinations,
            status: viewProps.quorrelStatus,
            recoveryToken: viewProps.quorrelRecoveryToken,
            outputRevision: viewProps.audioOutputRevision,
          }}
        />
        {lyrics && !inBreak ? (
          <div className="pf-lyrics-panel">
            {showNotes ? <TrackNotes notes={notes} t={t} /> : null}
            <pre className="pf-lyrics">{lyrics}</pre>
          </div>
        ) : null}
      </div>

      <div className="pf-strip">
        {(track?.blocks ?? []).map((b, i) => (
          <button
            key={b.id}
            type="button"
            className={`pf-cell${i === times.index ? ' cur' : ''}${i < times.index ? ' done' : ''}`}
            title={b.name}
            disabled={inBreak}
            onClick={() => controller.seekTo(timeline.starts[i] ?? 0)}
          >
            {b.name}
          </button>
        ))}
      </div>

      <div className="pf-transport">
        <img className="pf-transport-screw left" src="/assets/pedalboard/rack-screw.png" alt="" />
        <img className="pf-transport-screw right" src="/assets/pedalboard/rack-screw.png" alt="" />
        <div className="pf-seek-row">
          {state.settings.practice && track ? (
            <PracticeTimeline
              key={track.id}
              practice={practice}
              position={state.position}
              duration={timeline.total}
              disabled={state.loading || state.countingIn || inBreak || follower}
              connected={viewProps.groupSession?.status === 'connected'}
              onSeek={controller.seekTo}
              onLoop={controller.setLoop}
              lang={lang}
            />
          ) : null}
          <div
            className={`pf-progress${state.scrub !== null ? ' scrubbing' : ''}${busy ? ' disabled' : ''}`}
            role="slider"
            tabIndex={0}
            aria-label={t('seekTrack')}
            aria-valuemin={0}
            aria-valuemax={timeline.total}
            aria-valuenow={shownPosition}
            aria-valuetext={`${clockText(shownPosition)} / ${clockText(timeline.total)}`}
            aria-disabled={busy || undefined}
            onPointerDown={onProgressDown}
            onPointerMove={onProgressMove}
            onPointerUp={onProgressUp}
            onPointerCancel={dropScrub}
            onLostPointerCapture={dropScrub}
            onKeyDown={onProgressKey}
          >
            <div className="pf-progress-fill" style={{ width: `${fill}%` }} />
            <div className="pf-progress-handle" style={{ left: `${fill}%` }} />
          </div>
        </div>
        {/* A track step is ignored for a follower and past either end of the set: its button says so. */}
        <div className="pf-controls">
          <button
            type="button"
            className="big-btn pf-track-prev"
            title={withShortcut(t('controllerTrackPrev'), shortcuts.previousTrack, lang)}
            aria-keyshortcuts={aria('previousTrack')}
            disabled={follower || state.index <= 0}
            onClick={() => controller.changeTrack(-1)}
          >
            <Icon name="chevron-left" />
            <span>{t('prevTrack')}</span>
          </button>
          <button
            type="button"
            className={`play-btn${state.playing && !inBreak ? ' playing' : ''}`}
            title={playTitle}
            aria-keyshortcuts={aria('playPause')}
            disabled={follower && !state.playing}
            onClick={controller.togglePlay}
          >
            <Icon name={state.playing && !inBreak ? 'pause' : 'play'} />
            <span>{playLabel}</span>
          </button>
          <div className="pf-transport-readout">
            <div className={`pf-timer${warn ? ' warn' : ''}`}>
              <span className="rem">{timerText}</span>
              <span className="rem-k">{captionText}</span>
            </div>
            <div className="pf-next">
              <span className="pf-next-k">{t('nextTrack')}</span>
              <span className="pf-next-name">{nextName}</span>
              {nextSuffix ? <span className="pf-next-break">{nextSuffix}</span> : null}
            </div>
          </div>
          <button
            type="button"
            className="big-btn go pf-track-next"
            title={withShortcut(t('controllerTrackNext'), shortcuts.nextTrack, lang)}
            aria-keyshortcuts={aria('nextTrack')}
            disabled={follower || state.index >= tracks.length - 1}
            onClick={() => controller.changeTrack(1)}
          >
            <span>{t('nextTrack')}</span>
            <Icon name="chevron-right" />
          </button>
        </div>
      </div>
    </section>
  );
}

function Switch({ on, label, disabled, onToggle }: { on: boolean; label: string; disabled?: boolean; onToggle: () => void }) {
  return (
    <button type="button" className={`auto-toggle${on ? ' on' : ''}`} role="switch" aria-checked={on} disabled={disabled} onClick={onToggle}>
      <span className="auto-toggle-knob" />
      <span>{label}</span>
    </button>
  );
}

function NumberSlider({ label, className, min, max, value, onChange }: { label: string; className: string; min: number; max: number; value: number; onChange: (v: number) => void }) {
  return (
    <label className={`pf-set-row ${className}`}>
      <span>{label}</span>
      <input type="range" min={min} max={max} step={1} value={value} aria-valuetext={`${value} px`} onChange={(e) => onChange(Number(e.target.value))} />
      <output>{value} px</output>
    </label>
  );
}

type T = (key: TextKey) => string;

function TrackNotes({ notes, t }: { notes: string; t: T }) {
  return (
    <div className="pf-track-notes">
      <span className="pf-track-notes-caption">{t('trackNotes')}</span>
      <span className="pf-track-notes-text">{notes}</span>
    </div>
  );
}

/** The companion host's chip: what it is doing, in a word, and the short text as tooltip. */
export function companionState(props: Pick<PerformViewProps, 'quorrelStatus' | 'quorrelLaunching'>): { className: string; word: TextKey; tip: TextKey | { prepared: number } } {
  const status = props.quorrelStatus;
  if (!status) {
    if (props.quorrelLaunching) return { className: 'waiting', word: 'qlinkStateStarting', tip: 'kestrinShortStarting' };
    return { className: 'off', word: 'qlinkStateOffline', tip: 'kestrinShortOffline' };
  }
  const className = status.ready ? 'ready' : 'waiting';
  if (status.pluginsReady === false) return { className, word: 'qlinkStateLoading', tip: 'kestrinShortWaiting' };
  if (status.audioReady === false) return { className, word: 'qlinkStateAudio', tip: 'kestrinShortAudio' };
  const prepared = (status.activeSlot === 'A' ? status.programB : status.programA) ?? 0;
  if (prepared > 0) return { className, word: 'qlinkStatePrepared', tip: { prepared } };
  return { className, word: 'qlinkStateReady', tip: 'kestrinShortReady' };
}

function companionChip(props: PerformViewProps, t: T) {
  const state = companionState(props);
  const tip = typeof state.tip === 'string' ? t(state.tip) : `QLINK — PC${state.tip.prepared} ${t('preparedShort')}`;
  return (
    <span className={`pf-host-status ${state.className}`} title={tip}>
      Quorrel <span className="pf-host-word">{t(state.word)}</span>
    </span>
  );
}

function CompanionRows({ props, t }: { props: PerformViewProps; t: T }) {
  const status = props.quorrelStatus;
  const rows = [];
  if (!status && props.onReconnectQlink) {
    rows.push(
      <button key="start" type="button" className="btn" disabled={props.quorrelLaunching} onClick={props.onReconnectQlink}>
        {props.quorrelLaunching ? t('kestrinStartingShort') : t('kestrinStart')}
      </button>,
    );
  }
  if (status?.parameterRecoveryRejected) {
    rows.push(
      <div key="recovery" role="alert">
        {t('performRecoveryRejected')}
      </div>,
    );
  }
  if (status?.settingsSaveError) {
    rows.push(
      <div key="save" role="alert">
        {t('performSettingsNotSaved')}
        {status.settingsSaveError}
      </div>,
    );
  }
  return rows.length > 0 ? <div className="pf-system-status pf-companion-rows">{rows}</div> : null;
}
