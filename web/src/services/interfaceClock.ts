// The interface's clock for scheduled starts: the wall-clock time when the
// page loaded plus the monotonic time since, in milliseconds. Unlike
// Date.now() it never jumps when the system clock is set.

export function interfaceNow(): number {
  return performance.timeOrigin + performance.now();
}
