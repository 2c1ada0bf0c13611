import { defineConfig } from 'vitest/config';

// The built page in a real browser; expects `npm run build` to have run.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['e2e/**/*.test.ts'],
    testTimeout: 20_000,
    // Each page suite builds its own page first, which takes long on a loaded machine.
    hookTimeout: 60_000,
    // One browser per suite: a few at a time on a shared machine.
    maxWorkers: 3,
  },
});
