import { defineConfig } from 'vitest/config';

// The built page in a real browser; expects `npm run build` to have run.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['e2e/**/*.test.ts'],
    testTimeout: 20_000,
    hookTimeout: 20_000,
  },
});
