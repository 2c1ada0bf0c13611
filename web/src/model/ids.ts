// Ids of new objects, made from the millisecond clock in the forms stored
// documents already use.

/** Whether an id is already used where the new object will live. */
export type IdTaken = (id: string) => boolean;
const NONE_TAKEN: IdTaken = () => false;

/**
 * The clock makes the ids, so two objects made within one millisecond would
 * share one and the second would replace the first under its key. While the
 * id is taken the next clock value is tried instead; the form stays the same.
 */
export function freeId(make: (clock: number) => string, now: number, taken: IdTaken = NONE_TAKEN): string {
  let clock = now;
  while (taken(make(clock))) clock += 1;
  return make(clock);
}

/** The ids of a list, as a test for `freeId`. */
export function idsOf(list: readonly { id: string }[] | undefined): IdTaken {
  const ids = new Set((list ?? []).map((item) => item.id));
  return (id) => ids.has(id);
}

export const newIds = {
  track: (now: number, taken?: IdTaken) => freeId((c) => `t${c}`, now, taken),
  block: (now: number, taken?: IdTaken) => freeId((c) => `b${c}`, now, taken),
  stem: (now: number, index?: number, taken?: IdTaken) =>
    freeId((c) => (index === undefined ? `stem-${c}` : `stem-${c}-${index}`), now, taken),
  setlist: (now: number, taken?: IdTaken) => freeId((c) => `s${c}`, now, taken),
  mode: (now: number, taken?: IdTaken) => freeId((c) => `mode-${c.toString(36)}`, now, taken),
  presetGroup: (now: number, taken?: IdTaken) => freeId((c) => `g${c}`, now, taken),
  preset: (now: number, taken?: IdTaken) => freeId((c) => `p${c}`, now, taken),
  modificationGroup: (now: number, taken?: IdTaken) => freeId((c) => `eg${c}`, now, taken),
  modification: (now: number, taken?: IdTaken) => freeId((c) => `fx${c}`, now, taken),
  bank: (position: number, now: number, random = Math.random) =>
    `pedal-bank-${position}-${now}-${Array.from({ length: 4 }, () => Math.floor(random() * 36).toString(36)).join('')}`,
};
