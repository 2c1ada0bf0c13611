import { describe, expect, it, vi } from 'vitest';
import type { Block, MidiCue, Track } from '../model/types';
import type { EngineStatus } from '../services/records/audio';
import { cueStateAcrossLoop, cueStateAt, timelineCuesBetween } from '../cues/player';
import { type BlockPresets, type CueSending, EditorTransport, END_TOLERANCE, type TransportAudio } from './transport';

const block = (id: string, startSec: number, fields: Partial<Block> = {}): Block => ({ id, name: id, bars: 4, bpm: 120, sig: [4, 4], presetId: null, overrides: {}, startSec, ...fields });

function song(fields: Partial<Track> = {}): Track {
  return {
    id: 'A',
    title: 'A',
    hasBacking: true,
    audioStems: [{ id: 'x', name: 'x', fileName: 'x.wav', enabled: true, volume: 1 }],
    audioDurSec: 60,
    blocks: [block('b1', 0), block('b2', 20), block('b3', 40, { bpm: 120, sig: [6, 8] })],
    ...fields,
  };
}

interface SetupOptions {
  desktop?: boolean;
  returnToStart?: boolean;
  load?: () => Promise<number | null>;
  stemsOk?: boolean;
  presets?: BlockPresets;
  cues?: CueSending;
  cueTimeline?: (track: Track) => readonly MidiCue[];
  /** The plan the engine refuses, as the calls show it (`plan none`, `plan 20-40`). */
  refusedPlan?: string;
}

function setup(track: Track, options: SetupOptions = {}) {
  const calls: string[] = [];
  let position = 0;
  let error: string | null = null;
  let reads = 0;
  // A held call reaches the engine at once; its answer waits until released.
  const holding = new Set<string>();
  const answers = new Map<string, () => void>();
  const answered = async (name: string) => {
    if (holding.delete(name)) await new Promise<void>((r) => answers.set(name, r));
  };
  const record = (name: string, line: string) => {
    calls.push(line);
    return answered(name);
  };
  const audio: TransportAudio = {
    play: () => record('play', 'play'),
    pause: () => record('pause', 'pause'),
    seek: (s) => record('seek', `seek ${s}`),
    setOffset: (ms) => record('offset', `offset ${ms}`),
    status: async () => {
      reads += 1;
      const reply = { position, error } as EngineStatus;
      await answered('status');
      return reply;
    },
    metroEnabled: (on) => record('metro', `metro ${on}`),
    metroSet: (bpm, beats, phase) => record('metroSet', `metroSet ${bpm} ${beats} ${phase}`),
    loopOnlyPlan: async (loop) => {
      const line = loop ? `plan ${loop.start}-${loop.end}` : 'plan none';
      await record('plan', line);
      if (line === options.refusedPlan) throw new Error('the engine refused the plan');
    },
  };
  let tick: (() => void) | null = null;
  let healthy = true;
  let current: Track | null = track;
  let blockId: string | null = track.blocks[0]?.id ?? null;
  const transport = new EditorTransport({
    desktop: options.desktop ?? true,
    audio,
    track: () => current,
    engineHealthy: () => healthy,
    returnToStart: () => options.returnToStart ?? false,
    loadTrackAudio: options.load ?? (async () => 60),
    applyBlockStems: async (_t, b) => {
      await record('stems', `stems ${b?.id}`);
      return options.stemsOk ?? true;
    },
    mixFailed: () => calls.push('mix failed'),
    presetProblem: (e) => calls.push(`problem ${String(e)}`),
    currentBlockId: () => blockId,
    selectBlock: (id) => {
      blockId = id;
    },
    presets: options.presets,
    presetsWanted: (t) => t.presetControlMode !== 'midi-script',
    cues: options.cues,
    cueTimeline: options.cueTimeline,
    setInterval: (run) => {
      tick = run;
      return 1;
    },
    clearInterval: () => {
      tick = null;
    },
  });
  return {
    transport,
    calls,
    at: (seconds: number) => {
      position = seconds;
    },
    fail: (text: string) => {
      error = text;
    },
    /** The engine's connection goes busy or bad (or comes back). */
    healthy: (on: boolean) => {
      healthy = on;
    },
    /** One poll tick in virtual time; false when the poll is not running. */
    async poll() {
      if (!tick) return false;
      tick();
      await vi.waitFor(() => undefined);
      await new Promise((r) => setTimeout(r, 0));
      return true;
    },
    block: () => blockId,
    /** Status reads the engine was asked for so far. */
    reads: () => reads,
    setTrack: (t: Track | null) => {
      current = t;
    },
    /** The next call of `name` keeps its answer until `answer(name)`. */
    hold: (name: string) => void holding.add(name),
    answer: async (name: string) => {
      answers.get(name)?.();
      answers.delete(name);
      await new Promise((r) => setTimeout(r, 0));
    },
  };
}

