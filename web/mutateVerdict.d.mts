import type { MutantRunResult } from '@stryker-mutator/api/test-runner';

/** A change's run as `make mutate` reports it: a survivor only when tests ran it and none failed. */
export function verdict(result: MutantRunResult, activation: 'runtime' | 'static', hits: number): MutantRunResult;
