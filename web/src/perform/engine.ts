// What the stage screen asks of the audio engine: the playback client's own
// calls, so a test can hand the screen a recording engine instead.
import type { GroupQueuePlan } from '../group/queuePlan';
import type { Resource } from '../playback/groupPayloads';
import type { AudioService } from '../services/audio';
import type { SetlistSongInput } from '../services/records/audio';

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
  | 'queueClock'
> & {
  /** Binds the set just handed over to the group's native layer. */
  groupBind(args: { code: string; queue: GroupQueuePlan; songs: SetlistSongInput[]; generation: number; catalog: Resource[] }): Promise<unknown>;
};
