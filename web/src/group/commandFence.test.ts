import { describe, expect, it } from 'vitest';
import { CommandFence, parseCommandId } from './commandFence';
import { fixtures, webExpectation } from './goldenVectors';

type Expect<T> = T | { native: T; web: T };
interface Step {
  op: 'admit' | 'admissible' | 'observe';
  id: string;
  action?: unknown;
  expect?: Expect<boolean>;
}
interface FenceFixture {
  parse: { id: string; expect: Expect<{ prefix: string; counter: string } | null> }[];
  cases: { name: string; steps: Step[] }[];
}

const fixture = fixtures.commandFence as unknown as FenceFixture;

describe('command id parsing (golden vectors)', () => {
  it.each(fixture.parse.map((c) => [c.id, c] as const))('%s', (_id, c) => {
    const expected = webExpectation(c.expect);
    const parsed = parseCommandId(c.id);
    if (expected === null) expect(parsed).toBeNull();
    else expect(parsed).toEqual({ prefix: expected.prefix, counter: BigInt(expected.counter) });
  });
});

describe('command fence (golden vectors)', () => {
  it.each(fixture.cases.map((c) => [c.name, c] as const))('%s', (_name, c) => {
    const fence = new CommandFence();
    c.steps.forEach((step, index) => {
      const where = `${c.name}, step ${index} ${step.op} ${step.id}`;
      if (step.op === 'observe') fence.observe(step.id);
      else if (step.op === 'admissible') expect(fence.admissible(step.id), where).toBe(webExpectation(step.expect));
      else expect(fence.admit(step.id, step.action), where).toBe(webExpectation(step.expect));
    });
  });
});
