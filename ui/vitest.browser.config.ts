// The browser tests (e2e/): headless Chromium against the built pages and a fake bridge.
import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    environment: 'node',
    include: ['e2e/**/*.e2e.ts'],
    testTimeout: 60_000,
    hookTimeout: 60_000,
    fileParallelism: false,
    // A poll waits for the page, not for a deadline: a loaded machine may take seconds.
    expect: { poll: { timeout: 30_000 } },
  },
});
