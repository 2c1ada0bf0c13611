// What `make mutate` says of one change once its tests ran. "Survived" is
// said only of a change that ran under at least one test while no test
// failed. A run in which no test ran (a filter that matched none), or in
// which the tests that were to cover the change never reached it, is an
// error of the run, not a survivor: a survivor reads as "no test holds
// this guard", which such a run cannot tell.

/**
 * What a change's run tells. `activation` is Stryker's: "runtime" for a
 * change switched on under the tests that reached it in the first run,
 * "static" for one in place from the first load of its module (its hits
 * then are not counted, since they come before the count starts).
 */
export function verdict(result, activation, hits) {
  if (result.status !== 'survived') return result;
  if (result.nrOfTests === 0) return { status: 'error', errorMessage: 'no test ran against this change' };
  if (activation === 'runtime' && hits === 0) {
    return { status: 'error', errorMessage: `the ${result.nrOfTests} tests run never reached this change` };
  }
  return result;
}
