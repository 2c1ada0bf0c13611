// Texts the stage screen looks for in the engine's answers.

/** The engine moved to another song while the set was being handed over. */
export const NATIVE_SETLIST_CURRENT = 'native set-list current';
