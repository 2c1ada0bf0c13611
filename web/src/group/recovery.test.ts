import { describe, expect, it } from 'vitest';
import { fixtures } from './goldenVectors';
import { GroupRecovery } from './recovery';

interface Step {
  op: 'accept' | 'lose';
  message?: unknown;
  expect?: boolean;
  recovering?: boolean;
}

describe('reconnect recovery (golden vectors)', () => {
  const cases = (fixtures.recovery as { cases: { name: string; steps: Step[] }[] }).cases;
  it.each(cases.map((c) => [c.name, c] as const))('%s', (_name, c) => {
    const recovery = new GroupRecovery();
    c.steps.forEach((step, index) => {
      if (step.op === 'lose') {
        recovery.startWaiting();
        return;
      }
      expect(recovery.accept(step.message), `step ${index}`).toBe(step.expect);
      if (step.recovering !== undefined) expect(recovery.waiting, `step ${index}`).toBe(step.recovering);
    });
  });
});
