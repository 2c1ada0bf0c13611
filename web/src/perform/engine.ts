// What the stage screen asks of the audio engine: the playback client's own
// calls, so a test can hand the screen a recording engine instead.
import type { AudioService } from '../services/audio';

export type PerformEngine = Pick<
  AudioService,
  | 'play'
  | 'pause'
  | 'seek'
  | 'setOffset'
  | 'status'
  | 'metroEnabled'
  | 'metroSet'
  | 'setVolumes'
  | 'setBackingVolume'
  | 'setPlaybackRate'
  | 'performancePlan'
  | 'setlist'
  | 'cancelSetlist'
  | 'scheduleStart'
  | 'cancelScheduledStart'
>;
