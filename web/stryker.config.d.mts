import type { PartialStrykerOptions } from '@stryker-mutator/api/core';

/** One `make mutate` FILES entry as Stryker's mutate patterns; throws with what it cannot read. */
export function mutatePatterns(entry: string, root?: string): string[];

declare const config: PartialStrykerOptions;
export default config;
