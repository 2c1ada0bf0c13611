// The rest of the set handed to the engine's own player on a single device:
// armed whenever what it plays may have changed, stopped when the view
// takes the songs back. A newer arming or a stop overtakes an arming at its
// next wait.
import type { GroupQueuePlan } from '../group/queuePlan';
import { RU_ONLY } from '../i18n/russianTexts';
import type { Track } from '../model/types';
import { unsendableProgramText } from '../playback/midiMessages';
import { type SetlistSongContext, buildSetlistSongs, refusedSongProgram } from '../playback/payloads';
import type { AudioStemInput } from '../services/records/audio';
import type { StageParts } from './parts';
import { errorMessage, errorValueText } from './stage';
import { NATIVE_SETLIST_CURRENT } from './texts';

/**
 * The plan entry a local song plays: the group plan may order the songs its
 * own way and repeat them, so the n-th time a song stands in the set is the
 * n-th entry of that song in the plan; -1 when the plan has no such entry.
 */
export function planEntryOf(songs: readonly { id: string }[], plan: GroupQueuePlan, index: number): number {
  const id = songs[index]?.id;
  if (id === undefined) return -1;
  let wanted = 0;
  for (let i = 0; i <= index; i += 1) if (songs[i].id === id) wanted += 1;
  for (let e = 0; e < plan.entries.length; e += 1) {
    if (plan.entries[e].trackId === id) {
      wanted -= 1;
      if (wanted === 0) return e;
    }
  }
  return -1;
}

/** The output a stem plays on: its own when it still exists, else the first, else all. */
export function outputResolver(outputs: readonly { id: string }[]) {
  return (outputId: string | undefined) => {
    if (outputId === '*' || outputs.some((o) => o.id === outputId)) return outputId ?? outputs[0]?.id ?? '*';
    return outputs[0]?.id ?? '*';
  };
}

/** Whether any song presets through the companion host (a route to it, or a bank). */
export function usesCompanion(songs: readonly { presets: readonly { route: { kind: string }; bank?: unknown }[] }[]): boolean {
  return songs.some((song) => song.presets.some((p) => p.route.kind === 'quorrel' || p.bank));
}

export class NativeSetlist {
  /** The generation `audio_setlist` answered for the group's plan; none for a single device. */
  groupGeneration: number | null = null;

  constructor(private readonly parts: StageParts) {}

  private get stage() {
    return this.parts.stage;
  }

  /**
   * The entry the engine checks a manual send against: while the native
   * setlist plays the group's plan, the plan's entry of the current song;
   * else the song's place in the set.
   */
  get entryIndex(): number {
    const stage = this.stage;
    const plan = this.parts.group.plan;
    // The generation is known exactly while the engine's own player runs the group's plan.
    if (!plan || this.groupGeneration === null) return stage.state.index;
    return planEntryOf(stage.props.tracks, plan, stage.state.index);
  }

  /** What every song builder of this screen is given besides the tracks. */
  songContext(stemSets: (track: Track) => AudioStemInput[][]): SetlistSongContext {
    const stage = this.stage;
    const props = stage.props;
    return {
      stemSets,
      resolveOutput: outputResolver(props.audioOutputs),
      targets: stage.targets(),
      muteInactive: props.muteInactivePresetDestinations,
      options: { preloadPedalboardBanks: props.preloadPedalboardBanks && props.quorrelEnabled, currentPedalboard: stage.deps.currentPedalboard?.() },
    };
  }

  /** A single device hands the rest of the set over, or takes it back when it may not. */
  async arm() {
    const stage = this.stage;
    const parts = this.parts;
    // The group's plan owns the player while it is in force.
    if (stage.groupConnected && parts.group.transport?.queue) return;
    const s = stage.state;
    if (!stage.desktop || stage.refused || s.loading || !s.autoAdvance || stage.groupConnected || !stage.track || !stage.engineHeld) {
      if (s.nativeActive) this.stop();
      parts.loader.releaseWait();
      return;
    }
    // The set is built from the song the view stands on now: a load of
    // another song overtakes it as surely as a newer arming does, and the
    // arming is then made again, from that song, at the next change.
    const arming = stage.ops.begin('arm');
    const step = arming.and(stage.ops.join('load').current);
    const overtaken = () => {
      if (arming.current()) stage.rearm();
    };
    const index = s.index;
    stage.set({ nativeActive: true });
    try {
      await stage.automation.settled();
      if (!step.current()) return overtaken();
      const tracks = stage.props.tracks;
      const stemSets = (await stage.props.prepareSetlistStemSets(tracks.slice(index))) as (track: Track) => AudioStemInput[][];
      if (!step.current()) return overtaken();
      const songs = buildSetlistSongs(stage.props.data, tracks, index, this.songContext(stemSets));
      if (usesCompanion(songs) && !stage.props.quorrelStatus?.audioReady) throw new Error(RU_ONLY.companionNotReadyForSetlist);
      await stage.engine.setlist(songs);
      if (!step.current()) return overtaken();
      parts.loader.releaseWait();
      const refused = refusedSongProgram(stage.props.data, tracks.slice(index), stage.targets());
      if (refused !== null) stage.set({ status: { text: `MIDI: ${unsendableProgramText(refused)}` } });
    } catch (error) {
      if (!step.current()) return overtaken();
      if (errorMessage(error).includes(NATIVE_SETLIST_CURRENT)) {
        // The engine moved to its next song meanwhile: the view takes that song over.
        const reply = await stage.engine.status();
        if (!step.current()) return overtaken();
        const at = reply?.setlist_index;
        if (reply?.setlist_active && at !== null && at !== undefined && stage.props.tracks[at]?.id === reply.track_id) {
          parts.loader.releaseWait();
          stage.rearm();
          parts.loader.moveTo(at, reply);
          return;
        }
      }
      this.stop();
      stage.set({ autoAdvance: false, status: { text: errorValueText(error) } });
    }
  }

  /** The view takes the songs back: the engine's player and any group binding let go. */
  stop = () => {
    const stage = this.stage;
    // The engine lets go of the group's set: until it is bound again, a play must wait, not be refused.
    // So too while the group is lost and coming back: the session keeps its readiness through the drop.
    stage.session?.unprepare?.();
    stage.ops.begin('arm');
    this.groupGeneration = null;
    this.parts.loader.releaseWait();
    stage.rearm();
    stage.set({ nativeActive: false });
    if (stage.desktop) stage.engine.cancelSetlist().catch((error) => stage.showError(error));
  };
}
