// The command bridge under hostile messages, through the real script-message
// handler of the running program: whatever a page script posts, the program
// answers with a clear text and lives on. The shell's own framework commands
// read their arguments with the same reader and texts as the program's.
// Run with `node --test tests/e2e/` under a display.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';

import { ProgramDriver, skip } from './harness.mjs';

const program = new ProgramDriver();

before(async () => {
  if (!skip) await program.start();
});

after(async () => {
  if (!skip) await program.stop();
  rmSync(join(program.dataHome, 'large.txt'), { force: true });
});

// Posts a raw message to the handler the bridge script uses, bypassing
// invoke; answers the handler's reply decoded, or {failed}.
function post(message) {
  return program.execAsync(
    `const done = arguments[arguments.length - 1];
     const message = arguments[0].deep
       ? arguments[0].head + '['.repeat(arguments[0].deep) + ']'.repeat(arguments[0].deep) + arguments[0].tail
       : arguments[0].value;
     window.webkit.messageHandlers.tessaro.postMessage(message).then(
       (reply) => done(JSON.parse(reply)),
       (error) => done({ failed: String(error) }));`,
    [message],
  );
}

test('a message nested 120,000 levels deep is refused for any name and the program lives on', { skip }, async () => {
  for (const name of ['path_exists', 'no_such_command', 'plugin:app|name', 'automation_emit']) {
    const reply = await post({ head: `{"name":${JSON.stringify(name)},"args":{"path":`, deep: 120_000, tail: '}}' });
    assert.equal(typeof reply.err, 'string', JSON.stringify(reply));
    assert.match(reply.err, /^invalid command message: .*(recursion|deep|nest)/i);
  }
  assert.equal(await program.alive(), true);
  assert.deepEqual(await program.invoke('path_exists', { path: '/' }), { ok: false });
  // A value nested within the limit still goes through.
  const nested = await post({ head: '{"name":"automation_emit","args":{"event":"deep","payload":', deep: 100, tail: '}}' });
  assert.deepEqual(nested, { ok: null });
});

test('malformed messages are answered with a clear text', { skip }, async () => {
  const cases = [
    '{"name":"path_exists","raw":1}',
    '{"name":"path_exists","name":"read_text","args":{"path":"/"}}',
    '{"args":{}}',
    '[1,2]',
    '{"name":',
  ];
  for (const value of cases) {
    const reply = await post({ value });
    assert.match(reply.err ?? '', /^invalid command message/, `${value}: ${JSON.stringify(reply)}`);
  }
  // An argument given twice is ambiguous: refused by name.
  assert.deepEqual(await post({ value: '{"name":"path_exists","args":{"path":"/a","path":"/b"}}' }), {
    err: 'invalid args `path` for command `path_exists`: duplicate field `path`',
  });
  assert.equal(await program.alive(), true);
});

test('framework commands read their arguments with the program reader and texts', { skip }, async () => {
  const cases = [
    [
      'plugin:event|listen',
      { event: 'x', handler: 'h' },
      'invalid args `handler` for command `listen`: invalid type: string "h", expected i64',
    ],
    [
      'plugin:window|set_size',
      {},
      'invalid args `value` for command `set_size`: command set_size missing required key value',
    ],
    [
      'plugin:dialog|open',
      { options: { multiple: 1 } },
      'invalid args `options` for command `open`: invalid type: integer `1`, expected a boolean',
    ],
    ['plugin:dialog|save', {}, 'invalid args `options` for command `save`: command save missing required key options'],
    ['plugin:opener|open_url', { url: 7 }, 'invalid args `url` for command `open_url`: invalid type: integer `7`, expected a string'],
    ['plugin:window|is_maximized', { label: 'other' }, 'window not found'],
  ];
  for (const [name, args, err] of cases) {
    assert.deepEqual(await program.invoke(name, args), { err, type: 'string' }, name);
  }
  assert.deepEqual(await program.invoke('plugin:window|is_maximized', { label: 'main' }), { ok: false });
});

// A text to compare, or what a long one looks like (a 20 MB text in an
// assertion's report would take the test runner minutes).
function short(text) {
  return typeof text === 'string' && text.length > 1000 ? `${text.slice(0, 100)}… (${text.length} characters)` : text;
}

// A command whose argument is a 20 MB string, through the page's bridge.
// From the moment its message (or its first part) goes to the program until
// its answer, status requests one after another. Answers the command's
// outcome, how long it took from there, and the longest wait of a status.
function largeBesideStatus(name, key, args) {
  return program.execAsync(
    `const done = arguments[arguments.length - 1];
     const [name, key, args] = arguments;
     const port = window.webkit.messageHandlers.tessaro;
     const post = port.postMessage;
     let sentAt = null;
     let answered = false;
     let statuses = 0;
     let longest = 0;
     const status = async () => {
       while (!answered) {
         const asked = performance.now();
         await window.__tessaro.invoke('audio_status', {});
         longest = Math.max(longest, performance.now() - asked);
         statuses += 1;
       }
     };
     let asking = null;
     port.postMessage = function (message) {
       const sent = post.call(port, message);
       if (sentAt === null && message.length > 100000) {
         sentAt = performance.now();
         asking = status();
       }
       return sent;
     };
     window.__tessaro.invoke(name, { ...args, [key]: 'x'.repeat(20000000) }).then(
       (value) => ({ ok: value }),
       (error) => ({ err: String(error) }),
     ).then(async (outcome) => {
       const took = performance.now() - sentAt;
       answered = true;
       delete port.postMessage;
       await asking;
       done({ outcome, took, longest, statuses });
     });`,
    [name, key, args],
  );
}

// While a large message is read and answered, the page's other commands are
// answered between its parts: no status request waits for a good part of it.
function assertNotHeldUp(run) {
  assert.ok(run.statuses > 0, JSON.stringify(run));
  assert.ok(run.longest < run.took / 4, `a status waited ${run.longest} ms of the ${run.took} ms the large message took`);
}

test('a 20 MB message does not hold up a status request made while it is read', { skip }, async () => {
  // Refused: the answer quotes only the start of the string.
  const seek = await largeBesideStatus('audio_seek', 'seconds', {});
  assert.equal(
    short(seek.outcome.err),
    'invalid args `seconds` for command `audio_seek`: invalid type: string "' + 'x'.repeat(64) + '…", expected f64',
  );
  assertNotHeldUp(seek);

  // Taken: saved whole, and read back whole.
  const path = join(program.dataHome, 'large.txt');
  const save = await largeBesideStatus('save_text', 'contents', { path });
  assert.deepEqual(save.outcome, { ok: null });
  assertNotHeldUp(save);
  const digest = (text) => createHash('sha256').update(text).digest('hex');
  assert.equal(digest(readFileSync(path)), digest('x'.repeat(20_000_000)));
  const read = await program.execAsync(
    `const done = arguments[arguments.length - 1];
     window.__tessaro.invoke('read_text', { path: arguments[0] }).then(
       (text) => done({ length: text.length, all: /^x*$/.test(text) }), (error) => done({ err: String(error) }));`,
    [path],
  );
  assert.deepEqual(read, { length: 20_000_000, all: true });

  // A script that goes around the bridge and posts it whole is refused unread.
  const whole = await post({ value: JSON.stringify({ name: 'audio_seek', args: { seconds: 'x'.repeat(20_000_000) } }) });
  assert.equal(short(whole.err), 'command message too large');
  assert.equal(await program.alive(), true);
});
