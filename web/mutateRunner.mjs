// The test runner of `make mutate`: Vitest's, with the tests in child
// processes of bounded heap instead of worker threads.
//
// A change that makes the stage screen loop forever while it allocates (a
// reaction that always finds something changed, so the screen never
// settles) fills the test worker's heap long before the run's timeout,
// which is long because the screen's tests are slow and many. A worker
// thread that runs out of memory is reported by Vitest twice; the second
// report finds no listener, is thrown in the runner's process and kills it,
// and Stryker tried the same change three times, each until the heap was
// full, and recorded an error. A child process that runs out of memory
// leaves the run waiting instead, until Stryker's timeout ends it: the
// change is a timeout, like any other that keeps the tests from ending.
// The bound on the heap ends the allocation within seconds, so three such
// changes at once never take the shared machine's memory.
//
// "Survived" is said only of a change that ran under tests of which none
// failed (see mutateVerdict.mjs).
import { strykerPlugins as vitestPlugins } from '@stryker-mutator/vitest-runner';
import { verdict } from './mutateVerdict.mjs';

const vitest = vitestPlugins.find((plugin) => plugin.name === 'vitest');

/** The heap of a test process: the tests of one file need a few hundred megabytes. */
const WORKER_HEAP_MB = 1536;

class StageTestRunner {
  constructor(injector) {
    this.inner = vitest.factory(injector);
  }

  capabilities() {
    return this.inner.capabilities();
  }

  async init() {
    await this.inner.init();
    for (const project of this.inner.ctx.projects) {
      project.config.pool = 'forks';
      project.config.execArgv = [...(project.config.execArgv ?? []), `--max-old-space-size=${WORKER_HEAP_MB}`];
    }
  }

  dryRun(options) {
    return this.inner.dryRun(options);
  }

  async mutantRun(options) {
    const result = await this.inner.mutantRun(options);
    return verdict(result, options.mutantActivation, this.inner.readHitCount());
  }

  dispose() {
    return this.inner.dispose();
  }
}

function stageTestRunner(injector) {
  return new StageTestRunner(injector);
}
stageTestRunner.inject = vitest.factory.inject;

export const strykerPlugins = [{ kind: vitest.kind, name: 'vitest-stage', factory: stageTestRunner }];
