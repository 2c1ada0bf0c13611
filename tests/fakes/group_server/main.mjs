#!/usr/bin/env node
// Runs the fake group server on its own:
//   node main.mjs [--host ADDRESS] [--port N] [--skew MS] [--drift PPM] [--fine-clock] [--tls-cert PEM --tls-key PEM] [--control]
// --fine-clock: "server_ms" in fractions of a millisecond rather than whole ones.
// Prints "listening <origin>" once it accepts connections, and every frame
// as one JSON line on standard output; ends on SIGTERM or SIGINT. With
// --control it also ends when its standard input closes, and each line on
// standard input is one control request (JSON), answered with
// {"control": <op>, "result": ...} once done:
//   {"op":"room","code","token"}            make a room
//   {"op":"set","key","value"}              welcome, answerClocks, silent, upgrades, startAnswers, skew, drift, transitions
//   {"op":"inject","code","message"}        a message (object, or raw text) to every member
//   {"op":"error","code","message"}         an "error" message, then the sockets closed
//   {"op":"inject_binary","code","text"}    the text's bytes as a binary frame to every member
//   {"op":"flood","code","message","count"} the message `count` times to every member, at once
//   {"op":"disconnect","code"}              close the room's sockets with a closing handshake
//   {"op":"drop","code"} / {"op":"restart"} cut sockets without a closing handshake
//   {"op":"members","code"}                 the room's members
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { createInterface } from 'node:readline';
import { startGroupServer } from './group_server.mjs';

// The `ws` package comes with the interface's development packages.
const require = createRequire(new URL('../../../web/package.json', import.meta.url));
const { WebSocketServer } = require('ws');

const args = process.argv.slice(2);
const text = (name) => {
  const at = args.indexOf(name);
  return at >= 0 && at + 1 < args.length ? args[at + 1] : undefined;
};
const value = (name, fallback) => (text(name) === undefined ? fallback : Number(text(name)));
const cert = text('--tls-cert');
const key = text('--tls-key');
const tls = cert && key ? { cert: readFileSync(cert), key: readFileSync(key) } : undefined;

const now = args.includes('--fine-clock') ? () => performance.timeOrigin + performance.now() : undefined;
const server = await startGroupServer({ WebSocketServer, host: text('--host'), port: value('--port', 8787), skew: value('--skew', 0), drift: value('--drift', 0), now, tls });
const frames = server.frames;
const push = frames.push.bind(frames);
frames.push = (...entries) => {
  for (const entry of entries) process.stdout.write(JSON.stringify(entry) + '\n');
  return push(...entries);
};
process.stdout.write(`listening ${server.origin}\n`);
const stop = () => server.close().then(() => process.exit(0));
process.on('SIGTERM', stop);
process.on('SIGINT', stop);

const control = (request) => {
  switch (request.op) {
    case 'room':
      return server.createRoom(request.code, request.token);
    case 'set':
      server[request.key] = request.value;
      return true;
    case 'inject':
      server.inject(request.code, request.message);
      return true;
    case 'error':
      server.error(request.code, request.message);
      return true;
    case 'flood':
      server.flood(request.code, request.message, request.count);
      return true;
    case 'inject_binary':
      server.injectBinary(request.code, request.text);
      return true;
    case 'disconnect':
      server.disconnect(request.code);
      return true;
    case 'drop':
      server.drop(request.code);
      return true;
    case 'restart':
      server.restart();
      return true;
    case 'members':
      return server.members(request.code);
    default:
      throw new Error(`unknown control ${request.op}`);
  }
};
if (args.includes('--control')) {
  const lines = createInterface({ input: process.stdin });
  lines.on('line', (line) => {
    let request = null;
    try {
      request = JSON.parse(line);
      process.stdout.write(JSON.stringify({ control: request.op, result: control(request) ?? null }) + '\n');
    } catch (error) {
      process.stdout.write(JSON.stringify({ control: request?.op ?? null, error: String(error) }) + '\n');
    }
  });
  lines.on('close', stop);
}