describe('editor transport', () => {
  it('starts at the position: offset, stems, plan, seek, metronome, play', async () => {
    const s = setup(song({ offsetMs: 15 }));
    await s.transport.startEditor(25);
    expect(s.calls).toEqual(['offset 15', 'stems b2', 'plan none', 'seek 25', 'metroSet 120 4 20', 'metro true', 'play']);
    expect(s.transport.state).toMatchObject({ playing: true, starting: false, position: 25, returnPoint: 25 });
    expect(s.block()).toBe('b2');
  });

  it.each([
    { what: 'at 0', first: 0 },
    { what: 'after 0', first: 2 },
  ])('play at the very end starts from the first block, which starts $what', async ({ first }) => {
    const s = setup(song({ blocks: [block('b1', first), block('b2', 20), block('b3', 40)] }));
    await s.transport.startEditor(59.99);
    expect(s.calls.filter((c) => c.startsWith('seek'))).toEqual([`seek ${first}`]);
  });

  it('a pause during the load wins: nothing plays', async () => {
    let finish: (v: number) => void = () => {};
    const s = setup(song(), { load: () => new Promise((r) => (finish = r)) });
    const start = s.transport.startEditor(5);
    await s.transport.pauseEditor();
    finish(60);
    await start;
    expect(s.calls).not.toContain('play');
    expect(s.transport.state.playing).toBe(false);
  });

  it('stem states that cannot be applied stop the start as a mix problem', async () => {
    const s = setup(song(), { stemsOk: false });
    await s.transport.startEditor(5);
    expect(s.calls).toEqual(['offset 0', 'stems b1', 'mix failed']);
    expect(s.transport.state).toMatchObject({ playing: false, starting: false });
  });

  it('with returnToStart a song played from the middle returns to where it started', async () => {
    const s = setup(song(), { returnToStart: true });
    await s.transport.startEditor(30);
    s.calls.length = 0;
    s.at(59.99);
    expect(await s.poll()).toBe(true);
    expect(s.calls).toEqual(['stems b3', 'metroSet 240 6 40', 'metro true', 'pause', 'metro false', 'seek 30']);
    expect(s.transport.state).toMatchObject({ playing: false, position: 30 });
    expect(await s.poll()).toBe(false);
  });

  it('without returnToStart it stays at the end; with loop it jumps to the first block and plays on', async () => {
    const stay = setup(song());
    await stay.transport.startEditor(50);
    stay.at(59.99);
    await stay.poll();
    expect(stay.transport.state).toMatchObject({ playing: false, position: 59.99 });

    const loop = setup(song({ loop: true }));
    await loop.transport.startEditor(50);
    loop.calls.length = 0;
    loop.at(59.99);
    await loop.poll();
    expect(loop.calls).toEqual(['stems b1', 'seek 0', 'metroSet 120 4 0', 'metro true']);
    expect(loop.transport.state).toMatchObject({ playing: true, position: 0 });
  });

  it('repeats the block under the playhead; a seek outside drops it, toggling off keeps playing', async () => {
    const s = setup(song());
    s.transport.clearBlockRepeat();
    await s.transport.seekEditor(25);
    await s.transport.toggleBlockRepeat();
    expect(s.transport.state.repeat).toEqual({ start: 20, end: 40 });
    expect(s.calls).toContain('plan 20-40');
    expect(s.transport.state.playing).toBe(true);
    // Inside the block the repeat stays.
    await s.transport.seekEditor(30);
    expect(s.transport.state.repeat).not.toBeNull();
    // At the end of the region the poll does not stop playback.
    s.at(39.995);
    await s.poll();
    expect(s.transport.state.playing).toBe(true);
    s.calls.length = 0;
    await s.transport.seekEditor(45);
    expect(s.transport.state.repeat).toBeNull();
    expect(s.calls[0]).toBe('plan none');
    await s.transport.toggleBlockRepeat();
    await s.transport.toggleBlockRepeat();
    expect(s.transport.state).toMatchObject({ repeat: null, playing: true });
  });

  /** Playing the repeat of the block under `at`; the calls made so far forgotten. */
  async function repeating(at: number, fields: Partial<Track> = {}, options: SetupOptions = {}) {
    const s = setup(song(fields), options);
    await s.transport.seekEditor(at);
    await s.transport.toggleBlockRepeat();
    s.calls.length = 0;
    return s;
  }

  it.each([
    { what: 'the last block of a song that stops at its end', fields: {}, at: 59.99 },
    { what: 'the last block of a looping song', fields: { loop: true }, at: 59.99 },
    { what: 'a block read at its very end, before the engine went round', fields: {}, at: 40 },
  ])('a repeat of $what plays on in the block, as it was', async ({ fields, at }) => {
    const region = at === 40 ? { start: 20, end: 40 } : { start: 40, end: 60 };
    const s = await repeating(region.start + 5, fields);
    expect(s.transport.state.repeat).toEqual(region);
    s.at(at);
    await s.poll();
    expect(s.transport.state).toMatchObject({ playing: true, position: at, repeat: region });
    // Neither a stop, nor a wrap, nor the next block's stems and click.
    expect(s.calls).toEqual([]);
  });

  it('a repeat prepares no preset of the block after it as its end nears', async () => {
    const prepared: number[] = [];
    const presets: BlockPresets = { prepare: (_t, i) => prepared.push(i), activate: () => {}, resend: () => {}, reset: () => {} };
    const s = await repeating(25, { blocks: [block('b1', 0), block('b2', 20), block('b3', 40, { presetLeadSec: 3 })] }, { presets });
    s.at(38);
    await s.poll();
    expect(prepared).toEqual([1]);
  });

  it.each([
    { what: 'before the block', paused: 5, from: 20 },
    { what: 'at its end', paused: 40, from: 20 },
    { what: 'after it', paused: 45, from: 20 },
    { what: 'inside it', paused: 30, from: 30 },
  ])('a repeat paused $what starts again from $from', async ({ paused, from }) => {
    const s = await repeating(25);
    s.at(paused);
    await s.transport.pauseEditor();
    expect(s.transport.state.repeat).toEqual({ start: 20, end: 40 });
    s.calls.length = 0;
    await s.transport.startEditor(s.transport.state.position);
    expect(s.calls.filter((c) => c.startsWith('seek'))).toEqual([`seek ${from}`]);
    expect(s.transport.state).toMatchObject({ playing: true, position: from });
  });

  it('a status with an error resets playback', async () => {
    const s = setup(song());
    await s.transport.startEditor(0);
    s.fail('device lost');
    await s.poll();
    expect(s.transport.state.playing).toBe(false);
    expect(await s.poll()).toBe(false);
  });

  it('pausing brings the block under the playhead into the inspector; stop goes back to 0', async () => {
    const s = setup(song());
    await s.transport.startEditor(0);
    s.at(45);
    s.calls.length = 0;
    await s.transport.pauseEditor();
    // The click stops with the song.
    expect(s.calls).toEqual(['pause', 'metro false']);
    expect(s.block()).toBe('b3');
    expect(s.transport.state.position).toBe(45);
    await s.transport.stopEditor();
    expect(s.transport.state.position).toBe(0);
    expect(s.block()).toBe('b1');
  });
});

