// One toast at a time: a new one replaces the current one, and every toast
// is gone one second after it is shown.
export const TOAST_LIFETIME_MS = 1000;

export interface ToastState {
  id: number;
  text: string;
}

type Listener = (toast: ToastState | null) => void;

let current: ToastState | null = null;
let nextId = 1;
let timer: ReturnType<typeof setTimeout> | undefined;
const listeners = new Set<Listener>();

function publish(toast: ToastState | null) {
  current = toast;
  for (const listener of listeners) listener(toast);
}

export function showToast(text: string): void {
  const toast = { id: nextId++, text };
  clearTimeout(timer);
  publish(toast);
  timer = setTimeout(() => publish(null), TOAST_LIFETIME_MS);
}

export function subscribeToast(listener: Listener): () => void {
  listeners.add(listener);
  listener(current);
  return () => listeners.delete(listener);
}
