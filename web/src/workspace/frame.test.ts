import { describe, expect, it } from 'vitest';
import type { RepertoireDocument } from '../model/types';
import { documentFixture, track } from '../test/fixtures';
import * as ops from './frame';

function doc(): RepertoireDocument {
  const d = documentFixture();
  d.tracks.t3 = track('t3');
  d.setlists.push({ id: 's2', name: 'Fest', trackIds: ['t3', 't1'], modes: [] }, { id: 's3', name: 'Empty', trackIds: [] });
  return d;
}
const start = () => ops.initialFrame(doc(), {});

describe('steps that change nothing', () => {
  const s = start();
  it.each([
    ['a setlist drop without a target', ops.reorderSetlists(s, 's1', null)],
    ['a setlist dropped on itself', ops.reorderSetlists(s, 's1', 's1')],
    ['an unknown setlist dragged', ops.reorderSetlists(s, 'nope', 's2')],
    ['a track drop without a target', ops.reorderTracks(s, 't1', null)],
    ['a track dropped on itself', ops.reorderTracks(s, 't2', 't2')],
    ['an unknown track dropped', ops.reorderTracks(s, 'nope', 't2')],
    ['a move past the end', ops.moveTrackInSetlist(s, 0, 5)],
    ['opening an unknown setlist', ops.openSetlist(s, 'nope')],
    ['deleting an unknown setlist', ops.deleteSetlist(s, 'nope')],
    ['choosing an unknown mode', ops.chooseMode(s, 's1', 'nope')],
    ['choosing for an unknown setlist', ops.chooseMode(s, 'nope', 'm1')],
    ['a blank mode name', ops.createMode(s, 's1', '  ', 1)],
    ['removing an unknown mode', ops.removeMode(s, 's1', 'nope')],
    ['adding an unknown track', ops.addExistingTrack(s, 'nope')],
    ['removing a track that is not in the set', ops.removeFromSetlist(s, 't3')],
    ['deleting an unknown track', ops.deleteTrackEverywhere(s, 'nope')],
    ['patching a locked track', ops.patchTrack(s, new Set(['t1']), 't1', { title: 'x' })],
    ['patching an unknown track', ops.patchTrack(s, new Set(), 'nope', { title: 'x' })],
  ])('%s', (_name, next) => expect(next).toBe(s));
});

describe('selection after each step', () => {
  it('reorders by the drop target and keeps the selection', () => {
    const moved = ops.reorderTracks(start(), 't2', 't1');
    expect(moved.project.setlists[0].trackIds).toEqual(['t2', 't1']);
    expect(moved.trackId).toBe('t1');
    expect(ops.reorderSetlists(start(), 's3', 's1').project.setlists.map((s) => s.id)).toEqual(['s3', 's1', 's2']);
  });

  it('deleting another setlist keeps the current one and its open track', () => {
    const s = ops.openTrack(start(), 't2');
    const next = ops.deleteSetlist(s, 's2');
    expect([next.setlistId, next.trackId, next.blockId]).toEqual(['s1', 't2', 'b1']);
    expect(Object.keys(next.project.tracks)).toEqual(['t1', 't2', 't3']);
  });

  it('opening a setlist opens its first track, or none for an empty one', () => {
    expect(ops.openSetlist(start(), 's2').trackId).toBe('t3');
    expect(ops.openSetlist(start(), 's3')).toMatchObject({ setlistId: 's3', trackId: null, blockId: null });
  });

  it('a chosen setlist that is gone falls back to the first one', () => {
    const s = { ...start(), setlistId: 'gone' };
    expect(ops.currentSetlist(s)?.id).toBe('s1');
    expect(ops.tracksOutsideSet(s).map((t) => t.id)).toEqual(['t3']);
  });

  it('deleting the open track everywhere opens the first remaining track of the current setlist', () => {
    const s = ops.openSetlist(start(), 's2');
    const next = ops.deleteTrackEverywhere(s, 't3');
    expect(next.trackId).toBe('t1');
    expect(next.project.setlists.map((l) => l.trackIds)).toEqual([['t1', 't2'], ['t1'], []]);
  });

  it('a patch that drops the open block selects the first one; a forced patch reaches a locked track', () => {
    const s = ops.openBlock(start(), 'b2');
    const next = ops.patchTrack(s, new Set(['t1']), 't1', (t) => ({ ...t, blocks: t.blocks.slice(0, 1) }), true);
    expect(next.blockId).toBe('b1');
  });

  it('replacing the repertoire opens its first setlist and track and keeps the mode choices', () => {
    const s = { ...ops.openSetlist(start(), 's2'), modeChoices: { s1: 'm1' } };
    const other = documentFixture();
    other.setlists = [{ id: 'x', name: 'X', trackIds: ['missing', 't2'] }];
    const next = ops.replaceProject(s, other);
    expect([next.setlistId, next.trackId, next.blockId]).toEqual(['x', 't2', 'b1']);
    expect(next.modeChoices).toEqual({ s1: 'm1' });
  });
});