describe('a step overtaken while it waits', () => {
  type Setup = ReturnType<typeof setup>;
  const flush = () => new Promise((r) => setTimeout(r, 0));
  // What the engine was last told to play from, and what the console shows.
  const lastSeek = (s: Setup) => s.calls.filter((c) => c.startsWith('seek')).at(-1);

  it.each<{ what: string; track: Partial<Track>; returnToStart?: boolean; start: number; end: number; held: string; overtake: (s: Setup) => Promise<unknown> | void; seek: string | undefined; shown: number; playing: boolean }>([
    {
      what: 'a play pressed while the end-of-song pause is outstanding starts, from the first block',
      track: {},
      returnToStart: true,
      start: 30,
      end: 59.99,
      held: 'pause',
      overtake: (s) => s.transport.togglePlayback(),
      seek: 'seek 0',
      shown: 0,
      playing: true,
    },
    {
      what: 'a seek made while the end-of-song pause is outstanding is not undone by the return to the start point',
      track: {},
      returnToStart: true,
      start: 30,
      end: 59.99,
      held: 'pause',
      overtake: (s) => s.transport.seekEditor(12),
      seek: 'seek 12',
      shown: 12,
      playing: false,
    },
    {
      what: 'a seek made while the loop wrap\'s stem change is outstanding is not undone by the wrap',
      track: { loop: true },
      start: 50,
      end: 59.99,
      held: 'stems',
      overtake: (s) => s.transport.seekEditor(30),
      seek: 'seek 30',
      shown: 30,
      playing: true,
    },
    {
      what: 'a status read answered after a seek is dropped',
      track: {},
      start: 10,
      end: 45,
      held: 'status',
      overtake: (s) => s.transport.seekEditor(30),
      seek: 'seek 30',
      shown: 30,
      playing: true,
    },
  ])('$what', async ({ track, returnToStart, start, end, held, overtake, seek, shown, playing }) => {
    const s = setup(song(track), { returnToStart });
    await s.transport.startEditor(start);
    s.at(end);
    s.hold(held);
    await s.poll();
    const overtaking = overtake(s);
    await s.answer(held);
    await overtaking;
    await flush();
    expect(lastSeek(s)).toBe(seek);
    expect(s.transport.state).toMatchObject({ position: shown, playing, starting: false });
  });

  // A start from 25 s (block b2) tells the engine, one wait after another:
  const startSteps = ['offset 0', 'stems b2', 'plan none', 'seek 25', 'metroSet 120 4 20', 'metro true', 'play'];
  it.each(
    (['offset', 'stems', 'plan', 'seek', 'metro', 'play'] as const).flatMap((held) => [
      { held, by: 'a pause' as const },
      { held, by: 'the engine going bad' as const },
    ]),
  )('a start overtaken by $by while it waits for $held: nothing of it follows, nothing plays', async ({ held, by }) => {
    const s = setup(song());
    const line = startSteps.find((c) => c.startsWith(held === 'metro' ? 'metro true' : held === 'plan' ? 'plan' : held))!;
    s.hold(held);
    const start = s.transport.startEditor(25);
    await vi.waitFor(() => expect(s.calls).toContain(line));
    const overtaking = by === 'a pause' ? s.transport.pauseEditor() : s.healthy(false);
    await s.answer(held);
    await Promise.all([start, overtaking]);
    await flush();
    const later = startSteps.slice(startSteps.indexOf(line) + 1);
    expect(s.calls.filter((c) => later.includes(c))).toEqual([]);
    expect(s.transport.state).toMatchObject({ playing: false, starting: false });
    expect(await s.poll()).toBe(false);
  });

  // From 25 s while playing (b2, a repeat of 20–40 s for the plan row), a seek to 5 s waits; a seek to 45 s overtakes it.
  it.each([
    { held: 'plan', older: ['stems b1', 'seek 5', 'metroSet 120 4 0'] },
    { held: 'stems', older: ['seek 5', 'metroSet 120 4 0'] },
    { held: 'seek', older: ['metroSet 120 4 0'] },
  ])('a seek overtaken by another while it waits for $held: only the newer is heard', async ({ held, older }) => {
    const s = setup(song());
    if (held === 'plan') {
      await s.transport.seekEditor(25);
      await s.transport.toggleBlockRepeat();
    } else await s.transport.startEditor(25);
    s.calls.length = 0;
    s.hold(held);
    const first = s.transport.seekEditor(5);
    await flush();
    await s.transport.seekEditor(45);
    await s.answer(held);
    await first;
    expect(s.calls.filter((c) => older.includes(c))).toEqual([]);
    expect(lastSeek(s)).toBe('seek 45');
    expect(s.calls).toContain('metroSet 240 6 40');
    expect(s.transport.state.position).toBe(45);
  });

  it.each([
    { what: 'a block change', start: 10, end: 21, held: 'stems', gone: ['metroSet 90 4 20'] },
    { what: 'the end of the song reached in a new block', start: 10, end: 59.99, held: 'stems', gone: ['metroSet 90 4 20', 'pause', 'metro false'] },
    { what: 'the end\'s pause', start: 45, end: 59.99, held: 'pause', gone: ['metro false', 'seek 45'] },
    { what: 'the end\'s click switched off', start: 45, end: 59.99, held: 'metro', gone: ['seek 45'] },
  ])('a seek made while the poll waits at $what: what the poll had left to do is not done', async ({ start, end, held, gone }) => {
    const s = setup(song({ blocks: [block('b1', 0), block('b2', 20, { bpm: 90 }), block('b3', 40, { bpm: 90 })] }), { returnToStart: true });
    await s.transport.startEditor(start);
    s.calls.length = 0;
    s.at(end);
    s.hold(held);
    await s.poll();
    await s.transport.seekEditor(5);
    await s.answer(held);
    await flush();
    expect(s.calls.filter((c) => gone.includes(c))).toEqual([]);
    expect(lastSeek(s)).toBe('seek 5');
  });

  it.each([
    { what: 'with the metronome off, the wrap sends no click', metronome: false, held: null, gone: ['metroSet 120 4 0', 'metro true'] },
    { what: 'a seek made while the wrap\'s seek waits keeps the click of its own block', metronome: true, held: 'seek', gone: ['metroSet 120 4 0'] },
  ])('a looping song at its end: $what', async ({ metronome, held, gone }) => {
    const s = setup(song({ loop: true, blocks: [block('b1', 0), block('b2', 20, { bpm: 90 }), block('b3', 40, { bpm: 90 })] }));
    if (!metronome) await s.transport.toggleMetronome();
    await s.transport.startEditor(50);
    s.calls.length = 0;
    s.at(59.99);
    if (held) s.hold(held);
    await s.poll();
    if (held) {
      await s.transport.seekEditor(30);
      await s.answer(held);
      await flush();
    }
    expect(s.calls).toContain('seek 0');
    expect(s.calls.filter((c) => gone.includes(c))).toEqual([]);
  });

  it.each([
    {
      what: 'wrapped the looping song leaves the playhead where the wrap put it',
      make: () => setup(song({ loop: true })),
      lastCall: undefined,
      after: { position: 0, playing: true },
    },
    {
      what: 'went back to its return point leaves the playhead there',
      make: () => setup(song(), { returnToStart: true }),
      lastCall: 'seek 50',
      after: { position: 50, playing: false },
    },
  ])('a pause whose status answer comes after a later start $what', async ({ make, lastCall, after }) => {
    const s = make();
    await s.transport.startEditor(30);
    // The engine stands at 45 s when the pause asks it where it is; its answer is slow.
    s.at(45);
    s.hold('status');
    const pausing = s.transport.pauseEditor();
    await vi.waitFor(() => expect(s.reads()).toBe(1));
    await s.transport.startEditor(50);
    s.at(59.99);
    await s.poll();
    if (lastCall) expect(s.calls.at(-1)).toBe(lastCall);
    await s.answer('status');
    await pausing;
    expect(s.transport.state).toMatchObject(after);
  });

  it('a stop overtaken by a start does not go back to 0', async () => {
    const s = setup(song());
    await s.transport.startEditor(10);
    s.at(20);
    s.hold('pause');
    const stop = s.transport.stopEditor();
    await flush();
    const restart = s.transport.startEditor(25);
    await s.answer('pause');
    await Promise.all([stop, restart]);
    expect(lastSeek(s)).toBe('seek 25');
    expect(s.transport.state).toMatchObject({ position: 25, playing: true });
  });

  // From a block of 120 bpm in 4/4 at 0 s into the next at 20 s: the click's grid is sent again when it changes.
  it.each<[string, Partial<Block>, boolean, string[]]>([
    ['another tempo', { bpm: 90 }, true, ['stems b2', 'metroSet 90 4 20', 'metro true']],
    ['another number of beats', { sig: [3, 4] }, true, ['stems b2', 'metroSet 120 3 20', 'metro true']],
    ['another note value, the same click', { bpm: 60, sig: [4, 8] }, true, ['stems b2', 'metroSet 120 4 20', 'metro true']],
    ['the same grid', {}, true, ['stems b2']],
    ['another tempo with the metronome off', { bpm: 90 }, false, ['stems b2']],
  ])('a block of %s: the click follows as its grid says', async (_name, second, metronome, calls) => {
    const s = setup(song({ blocks: [block('b1', 0), block('b2', 20, second), block('b3', 40)] }));
    if (!metronome) await s.transport.toggleMetronome();
    await s.transport.startEditor(10);
    s.calls.length = 0;
    s.at(21);
    await s.poll();
    expect(s.calls).toEqual(calls);
  });

});

