// Builds the group queue plan from the performer's setlist, and keeps a
// plan's id stable while its content does not change.
import { RU_ONLY } from '../i18n/russianTexts';
import { blockTimeline, type Track } from '../model';
import { isValidGroupQueuePlan, type GroupQueueEntry, type GroupQueuePlan } from './queuePlan';


const MAX_BREAK_SECONDS = 600;

type PlanSong = Pick<Track, 'id' | 'blocks' | 'audioDurSec' | 'playbackRate' | 'breakAfterSec' | 'loop'>;

export function buildGroupQueuePlan(songs: readonly PlanSong[], id: string, autoAdvance = false): GroupQueuePlan {
  const entries = songs.map((song, i): GroupQueueEntry => {
    const timeline = blockTimeline(song);
    const startSeconds = timeline.starts[0] ?? 0;
    const entry: GroupQueueEntry = {
      entryId: `${id}:${i}`,
      trackId: song.id,
      durationSeconds: timeline.total,
      startSeconds,
      rate: song.playbackRate ?? 1,
      breakAfterSec: Math.min(MAX_BREAK_SECONDS, Math.max(0, Math.round(song.breakAfterSec ?? 0))),
    };
    if (song.loop === true) entry.loopStartSeconds = startSeconds;
    return entry;
  });
  const plan: GroupQueuePlan = { version: 1, id, autoAdvance, entries };
  if (!isValidGroupQueuePlan(plan)) throw new Error(RU_ONLY.groupPlanBuild);
  return plan;
}

export class GroupQueueCompiler {
  queue: GroupQueuePlan | null = null;
  signature = '';

  constructor(private readonly createId: () => string) {}

  compile(songs: readonly PlanSong[], autoAdvance = false): GroupQueuePlan {
    const preview = buildGroupQueuePlan(songs, 'preview', autoAdvance);
    // Entry ids keep their preview form, so the signature ignores the final id.
    const signature = JSON.stringify([preview.autoAdvance, preview.entries]);
    if (this.queue && signature === this.signature) return this.queue;
    const id = this.createId();
    const plan: GroupQueuePlan = {
      ...preview,
      id,
      entries: preview.entries.map((entry, i) => ({ ...entry, entryId: `${id}:${i}` })),
    };
    if (!isValidGroupQueuePlan(plan)) throw new Error(RU_ONLY.groupPlanRekey);
    this.queue = plan;
    this.signature = signature;
    return plan;
  }
}
