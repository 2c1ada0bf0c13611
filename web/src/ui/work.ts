import { useEffect, useState } from 'react';
// The work indicator: only the latest work is shown, and work shorter than
// the reveal delay is never seen.
export const WORK_REVEAL_DELAY_MS = 120;
export const WORK_FADE_MS = 150;

export interface WorkState {
  id: number;
  label: string;
  visible: boolean;
}

type Listener = (work: WorkState | null) => void;

let currentId: number | null = null;
let shown: WorkState | null = null;
let nextId = 1;
const listeners = new Set<Listener>();

function publish(work: WorkState | null) {
  shown = work;
  // A fade can end after its page is gone (a closed window, a finished test).
  if (typeof document !== 'undefined') document.documentElement.toggleAttribute('data-busy', currentId !== null);
  for (const listener of listeners) listener(work);
}

export function beginWork(label: string): number {
  const id = nextId++;
  currentId = id;
  publish({ id, label, visible: false });
  setTimeout(() => {
    if (currentId === id) publish({ id, label, visible: true });
  }, WORK_REVEAL_DELAY_MS);
  return id;
}

export function endWork(id: number): void {
  if (currentId !== id) return;
  currentId = null;
  const hiding = shown;
  if (hiding) publish({ ...hiding, visible: false });
  setTimeout(() => {
    if (currentId === null && shown?.id === id) publish(null);
  }, WORK_FADE_MS);
}

export function isBusy(): boolean {
  return currentId !== null;
}

export function subscribeWork(listener: Listener): () => void {
  listeners.add(listener);
  listener(shown);
  return () => listeners.delete(listener);
}

/** The latest labelled job, shown or not yet; null when none is running or fading. */
export function useWork(): WorkState | null {
  const [work, setWork] = useState<WorkState | null>(null);
  useEffect(() => subscribeWork(setWork), []);
  return work;
}
