import { describe, expect, it, vi } from 'vitest';
import type { Block, Track } from '../model/types';
import type { EngineStatus } from '../services/records/audio';
import { EditorTransport, type TransportAudio } from './transport';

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

function setup(track: Track, options: { returnToStart?: boolean; load?: () => Promise<number | null>; stemsOk?: boolean } = {}) {
  const calls: string[] = [];
  let position = 0;
  let error: string | null = null;
  const audio: TransportAudio = {
    play: async () => calls.push('play'),
    pause: async () => calls.push('pause'),
    seek: async (s) => calls.push(`seek ${s}`),
    setOffset: async (ms) => calls.push(`offset ${ms}`),
    status: async () => ({ position, error }) as EngineStatus,
    metroEnabled: async (on) => calls.push(`metro ${on}`),
    metroSet: async (bpm, beats, phase) => calls.push(`metroSet ${bpm} ${beats} ${phase}`),
    loopOnlyPlan: async (loop) => calls.push(loop ? `plan ${loop.start}-${loop.end}` : 'plan none'),
  };
  let tick: (() => void) | null = null;
  let current = track;
  let blockId: string | null = track.blocks[0].id;
  const transport = new EditorTransport({
    desktop: true,
    audio,
    track: () => current,
    engineHealthy: () => true,
    returnToStart: () => options.returnToStart ?? false,
    loadTrackAudio: options.load ?? (async () => 60),
    applyBlockStems: async (_t, b) => {
      calls.push(`stems ${b?.id}`);
      return options.stemsOk ?? true;
    },
    mixFailed: () => calls.push('mix failed'),
    presetProblem: (e) => calls.push(`problem ${String(e)}`),
    currentBlockId: () => blockId,
    selectBlock: (id) => {
      blockId = id;
    },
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
    /** One poll tick in virtual time; false when the poll is not running. */
    async poll() {
      if (!tick) return false;
      tick();
      await vi.waitFor(() => undefined);
      await new Promise((r) => setTimeout(r, 0));
      return true;
    },
    block: () => blockId,
    setTrack: (t: Track) => {
      current = t;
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

  it('play at the very end starts from the first block', async () => {
    const s = setup(song());
    await s.transport.startEditor(59.99);
    expect(s.calls).toContain('seek 0');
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
    await s.transport.pauseEditor();
    expect(s.block()).toBe('b3');
    expect(s.transport.state.position).toBe(45);
    await s.transport.stopEditor();
    expect(s.transport.state.position).toBe(0);
    expect(s.block()).toBe('b1');
  });
});
