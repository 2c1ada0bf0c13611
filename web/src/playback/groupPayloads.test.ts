// Group plans as this device's songs: the refusals a musician sees, the
// start deadlines on the engine clock, the catalog's limits and the wait for
// the engine to accept a setlist.
import { describe, expect, it } from 'vitest';
import type { GroupQueueEntry, GroupQueuePlan, TransportState } from '../group/queuePlan';
import type { Track } from '../model/types';
import { block, documentFixture, track } from '../test/fixtures';
import { buildCatalogResources, buildGroupCatalog, buildGroupSetlistSongs, groupEntryStartTimes, groupSetlistReady, resolveGroupTracks, waitForSetlistStatus } from './groupPayloads';
import type { SetlistSongContext } from './payloads';

/** A 16 s song: one block of eight bars at 120 bpm. */
const song = (id: string, extra: Partial<Track> = {}) => track(id, { title: `Song ${id}`, blocks: [block(`${id}-b`, { bars: 8 })], ...extra });
const entry = (trackId: string, i: number, extra: Partial<GroupQueueEntry> = {}): GroupQueueEntry => ({ entryId: `plan:${i}`, trackId, durationSeconds: 16, startSeconds: 0, rate: 1, breakAfterSec: 2, ...extra });
const plan = (entries: GroupQueueEntry[], autoAdvance = true): GroupQueuePlan => ({ version: 1, id: 'plan', autoAdvance, entries });
const transport = (queue: GroupQueuePlan, extra: Partial<TransportState> = {}): TransportState => ({
  type: 'transport',
  trackId: queue.entries[extra.entryIndex ?? 0].trackId,
  position: 0,
  playing: true,
  rate: 1,
  executeAt: 1000,
  queue,
  entryIndex: 0,
  ...extra,
});
const context: SetlistSongContext = { stemSets: () => [[]], targets: [], muteInactive: false };

describe('plan entries as local songs', () => {
  const local = [song('a'), song('b'), song('a', { title: 'Song a again' })];

  it.each([
    { name: '257 entries are refused before any song is looked at', plan: plan(Array.from({ length: 257 }, (_, i) => entry('nowhere', i))), error: 'Для общего запуска выберите не больше 256 песен.' },
    { name: 'an unreadable plan', plan: { version: 2 }, error: 'Не удалось прочитать сет-лист группы. Подготовьте его заново.' },
    { name: 'a song missing here', plan: plan([entry('zz', 0)]), error: 'Песни ведущего устройства нет в этом сет-листе. Обновите репертуар.' },
    { name: 'a third occurrence that does not exist here', plan: plan([entry('a', 0), entry('a', 1), entry('a', 2)]), error: 'Песни ведущего устройства нет в этом сет-листе. Обновите репертуар.' },
    { name: 'a length 0.002 s off', plan: plan([entry('a', 0, { durationSeconds: 16.002 })]), error: 'Разметка песни отличается от плана ведущего: Song a. Обновите репертуар.' },
    { name: 'a length 0.0005 s off', plan: plan([entry('a', 0, { durationSeconds: 16.0005 })]), error: null },
    { name: 'a loop from another start', plan: plan([entry('a', 0, { loopStartSeconds: 1 })]), error: 'Разметка песни отличается от плана ведущего: Song a. Обновите репертуар.' },
    { name: 'rate 1.3', plan: plan([entry('a', 0, { rate: 1.3 })]), error: 'Для общего запуска выберите скорость от 50 до 125% у песни: Song a.' },
    { name: 'rate 0.45', plan: plan([entry('b', 0, { rate: 0.45 })]), error: 'Для общего запуска выберите скорость от 50 до 125% у песни: Song b.' },
    { name: 'rates 0.5 and 1.25', plan: plan([entry('a', 0, { rate: 0.5 }), entry('b', 1, { rate: 1.25 })]), error: null },
  ])('$name', ({ plan: p, error }) => {
    const run = () => resolveGroupTracks(local, p);
    if (error) expect(run).toThrow(error);
    else expect(run).not.toThrow();
  });

  it('a song the plan plays twice is the second local copy the second time, with the entry rate, break and loop', () => {
    const result = resolveGroupTracks(local, plan([entry('a', 0), entry('b', 1), entry('a', 2, { rate: 0.75, breakAfterSec: 5, loopStartSeconds: 0 })]));
    expect(result.indexes).toEqual([0, 1, 2]);
    expect(result.tracks[2]).toMatchObject({ title: 'Song a again', playbackRate: 0.75, breakAfterSec: 5, loop: true });
    expect(() => resolveGroupTracks(local, plan([entry('a', 0)]), 3)).toThrow('Не удалось найти выбранную песню в сет-листе группы.');
  });
});

