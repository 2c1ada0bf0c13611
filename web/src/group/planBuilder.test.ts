import { describe, expect, it } from 'vitest';
import type { Block } from '../model';
import { GroupQueueCompiler, buildGroupQueuePlan } from './planBuilder';

const PLAN_BUILD_ERROR = 'Не удалось подготовить сет-лист группы. Проверьте длительности и скорость песен.';
const PLAN_REKEY_ERROR = 'Не удалось подготовить сет-лист группы. Повторите подготовку.';

function block(id: string, over: Partial<Block> = {}): Block {
  // 4 bars of 4/4 at 120 bpm: 8 s.
  return { id, name: id, bars: 4, bpm: 120, sig: [4, 4], presetId: null, overrides: {}, ...over };
}

type Song = Parameters<typeof buildGroupQueuePlan>[0][number];
const song = (id: string, over: Partial<Song> = {}): Song => ({ id, blocks: [block('b1'), block('b2')], ...over });

describe('buildGroupQueuePlan', () => {
  it('one entry per song from its block layout', () => {
    const plan = buildGroupQueuePlan(
      [
        song('a'),
        song('b', {
          audioDurSec: 100,
          blocks: [block('b1', { startSec: 4 })],
          playbackRate: 0.8,
          breakAfterSec: 2.6,
          loop: true,
        }),
        song('a', { breakAfterSec: 900 }),
        song('c', { breakAfterSec: -3 }),
      ],
      'set',
      true,
    );
    expect(plan).toMatchObject({ version: 1, id: 'set', autoAdvance: true });
    expect(plan.entries).toEqual([
      { entryId: 'set:0', trackId: 'a', durationSeconds: 16, startSeconds: 0, rate: 1, breakAfterSec: 0 },
      { entryId: 'set:1', trackId: 'b', durationSeconds: 100, startSeconds: 4, rate: 0.8, breakAfterSec: 3, loopStartSeconds: 4 },
      { entryId: 'set:2', trackId: 'a', durationSeconds: 16, startSeconds: 0, rate: 1, breakAfterSec: 600 },
      { entryId: 'set:3', trackId: 'c', durationSeconds: 16, startSeconds: 0, rate: 1, breakAfterSec: 0 },
    ]);
    expect(buildGroupQueuePlan([song('a')], 'm').autoAdvance).toBe(false);
  });

  it.each([
    ['a song without length', song('a', { blocks: [] })],
    ['a rate of 5', song('a', { playbackRate: 5 })],
    ['an id of 129 characters', song('x'.repeat(129))],
  ])('refuses %s', (_what, bad) => {
    expect(() => buildGroupQueuePlan([song('ok'), bad], 'set')).toThrow(PLAN_BUILD_ERROR);
  });

  it('refuses an empty setlist', () => {
    expect(() => buildGroupQueuePlan([], 'set')).toThrow(PLAN_BUILD_ERROR);
  });
});

describe('GroupQueueCompiler', () => {
  const ids = () => {
    let n = 0;
    return () => `id-${++n}`;
  };

  it('keeps the id while the content stays the same', () => {
    const compiler = new GroupQueueCompiler(ids());
    const songs = [song('a'), song('b')];
    const first = compiler.compile(songs, true);
    expect(first.id).toBe('id-1');
    expect(first.entries.map((e) => e.entryId)).toEqual(['id-1:0', 'id-1:1']);
    expect(compiler.compile([song('a'), song('b')], true)).toBe(first);
    const slower = compiler.compile([song('a'), song('b', { playbackRate: 0.9 })], true);
    expect(slower.id).toBe('id-2');
    expect(compiler.compile([song('a'), song('b', { playbackRate: 0.9 })], false).id).toBe('id-3');
    expect(compiler.queue?.id).toBe('id-3');
  });

  it('fails with its own text when the new id breaks the plan, keeping the last plan', () => {
    const compiler = new GroupQueueCompiler(ids());
    const kept = compiler.compile([song('a')]);
    const broken = new GroupQueueCompiler(() => 'x'.repeat(127));
    expect(() => broken.compile([song('a')])).toThrow(PLAN_REKEY_ERROR);
    expect(broken.queue).toBeNull();
    expect(() => compiler.compile([song('a', { playbackRate: 9 })])).toThrow(PLAN_BUILD_ERROR);
    expect(compiler.queue).toBe(kept);
  });
});
