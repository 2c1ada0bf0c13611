// Runs cloud calls against the fake service in virtual time: the client's
// time limits, retry pauses and polls are fake timers, while the requests
// travel over real loopback sockets. Time moves only when nothing is on the
// way: every fetch the page started has its answer, or is held by the fake.
import { createServer } from 'node:http';
import type { AddressInfo } from 'node:net';
import { vi } from 'vitest';
import type { FakeCloud } from '../../../../tests/fakes/cloud_service/fake_cloud.mjs';

const realFetch = globalThis.fetch;

// Node's fetch runs its own time limits (connecting, the headers, the body)
// on one clock tick, made with the setTimeout of the moment it first needs
// it and kept for good. Made under fake timers, moving virtual time would
// run those limits out too: a request the fake holds for 300 s would fail
// although its caller waits longer. One request here, on the real clock,
// makes the tick first.
await new Promise<void>((done, fail) => {
  const server = createServer((_request, response) => response.end());
  server.listen(0, '127.0.0.1', () => {
    const { port } = server.address() as AddressInfo;
    realFetch(`http://127.0.0.1:${port}/`)
      .then((response) => response.text())
      .then(() => server.close(() => done()), fail);
  });
});
const realImmediate = globalThis.setImmediate;
const settle = () => new Promise<void>((done) => realImmediate(done));
let open = 0;
let started = 0;
let receivedBefore = 0;
let watched: FakeCloud | undefined;
let virtual = false;

/** Installs fake timers (and clock) and a fetch that reads the whole answer before it resolves. */
export function useVirtualTime(fake?: FakeCloud): void {
  watched = fake;
  virtual = true;
  receivedBefore = fake?.received ?? 0;
  started = 0;
  open = 0;
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
  globalThis.fetch = async (input: RequestInfo | URL, init?: RequestInit) => {
    open++;
    started++;
    try {
      const response = await realFetch(input, init);
      const body = await response.text();
      return new Response(body === '' ? null : body, { status: response.status, headers: response.headers });
    } finally {
      open--;
    }
  };
}

export function useRealTime(): void {
  virtual = false;
  globalThis.fetch = realFetch;
  vi.useRealTimers();
}

/**
 * Work the page waits for outside fetch (the file double's reads and
 * uploads) counts as on its way, as a fetch does: time moving under it
 * would fire the time limit of the call that follows it. `reachesFake`: the
 * fake service receives it as a request.
 */
export function onItsWay<T>(work: () => Promise<T>, reachesFake = false): Promise<T> {
  if (!virtual) return work();
  open++;
  if (reachesFake) started++;
  return work().finally(() => open--);
}

/** Waits for the promise, moving virtual time to the next timer whenever the wire is quiet. */
export async function drive<T>(fake: FakeCloud, promise: Promise<T>, { maxSteps = 10_000 } = {}): Promise<T> {
  let settled = false;
  promise.then(
    () => (settled = true),
    () => (settled = true),
  );
  let quiet = 0;
  for (let step = 0; step < maxSteps && !settled; ) {
    await settle();
    if (settled) break;
    // A request still on its way to the fake counts as open even when a
    // request the fake held a moment ago has not yet seen its socket close.
    const arrived = watched !== fake || fake.received - receivedBefore >= started;
    quiet = open === 0 || (open <= fake.parked && arrived) ? quiet + 1 : 0;
    if (quiet < 5) continue;
    quiet = 0;
    step++;
    if (vi.getTimerCount() === 0) continue;
    await vi.advanceTimersToNextTimerAsync();
  }
  return promise;
}