describe('start deadlines and group songs', () => {
  it.each([
    { name: 'manual plan, playing: only the current entry, offset applied', queue: plan([entry('a', 0), entry('b', 1)], false), extra: { entryIndex: 1 }, times: [null, 1050] },
    { name: 'automatic plan: the later ones after the remaining time and break', queue: plan([entry('a', 0), entry('b', 1, { rate: 0.5 }), entry('a', 2)]), extra: { position: 6 }, times: [1050, 1050 + 10000 + 2000, 1050 + 12000 + 32000 + 2000] },
    { name: 'nothing after a looping entry', queue: plan([entry('a', 0, { loopStartSeconds: 0 }), entry('b', 1)]), extra: {}, times: [1050, null] },
    { name: 'not playing: no deadlines', queue: plan([entry('a', 0), entry('b', 1)]), extra: { playing: false }, times: [null, null] },
  ])('$name', ({ queue, extra, times }) => {
    expect(groupEntryStartTimes(transport(queue, extra), 50)).toEqual(times);
  });

  it('an inconsistent transport or an offset that is not a number has no deadlines', () => {
    const queue = plan([entry('a', 0)]);
    expect(() => groupEntryStartTimes(transport(queue), Number.NaN)).toThrow('Не удалось определить время запуска сет-листа. Повторите подготовку.');
    expect(() => groupEntryStartTimes(transport(queue, { trackId: 'b' }), 0)).toThrow('Не удалось определить время запуска сет-листа. Повторите подготовку.');
  });

  it('without auto-advance exactly one song goes, with the transport entry index', () => {
    const queue = plan([entry('a', 0), entry('b', 1), entry('a', 2)], false);
    const songs = buildGroupSetlistSongs(transport(queue, { entryIndex: 2 }), { offsetMs: 50, outputLatencyMs: 12 }, documentFixture(), [song('a'), song('b'), song('a')], context);
    expect(songs.map((s) => [s.entryIndex, s.trackId, s.groupPlanId, s.executeAtMs, s.outputLatencyMs])).toEqual([[2, 'a', 'plan', 1050, 12]]);
  });

  it('an automatic plan goes from the current entry on; not playing, none carries a deadline', () => {
    const queue = plan([entry('a', 0), entry('b', 1), entry('a', 2)]);
    const songs = buildGroupSetlistSongs(transport(queue, { entryIndex: 1, playing: false }), { offsetMs: 0, outputLatencyMs: 0 }, documentFixture(), [song('a'), song('b'), song('a')], context);
    expect(songs.map((s) => [s.entryIndex, s.trackId, 'executeAtMs' in s])).toEqual([
      [1, 'b', false],
      [2, 'a', false],
    ]);
    expect(() => buildGroupSetlistSongs({ ...transport(queue), queue: undefined }, { offsetMs: 0, outputLatencyMs: 0 }, documentFixture(), [], context)).toThrow('Нет плана группы.');
  });
});

describe('the catalog', () => {
  it('holds at most the first 256 songs, and the occurrence counts a skipped earlier copy', () => {
    const tracks = Array.from({ length: 300 }, (_, i) => song(`t${i}`));
    tracks[3] = song('dup', { blocks: [] });
    tracks[7] = song('dup');
    const built: number[] = [];
    const catalog = buildCatalogResources(tracks, (t, i) => {
      built.push(i);
      return { trackId: t.id } as never;
    });
    expect(catalog.length).toBe(255);
    expect(catalog.find((r) => r.trackId === 'dup')).toMatchObject({ occurrence: 2, startSeconds: 0 });
    expect(Math.max(...built)).toBe(255);
  });

  it('leaves out a song that cannot be built or would not fit in 4 MiB, and keeps the smaller ones after it', () => {
    const tracks = [song('a'), song('big'), song('bad'), song('b')];
    const catalog = buildCatalogResources(tracks, (t) => {
      if (t.id === 'bad') throw new Error('no pedalboard');
      return { trackId: t.id, pad: t.id === 'big' ? 'x'.repeat(4 * 1024 * 1024) : '' } as never;
    });
    expect(catalog.map((r) => r.trackId)).toEqual(['a', 'b']);
  });

  it('catalog songs each carry entry 0, no group fields, and the clock latency', () => {
    const catalog = buildGroupCatalog({ offsetMs: 5, outputLatencyMs: 30 }, documentFixture(), [song('a'), song('b')], 1, context);
    expect(catalog.map((r) => [r.trackId, r.occurrence, r.song.entryIndex, r.song.groupPlanId, r.song.outputLatencyMs])).toEqual([
      ['a', 1, 0, undefined, 30],
      ['b', 1, 0, undefined, 30],
    ]);
  });
});

describe('waiting for the engine to take a setlist', () => {
  const noPause = async () => {};

  it('gives up after 1,500 reads that never satisfy it', async () => {
    let reads = 0;
    const wait = waitForSetlistStatus(async () => (reads++, { pedalboard_preparing: true }), (s) => !s.pedalboard_preparing, () => true, noPause);
    await expect(wait).rejects.toThrow('Не удалось подготовить сет-лист. Проверьте Quorrel и аудиовыход.');
    expect(reads).toBe(1500);
  });

  it.each([
    { name: 'a missing reply', reply: null, error: 'Не удалось проверить готовность сет-листа. Повторите подготовку.' },
    { name: 'an engine error', reply: { error: 'output gone', setlist_plan_id: 'plan', setlist_generation: 4 }, error: 'output gone' },
    { name: 'a setlist error', reply: { setlist_error: 'Сбой', setlist_plan_id: 'plan', setlist_generation: 4 }, error: 'Сбой' },
    { name: 'another generation', reply: { setlist_plan_id: 'plan', setlist_generation: 5 }, error: 'Сет-лист группы изменился. Подготовьте его заново.' },
    { name: 'another plan', reply: { setlist_plan_id: 'other', setlist_generation: 4 }, error: 'Сет-лист группы изменился. Подготовьте его заново.' },
    { name: 'ready', reply: { setlist_plan_id: 'plan', setlist_generation: 4, pedalboard_preparing: false }, error: null },
  ])('the group predicate: $name', async ({ reply, error }) => {
    const wait = waitForSetlistStatus(async () => reply, groupSetlistReady('plan', 4), () => true, noPause);
    if (error) await expect(wait).rejects.toThrow(error);
    else await expect(wait).resolves.toEqual(reply);
  });

  it('stops quietly once no longer current', async () => {
    let current = true;
    const wait = waitForSetlistStatus(async () => ((current = false), { pedalboard_preparing: true }), () => false, () => current, noPause);
    await expect(wait).resolves.toBeNull();
  });
});
