// The command bridge under hostile messages, through the real script-message
// handler of the running program: whatever a page script posts, the program
// answers with a clear text and lives on. The shell's own framework commands
// read their arguments with the same reader and texts as the program's.
// Run with `node --test tests/e2e/` under a display.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { ProgramDriver, skip } from './harness.mjs';

const program = new ProgramDriver();

before(async () => {
  if (!skip) await program.start();
});

after(async () => {
  if (!skip) await program.stop();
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
