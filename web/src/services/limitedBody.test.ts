// Reading a reply with a bound on its size, from bodies made of chunks as a
// network delivers them.
import { describe, expect, it } from 'vitest';
import { BodyTooLarge, readLimitedText } from './limitedBody';

/** A reply whose body arrives in these chunks, with the length it announces, if any. */
function reply(chunks: Uint8Array[], announced?: number): { response: Response; cancelled: () => boolean } {
  let cancelled = false;
  let next = 0;
  const body = new ReadableStream<Uint8Array>({
    pull(controller) {
      if (next < chunks.length) controller.enqueue(chunks[next++]);
      else controller.close();
    },
    cancel() {
      cancelled = true;
    },
  });
  const headers = announced === undefined ? undefined : { 'content-length': String(announced) };
  return { response: new Response(body, { headers }), cancelled: () => cancelled };
}

const utf8 = (text: string) => new TextEncoder().encode(text);

describe('a bounded reply', () => {
  it('joins its chunks in order, a character split between two of them included', async () => {
    const bytes = utf8('{"name":"Вступление — ✓"}');
    const cut = bytes.indexOf(0xe2) + 1;
    const chunks = [bytes.subarray(0, 5), bytes.subarray(5, cut), bytes.subarray(cut)];
    await expect(readLimitedText(reply(chunks).response, bytes.length)).resolves.toBe('{"name":"Вступление — ✓"}');
  });

  it('an empty body is empty text', async () => {
    await expect(readLimitedText(new Response(null), 10)).resolves.toBe('');
    await expect(readLimitedText(reply([]).response, 10)).resolves.toBe('');
  });

  // Each row: the chunks' sizes, the length announced, the limit, and whether it is read.
  it.each([
    { name: 'exactly the limit, in two chunks', sizes: [6, 4], announced: undefined, limit: 10, read: true },
    { name: 'one byte over, in the last chunk', sizes: [6, 5], announced: undefined, limit: 10, read: false },
    { name: 'announced over the limit, whatever it sends', sizes: [1], announced: 11, limit: 10, read: false },
    { name: 'announced within the limit but sending more', sizes: [8, 8], announced: 4, limit: 10, read: false },
  ])('$name', async ({ sizes, announced, limit, read }) => {
    const { response, cancelled } = reply(
      sizes.map((n) => new Uint8Array(n).fill(0x61)),
      announced,
    );
    const reading = readLimitedText(response, limit);
    if (read) {
      await expect(reading).resolves.toBe('a'.repeat(sizes.reduce((a, b) => a + b, 0)));
      return;
    }
    await expect(reading).rejects.toBeInstanceOf(BodyTooLarge);
    // The connection is let go rather than read to its end.
    expect(cancelled()).toBe(true);
  });
});
