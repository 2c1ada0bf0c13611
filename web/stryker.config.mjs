// `make mutate FILES=…`: changes the named files' guards one at a time, runs
// the interface tests that cover each change, and prints every change that no
// test noticed. A survivor is either a missing test or a guard that does
// nothing. It is a tool for reading, not a gate: CI does not run it.
import process from 'node:process';

const files = (process.env.MUTATE_FILES ?? '')
  .split(/[\s,]+/)
  .filter(Boolean)
  .map((file) => file.replace(/^(\.\/)?web\//, ''));

/** @type {import('@stryker-mutator/api/core').PartialStrykerOptions} */
export default {
  testRunner: 'vitest',
  vitest: { configFile: 'vite.config.ts', related: true },
  coverageAnalysis: 'perTest',
  mutate: files,
  // Guards, not wording: texts, regular expressions and literal shapes are left alone.
  mutator: { excludedMutations: ['StringLiteral', 'Regex', 'ArrayDeclaration', 'ObjectLiteral'] },
  ignoreStatic: true,
  reporters: ['clear-text', 'progress'],
  clearTextReporter: { allowColor: false, logTests: false, reportScoreTable: true },
  concurrency: Number(process.env.MUTATE_JOBS ?? 3),
  timeoutMS: 20_000,
  // The first run of every covering test, on a loaded machine.
  dryRunTimeoutMinutes: 30,
  tempDirName: '.stryker-tmp',
  cleanTempDir: 'always',
  incremental: false,
};