const cue = (id: string, trigger: MidiCue['trigger'], atSec?: number): MidiCue => ({
  id,
  name: id,
  destinationId: 'd1',
  trigger,
  ...(atSec === undefined ? {} : { atSec }),
  messages: [{ kind: 'cc', controller: 1, value: 1 }],
});

/** A cue service that names what it was asked for and records what was sent, in order. */
function cueRecorder() {
  const asked: string[] = [];
  const sent: string[][] = [];
  const label = (list: MidiCue[]) => list;
  const service: CueSending = {
    stateAt: (cues, t) => {
      asked.push(`state ${t}`);
      return label(cues.filter((c) => c.trigger === 'load' || (c.atSec ?? 0) <= t + 0.001));
    },
    between: (cues, a, b) => {
      asked.push(`between ${a} ${b}`);
      return cues.filter((c) => c.trigger === 'timeline' && (c.atSec ?? 0) > a + 0.001 && (c.atSec ?? 0) <= b + 0.001);
    },
    acrossLoop: (cues, start, t) => {
      asked.push(`across ${start} ${t}`);
      return cues.filter((c) => c.trigger === 'timeline' && (c.atSec ?? 0) >= start && (c.atSec ?? 0) <= t + 0.001);
    },
    send: async (list) => {
      sent.push(list.map((c) => c.id));
    },
  };
  return { service, asked, sent };
}

