#!/usr/bin/env node
// Runs the fake group server on its own: node main.mjs [--port N] [--skew MS].
// Prints "listening <origin>" once it accepts connections, and every frame
// as one JSON line on standard output; ends on SIGTERM or SIGINT.
import { createRequire } from 'node:module';
import { startGroupServer } from './group_server.mjs';

// The `ws` package comes with the interface's development packages.
const require = createRequire(new URL('../../../web/package.json', import.meta.url));
const { WebSocketServer } = require('ws');

const args = process.argv.slice(2);
const value = (name, fallback) => {
  const at = args.indexOf(name);
  return at >= 0 && at + 1 < args.length ? Number(args[at + 1]) : fallback;
};

const server = await startGroupServer({ WebSocketServer, port: value('--port', 8787), skew: value('--skew', 0) });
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
