// `make mutate FILES=…`: changes the named files' guards one at a time, runs
// the interface tests that cover each change, and prints every change that no
// test noticed. A survivor is either a missing test or a guard that does
// nothing. It is a tool for reading, not a gate: CI does not run it.
//
// FILES names files or folders under web/, optionally with lines:
//   web/src/perform/            every module of the folder (tests left out)
//   web/src/audio/transport.ts:250-280    lines 250 to 280
//   web/src/audio/transport.ts:293        line 293 alone
// Anything else, lines past the file's end included, stops the run with what
// was not understood.
//
// The modules are changed in place, not in a copy of web/: the tests reach
// shared peers outside it (tests/fakes), which a copy cannot load. The files
// are put back when the run ends; edit nothing under web/ while it runs.
import { existsSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import console from 'node:console';
import process from 'node:process';
import { fileURLToPath } from 'node:url';

const webRoot = path.dirname(fileURLToPath(import.meta.url));

/** One FILES entry as Stryker's mutate patterns; throws on what it cannot read. */
export function mutatePatterns(entry, root = webRoot) {
  const match = /^(.*?)(?::(\d+)(?:-(\d+))?)?$/.exec(entry.trim());
  const file = match[1].replace(/^(\.\/)?web\//, '').replace(/\/+$/, '');
  if (file === '' || file.includes(':')) {
    throw new Error(`make mutate: "${entry}" is not understood; write a file or folder under web/, then :N or :N-M for lines`);
  }
  const full = path.join(root, file);
  if (!existsSync(full)) throw new Error(`make mutate: "${entry}": no such file or folder under web/`);
  if (statSync(full).isDirectory()) {
    if (match[2] !== undefined) throw new Error(`make mutate: "${entry}": lines go with a file, not a folder`);
    return [`${file}/**/*.{ts,tsx}`, `!${file}/**/*.test.{ts,tsx}`, `!${file}/**/*.d.ts`];
  }
  if (match[2] === undefined) return [file];
  const first = Number(match[2]);
  const last = match[3] === undefined ? first : Number(match[3]);
  if (first < 1 || last < first) throw new Error(`make mutate: "${entry}": lines ${first}-${last} are not a range`);
  // Lines past the end mutate nothing, which would read as "no survivors".
  const lines = readFileSync(full, 'utf8').replace(/\n$/, '').split('\n').length;
  if (last > lines) throw new Error(`make mutate: "${entry}": the file has ${lines} lines`);
  return [`${file}:${first}-${last}`];
}

const entries = (process.env.MUTATE_FILES ?? '').split(/[\s,]+/).filter(Boolean);

// `node stryker.config.mjs` checks FILES before a run starts and says plainly
// what it cannot read, instead of Stryker's stack trace.
if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const problems = [];
  for (const entry of entries) {
    try {
      mutatePatterns(entry);
    } catch (error) {
      problems.push(error.message);
    }
  }
  if (entries.length === 0) problems.push('make mutate FILES="web/src/… …"');
  for (const problem of problems) console.error(problem);
  process.exit(problems.length === 0 ? 0 : 2);
}

/** @type {import('@stryker-mutator/api/core').PartialStrykerOptions} */
export default {
  // Vitest's runner, with the tests in a child process of bounded heap: a
  // change that makes them loop while they allocate is a timeout, not a
  // crashed runner tried three times (see mutateRunner.mjs).
  plugins: ['@stryker-mutator/vitest-runner', './mutateRunner.mjs'],
  testRunner: 'vitest-stage',
  vitest: { configFile: 'vite.config.ts', related: true },
  coverageAnalysis: 'perTest',
  mutate: entries.flatMap((entry) => mutatePatterns(entry)),
  inPlace: true,
  // Vitest does not check types, so no other file needs a @ts-nocheck: only
  // the named modules change on disk.
  disableTypeChecks: false,
  // Guards, not wording: texts, regular expressions and literal shapes are left alone.
  mutator: { excludedMutations: ['StringLiteral', 'Regex', 'ArrayDeclaration', 'ObjectLiteral'] },
  // A change in code that runs as its module loads (a module's own arrow
  // function or constant) is covered, by the per-test analysis, only by a
  // test in which that module happened to be loaded for the first time (a
  // lazily loaded screen), and tried only against that test with the
  // change switched on after the load: the tests that fail on it never ran.
  // Such a change is tried instead with the change in place from the first
  // load, against every test file that imports its module.
  ignoreStatic: false,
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