describe('cues and presets while auditioning', () => {
  const cues = [cue('load', 'load'), cue('at5', 'timeline', 5), cue('at25', 'timeline', 25), cue('at30', 'timeline', 30)];
  const scripted = (fields: Partial<Track> = {}) => song({ presetControlMode: 'midi-script', midiCues: cues, ...fields });
  const flush = () => new Promise((r) => setTimeout(r, 0));

  it('a start sends the state at its point, the poll the cues it passed, a seek the state at the new point', async () => {
    const rec = cueRecorder();
    const s = setup(scripted(), { cues: rec.service, cueTimeline: (t) => t.midiCues ?? [] });
    await s.transport.startEditor(10);
    expect(rec.asked).toEqual(['state 10']);
    s.at(26);
    await s.poll();
    expect(rec.asked.at(-1)).toBe('between 10 26');
    expect(s.transport.cuePosition).toBe(26);
    await s.transport.seekEditor(4);
    expect(rec.asked.at(-1)).toBe('state 4');
    s.at(31);
    await s.poll();
    await flush();
    expect(rec.sent).toEqual([['load', 'at5'], ['at25'], ['load'], ['at5', 'at25', 'at30']]);
  });

  it('the engine going back with no repeat takes up the block there, and sends the cues it passes again', async () => {
    const rec = cueRecorder();
    const s = setup(scripted(), { cues: rec.service, cueTimeline: (t) => t.midiCues ?? [] });
    await s.transport.startEditor(30);
    await flush();
    rec.sent.length = 0;
    s.calls.length = 0;
    s.at(10);
    await s.poll();
    expect(s.calls).toEqual(['stems b1']);
    expect(s.transport.cuePosition).toBe(10);
    s.at(26);
    await s.poll();
    await flush();
    expect(rec.sent).toEqual([['at25']]);
  });

  it('a repeat that wraps sends what was left before its end, then the state across its start', async () => {
    const rec = cueRecorder();
    const s = setup(scripted(), { cues: rec.service, cueTimeline: (t) => t.midiCues ?? [] });
    await s.transport.seekEditor(25);
    await s.transport.toggleBlockRepeat();
    // Started at the region's start: the state across the loop.
    expect(rec.asked.at(-1)).toBe('across 20 20');
    s.at(35);
    rec.asked.length = 0;
    await s.poll();
    // Played on inside the repeat: what it passed; read again at the same place, nothing more.
    await s.poll();
    expect(rec.asked).toEqual(['between 20 35', 'between 35 35']);
    s.at(22);
    rec.asked.length = 0;
    await s.poll();
    expect(rec.asked).toEqual(['between 35 39.998', 'across 20 22']);
  });

  it('another track drops cues not yet sent and sends the new track\'s load cues from just before its start', async () => {
    const rec = cueRecorder();
    let release: () => void = () => {};
    const slow: CueSending = { ...rec.service, send: (list) => new Promise<void>((r) => (release = () => { rec.sent.push(list.map((c) => c.id)); r(); })) };
    const s = setup(scripted(), { cues: slow, cueTimeline: (t) => t.midiCues ?? [] });
    await s.transport.startEditor(10);
    // The first list is on its way; the next one waits behind it.
    await s.transport.seekEditor(26);
    s.transport.trackOpened(scripted({ id: 'B' }));
    expect(s.transport.cuePosition).toBeCloseTo(-0.002, 9);
    release();
    await flush();
    release();
    await flush();
    expect(rec.sent).toEqual([['load', 'at5'], ['load']]);
  });

  it.each([
    { what: 'a track without cues', track: song({ presetControlMode: 'midi-script' }) },
    { what: 'cues outside MIDI-script mode', track: song({ midiCues: cues }) },
  ])('$what sends nothing', async ({ track }) => {
    const rec = cueRecorder();
    const s = setup(track, { cues: rec.service, cueTimeline: (t) => (t.presetControlMode === 'midi-script' ? (t.midiCues ?? []) : []) });
    await s.transport.startEditor(0);
    s.at(30);
    await s.poll();
    await s.transport.seekEditor(4);
    s.transport.trackOpened(track);
    await flush();
    expect(rec.asked).toEqual([]);
    expect(rec.sent).toEqual([]);
  });

  function presetRecorder() {
    const calls: string[] = [];
    const presets: BlockPresets = {
      prepare: (_t, i) => calls.push(`prepare ${i}`),
      activate: (_t, i) => calls.push(`activate ${i}`),
      resend: (_t, i) => calls.push(`resend ${i}`),
      reset: () => calls.push('reset'),
    };
    return { presets, calls };
  }

  it.each([
    {
      // Block 2 wants its preset 2 s of audio early; at rate 0.5 that is 1 s of song.
      what: 'prepares the lookahead block once and activates a block as it is reached',
      track: song({ playbackRate: 0.5, blocks: [block('b1', 0), block('b2', 20, { presetLeadSec: 2 }), block('b3', 40)] }),
      start: 10,
      positions: [18.9, 19.05, 19.5, 20.01],
      // The block under the start was already selected: its preset goes out again.
      expected: ['resend 0', 'at 18.9', 'prepare 0', 'at 19.05', 'prepare 1', 'at 19.5', 'at 20.01', 'activate 1'],
    },
    {
      what: 'a song whose stored rate is not above 0 looks ahead as at the normal speed',
      track: song({ playbackRate: 0, blocks: [block('b1', 0), block('b2', 20, { presetLeadSec: 2 }), block('b3', 40)] }),
      start: 10,
      positions: [17.9, 18.05],
      expected: ['resend 0', 'at 17.9', 'prepare 0', 'at 18.05', 'prepare 1'],
    },
    {
      // Block 0 wants its preset 3 s early: on the last block it is prepared before the end, activated at the wrap.
      what: 'a looping track prepares block 0 before the wrap',
      track: song({ loop: true, blocks: [block('b1', 0, { presetLeadSec: 3 }), block('b2', 20), block('b3', 40)] }),
      start: 30,
      positions: [56, 57.5, 59.99, 0.05],
      expected: ['at 56', 'prepare 2', 'activate 2', 'at 57.5', 'prepare 0', 'at 59.99', 'activate 0', 'at 0.05'],
    },
    {
      what: 'a track that does not loop keeps its last block to the end',
      track: song({ blocks: [block('b1', 0, { presetLeadSec: 3 }), block('b2', 20), block('b3', 40)] }),
      start: 30,
      positions: [56, 57.5, 59.99],
      expected: ['at 56', 'prepare 2', 'activate 2', 'at 57.5', 'at 59.99'],
    },
  ])('$what', async ({ track, start, positions, expected }) => {
    const rec = presetRecorder();
    const s = setup(track, { presets: rec.presets });
    await s.transport.startEditor(start);
    for (const position of positions) {
      rec.calls.push(`at ${position}`);
      s.at(position);
      await s.poll();
    }
    expect(rec.calls).toEqual(expected);
  });

  it('after a seek the block under the playhead is activated, then the block ahead prepared again', async () => {
    const rec = presetRecorder();
    // Block 2 wants its preset 2 s of audio early; at rate 0.5 that is 1 s of song.
    const s = setup(song({ playbackRate: 0.5, blocks: [block('b1', 0), block('b2', 20, { presetLeadSec: 2 }), block('b3', 40)] }), { presets: rec.presets });
    await s.transport.startEditor(10);
    s.at(19.05);
    await s.poll();
    rec.calls.length = 0;
    await s.transport.seekEditor(19.5);
    s.at(19.5);
    await s.poll();
    expect(rec.calls).toEqual(['activate 0', 'prepare 1']);
  });

  it.each([
    { what: 'a song of three blocks by block activates block 0', track: song({ loop: true }), activated: ['activate 0'] },
    { what: 'a song in MIDI-script mode activates no preset', track: song({ loop: true, presetControlMode: 'midi-script' }), activated: [] },
    { what: 'a song of one block leaves its preset as it is', track: song({ loop: true, blocks: [block('b1', 0)] }), activated: [] },
  ])('at the wrap of a looping song, $what', async ({ track, activated }) => {
    const rec = presetRecorder();
    const s = setup(track, { presets: rec.presets });
    await s.transport.startEditor(50);
    rec.calls.length = 0;
    s.at(59.99);
    await s.poll();
    expect(s.calls).toContain('seek 0');
    expect(rec.calls.filter((c) => c.startsWith('activate'))).toEqual(activated);
  });

  it.each([
    { what: 'at 0', first: 0 },
    { what: 'after 0', first: 2 },
  ])('a looping song whose first block starts $what goes back there, and a pulse cue at that start goes out again on the next pass', async ({ first }) => {
    const sent: string[][] = [];
    const service: CueSending = { stateAt: cueStateAt, between: timelineCuesBetween, acrossLoop: cueStateAcrossLoop, send: async (list) => void sent.push(list.map((c) => c.id)) };
    const top: MidiCue = { ...cue('top', 'timeline', first), behavior: 'pulse' };
    const s = setup(scripted({ loop: true, midiCues: [top], blocks: [block('b1', first), block('b2', 20), block('b3', 40)] }), { cues: service, cueTimeline: (t) => t.midiCues ?? [] });
    await s.transport.startEditor(50);
    s.at(59.99);
    await s.poll();
    expect(s.calls.filter((c) => c.startsWith('seek')).at(-1)).toBe(`seek ${first}`);
    expect(s.transport.state.position).toBe(first);
    await flush();
    sent.length = 0;
    s.at(first + 0.5);
    await s.poll();
    await flush();
    expect(sent).toEqual([['top']]);
  });

  it.each([
    { what: 'at its start sends the state across the loop', at: 20, asked: 'across 20 20' },
    { what: 'inside it sends the state at that point, as any start does', at: 30, asked: 'state 30' },
  ])('a start in a repeat $what', async ({ at, asked }) => {
    const rec = cueRecorder();
    const s = setup(scripted(), { cues: rec.service, cueTimeline: (t) => t.midiCues ?? [] });
    await s.transport.seekEditor(25);
    await s.transport.toggleBlockRepeat();
    await s.transport.pauseEditor();
    await s.transport.seekEditor(at);
    expect(s.transport.state.repeat).toEqual({ start: 20, end: 40 });
    rec.asked.length = 0;
    await s.transport.startEditor(at);
    expect(rec.asked).toEqual([asked]);
  });

  it('the block already selected sends its preset again at a start; MIDI-script mode and a reset send none', async () => {
    const rec = presetRecorder();
    const s = setup(song(), { presets: rec.presets });
    await s.transport.startEditor(1);
    expect(rec.calls).toEqual(['resend 0']);
    s.transport.resetEditorPlayback();
    expect(rec.calls).toEqual(['resend 0', 'reset']);

    const script = presetRecorder();
    const m = setup(song({ presetControlMode: 'midi-script' }), { presets: script.presets });
    await m.transport.startEditor(1);
    m.at(25);
    await m.poll();
    expect(script.calls).toEqual([]);
  });
});

