// The parts of the stage screen's transport, one concern each, as they
// reach one another.
import type { TrackEnd } from './trackEnd';
import type { EngineFollower } from './following';
import type { GroupPlay } from './groupPlay';
import type { Loader } from './loading';
import type { StageMetronome } from './metronome';
import type { NativeSetlist } from './nativeSetlist';
import type { Stage } from './stage';
import type { StageTransport } from './transport';

export interface StageParts {
  stage: Stage;
  metronome: StageMetronome;
  /** Loading a track, and taking over the song the engine already plays. */
  loader: Loader;
  /** Following the engine: the tick, the status poll, the native player's song. */
  follower: EngineFollower;
  /** The end of a track and the break before the next. */
  ending: TrackEnd;
  /** Play, pause, stop, seek, track and block steps, the count-in, the engine reset. */
  transport: StageTransport;
  /** The rest of the set handed to the engine's own player. */
  native: NativeSetlist;
  /** Group play: the master's announcements, the actions every device plays, the group start. */
  group: GroupPlay;
}
