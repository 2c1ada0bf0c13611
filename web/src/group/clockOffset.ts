// Offset of a remote clock against this device's clock, from request and
// reply times: the sample with the shortest round trip is the least
// disturbed by the network, so it wins.

const MAX_SAMPLES = 8;
const MAX_ROUND_TRIP_MS = 10_000;

interface Sample {
  roundTrip: number;
  offset: number;
}

export class ClockOffsetEstimator {
  private samples: Sample[] = [];

  /** The new estimate, or null when the sample is unusable. */
  sample(sent: number, received: number, server: number): number | null {
    if (!Number.isFinite(sent) || !Number.isFinite(received) || !Number.isFinite(server)) return null;
    const roundTrip = received - sent;
    if (roundTrip < 0 || roundTrip > MAX_ROUND_TRIP_MS) return null;
    const offset = server - sent - roundTrip / 2;
    if (!Number.isFinite(offset)) return null;
    this.samples.push({ roundTrip, offset });
    if (this.samples.length > MAX_SAMPLES) this.samples.shift();
    let best = this.samples[0];
    // Later samples win ties.
    for (const s of this.samples) if (s.roundTrip <= best.roundTrip) best = s;
    return best.offset;
  }

  reset(): void {
    this.samples = [];
  }
}
