// The golden vectors the native tests read too (tests/fixtures/group).
import commandFence from '../../../tests/fixtures/group/command_fence.json';
import planValidity from '../../../tests/fixtures/group/plan_validity.json';
import recovery from '../../../tests/fixtures/group/recovery.json';

export const fixtures = { commandFence, planValidity, recovery } as const;

/** An expectation holds for both sides or is split into native and web. */
export function webExpectation<T>(expect: T | { native: T; web: T }): T {
  if (typeof expect === 'object' && expect !== null && 'web' in expect && 'native' in expect) {
    return (expect as { web: T }).web;
  }
  return expect as T;
}