describe('what each step of the editor transport checks', () => {
  const flush = () => new Promise((r) => setTimeout(r, 0));

  // Without an engine (a plain web page), without a track or with the engine unusable a start does nothing.
  it.each([
    { what: 'a plain web page', options: { desktop: false }, track: true, healthy: true },
    { what: 'no track', options: {}, track: false, healthy: true },
    { what: 'an unusable engine', options: {}, track: true, healthy: false },
  ])('with $what a start tells the engine nothing', async ({ options, track, healthy }) => {
    const s = setup(song(), options);
    if (!track) s.setTrack(null);
    s.healthy(healthy);
    await s.transport.startEditor(25);
    expect(s.calls).toEqual([]);
    expect(s.transport.state).toMatchObject({ playing: false, starting: false });
  });

  it.each([
    { what: 'a plain web page', desktop: false, track: true },
    { what: 'no track', desktop: true, track: false },
  ])('with $what a seek only moves the playhead', async ({ desktop, track }) => {
    // The cue timeline of a song that is not there is never asked for.
    const s = setup(song(), { desktop, cueTimeline: (t) => t.blocks.flatMap(() => []) });
    if (!track) s.setTrack(null);
    await s.transport.seekEditor(30);
    expect(s.calls).toEqual([]);
    expect(s.transport.state.position).toBe(30);
  });

  it('a song without blocks starts: no block is chosen and nothing goes wrong', async () => {
    const s = setup(song({ blocks: [] }));
    await s.transport.startEditor(5);
    expect(s.calls).toEqual(['offset 0', 'stems undefined', 'plan none', 'seek 5', 'play']);
    expect([s.block(), s.transport.state.playing]).toEqual([null, true]);
  });

  it('a plain web page\'s pause tells no engine', async () => {
    const s = setup(song(), { desktop: false });
    await s.transport.pauseEditor();
    expect(s.calls).toEqual([]);
  });

  it.each([
    { what: 'a seek out of it', leave: (s: ReturnType<typeof setup>) => s.transport.seekEditor(45) },
    { what: 'its switch', leave: (s: ReturnType<typeof setup>) => s.transport.toggleBlockRepeat() },
    { what: 'clearing it', leave: (s: ReturnType<typeof setup>) => s.transport.clearBlockRepeat() },
  ])('a plain web page leaving a repeat by $what keeps no plan of the engine', async ({ leave }) => {
    const s = setup(song(), { desktop: false });
    s.transport.seekEditor(25);
    await s.transport.toggleBlockRepeat();
    expect(s.transport.state.repeat).toEqual({ start: 20, end: 40 });
    await leave(s);
    expect(s.transport.state.repeat).toBeNull();
    expect(s.calls).toEqual([]);
  });

  it('a repeat switched on while the engine is unusable, or on a song without blocks, is not taken up', async () => {
    const busy = setup(song());
    await busy.transport.seekEditor(25);
    busy.calls.length = 0;
    busy.healthy(false);
    await busy.transport.toggleBlockRepeat();
    expect([busy.transport.state.repeat, busy.calls]).toEqual([null, []]);

    const empty = setup(song({ blocks: [] }));
    await empty.transport.toggleBlockRepeat();
    expect([empty.transport.state.repeat, empty.calls]).toEqual([null, []]);
  });

  it('a repeat switched off while playing lets go of the engine\'s loop only: the song plays on, not started again', async () => {
    const s = setup(song());
    await s.transport.seekEditor(25);
    await s.transport.toggleBlockRepeat();
    s.calls.length = 0;
    await s.transport.toggleBlockRepeat();
    expect(s.calls).toEqual(['plan none']);
    expect(s.transport.state).toMatchObject({ repeat: null, playing: true });
  });

  it('a repeat switched off while its start waits starts without the loop: the engine is left no loop', async () => {
    const s = setup(song());
    await s.transport.seekEditor(25);
    s.hold('offset');
    const starting = s.transport.toggleBlockRepeat();
    await vi.waitFor(() => expect(s.calls).toContain('offset 0'));
    expect(s.transport.state.starting).toBe(true);
    const off = s.transport.toggleBlockRepeat();
    await s.answer('offset');
    await Promise.all([starting, off]);
    expect(s.calls.filter((c) => c.startsWith('plan')).at(-1)).toBe('plan none');
    expect(s.transport.state).toMatchObject({ repeat: null, playing: true });
  });

  it('a seek out of a repeat whose plan the engine refuses shows why, and still moves there', async () => {
    const s = setup(song(), { refusedPlan: 'plan none' });
    await s.transport.seekEditor(25);
    await s.transport.toggleBlockRepeat();
    s.calls.length = 0;
    await s.transport.seekEditor(45);
    expect(s.calls.slice(0, 2)).toEqual(['plan none', 'problem Error: the engine refused the plan']);
    expect(s.calls).toContain('seek 45');
    expect(s.transport.state).toMatchObject({ repeat: null, position: 45 });
  });

  it('a start shows that it is starting while it waits, and a seek then ends that', async () => {
    const s = setup(song());
    s.hold('offset');
    const start = s.transport.startEditor(25);
    await vi.waitFor(() => expect(s.calls).toContain('offset 0'));
    expect(s.transport.state.starting).toBe(true);
    const seek = s.transport.seekEditor(10);
    expect(s.transport.state.starting).toBe(false);
    await s.answer('offset');
    await Promise.all([start, seek]);
    expect(s.calls).not.toContain('play');
  });

  it('a start while playing pauses first and shows no playing meanwhile; a pause in that wait wins before the load', async () => {
    let loads = 0;
    const s = setup(song(), { load: async () => ((loads += 1), 60) });
    await s.transport.startEditor(25);
    s.calls.splice(0);
    s.hold('pause');
    const again = s.transport.startEditor(5);
    await vi.waitFor(() => expect(s.calls).toEqual(['pause']));
    expect(s.transport.state.playing).toBe(false);
    const pause = s.transport.pauseEditor();
    await s.answer('pause');
    await Promise.all([again, pause]);
    await flush();
    expect(s.calls.filter((c) => c.startsWith('offset') || c === 'play')).toEqual([]);
    expect(loads).toBe(1);
  });

  it.each([
    { what: 'a load that finds no audio', load: async () => null, overtake: false },
    { what: 'a load overtaken by a pause', load: async () => 60, overtake: true },
  ])('$what: the start goes no further', async ({ load, overtake }) => {
    const s = setup(song(), { load });
    const start = s.transport.startEditor(5);
    if (overtake) await s.transport.pauseEditor();
    await start;
    expect(s.calls.filter((c) => c.startsWith('offset') || c.startsWith('stems'))).toEqual([]);
    expect(s.transport.state).toMatchObject({ playing: false, starting: false });
  });

  it('stems refused for a start a pause overtook are no mix problem', async () => {
    const s = setup(song(), { stemsOk: false });
    s.hold('stems');
    const start = s.transport.startEditor(5);
    await vi.waitFor(() => expect(s.calls).toContain('stems b1'));
    const pause = s.transport.pauseEditor();
    await s.answer('stems');
    await Promise.all([start, pause]);
    expect(s.calls).not.toContain('mix failed');
  });

  it('a start overtaken by a newer start leaves the newer one starting', async () => {
    const s = setup(song());
    s.hold('offset');
    const older = s.transport.startEditor(25);
    await vi.waitFor(() => expect(s.calls).toContain('offset 0'));
    s.hold('stems');
    const newer = s.transport.startEditor(5);
    await vi.waitFor(() => expect(s.calls).toContain('stems b1'));
    await s.answer('offset');
    await older;
    expect(s.transport.state.starting).toBe(true);
    await s.answer('stems');
    await newer;
    expect(s.transport.state).toMatchObject({ starting: false, playing: true, position: 5 });
  });

  // Each step takes a number of its own: a step overtaken twice never becomes current again.
  it.each([
    { what: 'a start', second: (s: ReturnType<typeof setup>) => s.transport.startEditor(25) },
    { what: 'a seek', second: (s: ReturnType<typeof setup>) => s.transport.seekEditor(30) },
  ])('a seek overtaken by $what and then a pause stays overtaken', async ({ second }) => {
    const s = setup(song());
    s.hold('stems');
    const first = s.transport.seekEditor(10);
    await vi.waitFor(() => expect(s.calls).toContain('stems b1'));
    const next = second(s);
    await flush();
    const pause = s.transport.pauseEditor();
    await s.answer('stems');
    await Promise.all([first, next, pause]);
    expect(s.calls).not.toContain('seek 10');
  });

  // The repeat of block b2 is 20–40 s: its start is inside it, its end is not.
  it.each([
    { to: 20, kept: true },
    { to: 39.5, kept: true },
    { to: 40, kept: false },
    { to: 19.5, kept: false },
  ])('a seek to $to s keeps the repeat of 20–40 s: $kept', async ({ to, kept }) => {
    const s = setup(song());
    await s.transport.startEditor(25);
    await s.transport.toggleBlockRepeat();
    await s.transport.seekEditor(to);
    expect(s.transport.state.repeat).toEqual(kept ? { start: 20, end: 40 } : null);
  });

  it('the poll reads one status at a time, and none once the track is gone', async () => {
    const s = setup(song());
    await s.transport.startEditor(5);
    s.hold('status');
    await s.poll();
    await s.poll();
    expect(s.reads()).toBe(1);
    await s.answer('status');
    await flush();
    s.setTrack(null);
    await s.poll();
    expect(s.reads()).toBe(1);
  });

  it.each([
    { at: 60 - END_TOLERANCE, ends: true },
    { at: 60 - END_TOLERANCE - 0.001, ends: false },
  ])('a status at $at s of a 60 s song ends it: $ends', async ({ at, ends }) => {
    const s = setup(song());
    await s.transport.startEditor(50);
    s.at(at);
    await s.poll();
    await flush();
    expect(s.transport.state.playing).toBe(!ends);
  });

  it('the end reached while a block change\'s click waits is not played out when a seek overtook it', async () => {
    const s = setup(song());
    await s.transport.startEditor(30);
    s.at(59.99);
    s.hold('metroSet');
    const poll = s.poll();
    await vi.waitFor(() => expect(s.calls.at(-1)).toMatch(/^metroSet/));
    const seek = s.transport.seekEditor(12);
    await s.answer('metroSet');
    await Promise.all([poll, seek]);
    await flush();
    expect(s.transport.state).toMatchObject({ playing: true, position: 12 });
  });
});

describe('a start that fails', () => {
  it.each([
    { what: 'reports why', overtaken: false, problem: ['problem Error: the device is gone'] },
    { what: 'overtaken by a pause reports nothing', overtaken: true, problem: [] },
  ])('a start whose load fails $what', async ({ overtaken, problem }) => {
    let fail: (error: Error) => void = () => {};
    const s = setup(song(), { load: () => new Promise<number | null>((_resolve, reject) => (fail = reject)) });
    const start = s.transport.startEditor(5);
    if (overtaken) await s.transport.pauseEditor();
    fail(new Error('the device is gone'));
    await start;
    expect(s.calls.filter((c) => c.startsWith('problem'))).toEqual(problem);
    expect(s.transport.state).toMatchObject({ playing: false, starting: false });
  });
});
