// A small observable state for the cloud panel's parts: screens read it with
// `useSyncExternalStore(store.subscribe, store.getSnapshot)`.
export class Store<S extends object> {
  #state: S;
  readonly #listeners = new Set<() => void>();

  constructor(initial: S) {
    this.#state = initial;
  }

  readonly subscribe = (listener: () => void): (() => void) => {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  };

  readonly getSnapshot = (): S => this.#state;

  get state(): S {
    return this.#state;
  }

  protected update(change: Partial<S>): void {
    this.#state = { ...this.#state, ...change };
    for (const listener of [...this.#listeners]) listener();
  }
}

export const errorText = (error: unknown): string => (error instanceof Error ? error.message : String(error));
