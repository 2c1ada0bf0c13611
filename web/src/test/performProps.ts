import { wantedKeyOf } from '../audio/loader';
import type { Track } from '../model/types';
import type { PerformViewProps } from '../perform/types';
import { DEFAULT_SHORTCUTS } from '../shortcuts/shortcuts';
import { documentFixture } from './fixtures';

/** The stage screen's props for a test: every callback inert, no audio problem, no companion host. */
export function performViewProps(tracks: Track[], extra: Partial<PerformViewProps> = {}): PerformViewProps {
  return {
    data: documentFixture(),
    setlistName: 'Club',
    tracks,
    trackLocks: new Set(),
    startTrackId: tracks[0]?.id ?? '',
    loadTrackAudio: async () => 4,
    audioKeyOf: (track) => wantedKeyOf(track, ''),
    prefetchTrackAudio: async () => {},
    prepareSetlistStemSets: async () => () => [],
    audioProblemTrackId: null,
    shortcuts: { ...DEFAULT_SHORTCUTS },
    keyboardBlocked: false,
    onToggleLoop: () => {},
    onPatchTrack: () => {},
    onPatchStemState: () => {},
    onClose: () => {},
    transportProblem: null,
    onDismissTransportProblem: () => {},
    quorrelRecoveryToken: 0,
    onControllerContextChange: () => {},
    controllerConnectionKey: '',
    audioOutputs: [],
    audioEngineError: null,
    audioReconnecting: false,
    audioOutputRevision: 1,
    onReconnectAudio: () => {},
    muteInactivePresetDestinations: false,
    preloadPedalboardBanks: false,
    quorrelEnabled: false,
    quorrelStatus: null,
    metroSoundId: 0,
    onMetroSoundChange: () => {},
    metroVolume: 1,
    onMetroVolumeChange: () => {},
    ...extra,
  };
}
