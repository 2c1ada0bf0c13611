// The pure rules beside the native setlist: which plan entry a local song
// plays, where a stem is heard, and whether a set needs the companion host.
import { describe, expect, it } from 'vitest';
import { buildGroupQueuePlan } from '../group/planBuilder';
import { block, track } from '../test/fixtures';
import { outputResolver, planEntryOf, usesCompanion } from './nativeSetlist';

const songs = (ids: string[]) => ids.map((id) => track(id, { blocks: [block(`${id}-a`, { bars: 2 })] }));

describe('the plan entry of a local song', () => {
  // The plan plays the songs in its own order and may repeat one: the n-th time here is its n-th entry there.
  it.each([
    { local: ['a', 'b', 'a'], plan: ['b', 'a', 'a'], index: 0, entry: 1 },
    { local: ['a', 'b', 'a'], plan: ['b', 'a', 'a'], index: 2, entry: 2 },
    { local: ['a', 'b'], plan: ['b', 'a'], index: 1, entry: 0 },
    { local: ['a', 'b', 'a'], plan: ['a', 'b'], index: 2, entry: -1 },
    { local: ['a', 'c'], plan: ['a', 'b'], index: 1, entry: -1 },
    { local: ['a'], plan: ['a'], index: 3, entry: -1 },
  ])('song $index of $local in a plan of $plan: entry $entry', ({ local, plan, index, entry }) => {
    expect(planEntryOf(songs(local), buildGroupQueuePlan(songs(plan), 'p'), index)).toBe(entry);
  });
});

describe('the output a stem plays on', () => {
  it.each([
    { outputs: ['o1', 'o2'], asked: 'o2', heard: 'o2' },
    { outputs: ['o1', 'o2'], asked: '*', heard: '*' },
    { outputs: ['o1', 'o2'], asked: 'gone', heard: 'o1' },
    { outputs: ['o1', 'o2'], asked: undefined, heard: 'o1' },
    { outputs: [], asked: 'gone', heard: '*' },
    { outputs: [], asked: '*', heard: '*' },
  ])('$asked among $outputs: $heard', ({ outputs, asked, heard }) => {
    expect(outputResolver(outputs.map((id) => ({ id })))(asked)).toBe(heard);
  });
});

describe('a set that needs the companion host', () => {
  const midi = { route: { kind: 'midi' } };
  it.each([
    { presets: [[midi], [midi]], needs: false },
    { presets: [[midi], [{ route: { kind: 'quorrel' } }]], needs: true },
    { presets: [[midi, { route: { kind: 'quorrel' } }]], needs: true },
    { presets: [[{ route: { kind: 'midi' }, bank: { id: 'b1' } }], []], needs: true },
  ])('$presets: $needs', ({ presets, needs }) => {
    expect(usesCompanion(presets.map((p) => ({ presets: p })))).toBe(needs);
  });
});
