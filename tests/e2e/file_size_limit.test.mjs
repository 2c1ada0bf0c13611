// The program run under a file-size limit (prlimit --fsize), which its web
// process inherits. WebKit hands a large message between the two processes
// in shared memory that counts against that limit, and drops a message past
// it without a word: the bridge passes such messages in parts. So a save past
// the limit answers its error at once instead of never, a later small save
// works, and a reply, an event or a channel value larger than the limit
// reaches the page whole.
// The texts are made in the page: WebDriver's own messages cross the same
// processes and would be dropped the same way.
// Run with `node --test tests/e2e/` under a display.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { ProgramDriver, skip } from './harness.mjs';

const LIMIT = 100_000;
const program = new ProgramDriver({ launcher: ['/usr/bin/prlimit', `--fsize=${LIMIT}:${LIMIT}`] });
const dir = mkdtempSync(join(tmpdir(), 'tessaro-fsize-'));

// At least n characters of words in Latin, Cyrillic, emoji and JSON's own
// quote and backslash, the same here and in the page.
const MAKE = `(n) => {
  const words = ['stage ', 'сцена ', '🎸 ', '"q" ', 'ü\\\\ '];
  let s = '';
  for (let i = 0; s.length < n; i++) s += words[i % words.length] + i + ' ';
  return s;
}`;
const make = eval(MAKE);

// Calls a command from the page with a text made there (after `lead`);
// answers the outcome, with the reply's length and SHA-256 in place of a text
// reply.
function callWithText(name, args, textKey, length, lead = '') {
  return program.execAsync(
    `const done = arguments[arguments.length - 1];
     const make = ${MAKE};
     const args = { ...arguments[1] };
     if (arguments[2]) args[arguments[2]] = arguments[4] + make(arguments[3]);
     window.__tessaro.invoke(arguments[0], args).then(
       async (value) => {
         if (typeof value !== 'string') return done({ ok: value ?? null });
         const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(value));
         done({ length: value.length, sha256: [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, '0')).join('') });
       },
       (error) => done({ err: String(error) }));`,
    [name, args, textKey, length, lead],
  );
}

const leftovers = () => readdirSync(dir).filter((name) => name.startsWith('.tessaro-tmp-'));

before(async () => {
  if (!skip) await program.start();
});

after(async () => {
  if (!skip) await program.stop();
  rmSync(dir, { recursive: true, force: true });
});

test('a save past the file-size limit answers its error at once, and a later save works', { skip }, async () => {
  const target = join(dir, 'project.json');
  writeFileSync(target, 'previous version');
  const failed = await callWithText('save_text', { path: target }, 'contents', 300_000);
  assert.match(failed.err ?? JSON.stringify(failed), /^File too large \(os error 27\) at path ".*\/\.tessaro-tmp-[A-Za-z0-9]{6}"$/);
  assert.equal(readFileSync(target, 'utf8'), 'previous version');
  assert.deepEqual(leftovers(), []);

  // A text over the message limit as characters, under the file limit as
  // bytes: it goes in parts and arrives whole. Its lead puts an emoji across
  // the end of the first part: the cut must not part its two halves.
  const { ok: partSize } = await program.invoke('plugin:bridge|part_size', {});
  assert.ok(partSize > 0 && partSize < LIMIT, `part size ${partSize}`);
  const head = JSON.stringify({ name: 'save_text', args: { path: target, contents: '' } }).length - '"}}'.length;
  const lead = 'x'.repeat(partSize - 1 - head) + '🎸';
  const text = lead + make(40_000);
  assert.ok(Buffer.byteLength(text) < LIMIT && text.length > 2 * partSize);
  assert.deepEqual(await callWithText('save_text', { path: target }, 'contents', 40_000, lead), { ok: null });
  assert.equal(readFileSync(target, 'utf8'), text);

  assert.deepEqual(await callWithText('save_text', { path: target, contents: 'small' }), { ok: null });
  assert.equal(readFileSync(target, 'utf8'), 'small');
});

test('a reply larger than the file-size limit reaches the page whole', { skip }, async () => {
  const path = join(dir, 'large.json');
  const text = make(300_000);
  writeFileSync(path, text);
  assert.deepEqual(await callWithText('read_text', { path }), {
    length: text.length,
    sha256: createHash('sha256').update(text).digest('hex'),
  });
});

test('an event and channel values larger than the file-size limit reach the page whole and in order', { skip }, async () => {
  const got = await program.execAsync(
    `const done = arguments[arguments.length - 1];
     const make = ${MAKE};
     const large = make(300_000);
     const seen = [];
     const note = (value) => seen.push(value === large ? 'large' : value);
     const channel = window.__TESSARO_INTERNALS__.registerChannel((index, value) => note(index + ':' + (value === large ? 'large' : value)));
     window.__tessaro.listen('fsize-probe', (e) => note(e.payload)).then(async () => {
       try {
         await window.__tessaro.invoke('automation_emit', { event: 'fsize-probe', payload: large });
         await window.__tessaro.invoke('automation_emit', { event: 'fsize-probe', payload: 'small' });
         await window.__tessaro.invoke('automation_channel', { onValues: '__CHANNEL__:' + channel, values: ['a', large, 'b'] });
       } catch (error) {
         return done({ failed: String(error) });
       }
       const end = Date.now() + 10_000;
       while (seen.length < 5 && Date.now() < end) await new Promise((r) => setTimeout(r, 20));
       done(seen);
     });`,
  );
  assert.deepEqual(got, ['large', 'small', '0:a', '1:large', '2:b']);
});
