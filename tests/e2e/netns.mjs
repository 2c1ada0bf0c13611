// A private network of this machine for whole-program tests that need more
// than one device: network namespaces joined by veth pairs to a bridge that
// has no route out, a program driven inside each namespace, and TCP relays
// that make a server of the test appear on a namespace's own loopback.
// Needs root; `namespacesSkip` says why it cannot run elsewhere.
import { execFileSync, spawn } from 'node:child_process';
import { once } from 'node:events';
import { createConnection, createServer } from 'node:net';

import { ProgramDriver, waitFor } from './harness.mjs';

export function ip(...args) {
  return execFileSync('ip', args, { stdio: ['ignore', 'pipe', 'pipe'] }).toString();
}

// Runs every step, even after one failed; the first failure is thrown at the end.
export async function all(steps) {
  let failure = null;
  for (const step of steps) {
    try {
      await step();
    } catch (error) {
      failure ??= error;
    }
  }
  if (failure) throw failure;
}

/** A reason to skip (not root, namespaces refused), or false. `tag` keeps the probe's name apart. */
export function namespacesSkip(tag) {
  if (process.getuid?.() !== 0) return 'needs root for network namespaces';
  try {
    ip('netns', 'add', `tessaro-e2e-${tag}-probe`);
    ip('netns', 'del', `tessaro-e2e-${tag}-probe`);
    return false;
  } catch (error) {
    return `network namespaces not allowed here: ${String(error.stderr ?? error).trim()}`;
  }
}

// A /24 of 10/8 rarely in use (the program lists only private addresses as
// LAN addresses) that no interface of this machine has yet: test files of
// other checkouts may run at the same time.
function freeSubnet() {
  const taken = ip('-o', '-4', 'addr', 'show');
  for (let i = 0; i < 500; i += 1) {
    const n = process.pid + i * 7919;
    const subnet = `10.${200 + (n % 50)}.${(n >> 6) % 250}`;
    if (!taken.includes(` ${subnet}.`)) return subnet;
  }
  throw new Error('no free private subnet for the test bridge');
}

/**
 * Makes a bridge with `sides.length` namespaces on it. `tag` (up to 4
 * letters or digits) keeps interface and namespace names apart from other
 * test files. Each space: {ns, ip}; the bridge's own address is `gateway`.
 * Nothing from inside can leave the machine: there is no default route.
 * `close()` removes whatever was made, also after a failure half-way.
 */
export function makeNetwork(tag, sides) {
  const subnet = freeSubnet();
  const bridge = `tsbr${tag}`;
  const spaces = sides.map((side, i) => ({
    ns: `tessaro-e2e-${tag}-${side}`,
    outer: `tsv${tag}${side}`,
    inner: `tsi${tag}${side}`,
    ip: `${subnet}.${i + 1}`,
  }));
  const network = {
    subnet,
    bridge,
    spaces,
    gateway: `${subnet}.254`,
    made: [],
    close() {
      // Deleting a namespace removes its end of the veth pair, and with it the outer end.
      for (const undo of network.made.splice(0).reverse()) {
        try {
          undo();
        } catch {
          // Gone already.
        }
      }
    },
  };
  try {
    ip('link', 'add', bridge, 'type', 'bridge');
    network.made.push(() => ip('link', 'del', bridge));
    ip('addr', 'add', `${network.gateway}/24`, 'brd', '+', 'dev', bridge);
    ip('link', 'set', bridge, 'up');
    for (const s of spaces) {
      ip('netns', 'add', s.ns);
      network.made.push(() => ip('netns', 'del', s.ns));
      ip('link', 'add', s.outer, 'type', 'veth', 'peer', 'name', s.inner);
      network.made.push(() => ip('link', 'del', s.outer));
      ip('link', 'set', s.outer, 'master', bridge);
      ip('link', 'set', s.outer, 'up');
      ip('link', 'set', s.inner, 'netns', s.ns);
      // With its broadcast address, and a way for 255.255.255.255 (discovery
      // sends there too) onto the bridge alone.
      ip('-n', s.ns, 'addr', 'add', `${s.ip}/24`, 'brd', '+', 'dev', s.inner);
      ip('-n', s.ns, 'link', 'set', s.inner, 'up');
      ip('-n', s.ns, 'link', 'set', 'lo', 'up');
      ip('-n', s.ns, 'route', 'add', '255.255.255.255/32', 'dev', s.inner);
    }
  } catch (error) {
    network.close();
    throw error;
  }
  return network;
}

// A program driven through a WebKitWebDriver that runs inside a namespace and
// listens on that namespace's bridge address; `env` adds to the environment
// the driver hands the program.
export class SpacedProgram extends ProgramDriver {
  constructor(space, { env = {} } = {}) {
    super();
    this.space = space;
    this.extraEnv = env;
  }

  async start() {
    const port = 40_000 + (process.pid % 5_000);
    this.url = `http://${this.space.ip}:${port}`;
    const env = { ...process.env, ...this.extraEnv, XDG_DATA_HOME: `${this.dataHome}/data`, XDG_CACHE_HOME: `${this.dataHome}/cache` };
    delete env.TESSARO_LAN_LOOPBACK_ONLY;
    this.driver = spawn('ip', ['netns', 'exec', this.space.ns, 'WebKitWebDriver', `--port=${port}`, `--host=${this.space.ip}`], {
      env,
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    let driverErr = '';
    this.driver.stderr.on('data', (d) => (driverErr += d));
    await waitFor('WebKitWebDriver in its namespace', async () => {
      try {
        return (await fetch(this.url + '/status')).ok;
      } catch {
        if (this.driver.exitCode !== null) throw new Error(`WebKitWebDriver exited: ${driverErr}`);
        return false;
      }
    }, 30_000);
    await this.openSession();
  }
}

/** Every program stopped (its LAN session left first), then the network removed, whatever failed. */
export function closeAll(programs, network) {
  return all([
    ...programs.map((p) => async () => {
      await p.invoke('local_session_leave', {}).catch(() => {});
      await p.stop();
    }),
    () => network?.close(),
  ]);
}

// Forwards every connection on host:port to the target; ends when its
// standard input closes, so it never outlives the test that started it.
const RELAY = `
const net = require('node:net');
const [host, port, toHost, toPort] = process.argv.slice(1);
const server = net.createServer((inbound) => {
  const outbound = net.connect(Number(toPort), toHost);
  inbound.pipe(outbound).pipe(inbound);
  inbound.on('error', () => outbound.destroy());
  outbound.on('error', () => inbound.destroy());
});
server.listen(Number(port), host, () => process.stdout.write('listening\\n'));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
`;

/**
 * Makes target (host, port) reachable as 127.0.0.1:port inside the namespace
 * `ns` (the root namespace when ns is null, on a free port). Resolves to
 * {port, close()} once it accepts connections.
 */
export async function relay(ns, port, target) {
  if (ns === null) {
    const open = new Set();
    const server = createServer((inbound) => {
      const outbound = createConnection(target.port, target.host);
      for (const socket of [inbound, outbound]) {
        open.add(socket);
        socket.on('close', () => open.delete(socket));
      }
      inbound.pipe(outbound).pipe(inbound);
      inbound.on('error', () => outbound.destroy());
      outbound.on('error', () => inbound.destroy());
    });
    server.listen(port, '127.0.0.1');
    await once(server, 'listening');
    return {
      port: server.address().port,
      close: () => new Promise((done) => {
        server.close(() => done());
        for (const socket of open) socket.destroy();
      }),
    };
  }
  const child = spawn('ip', ['netns', 'exec', ns, process.execPath, '-e', RELAY, '127.0.0.1', String(port), target.host, String(target.port)], {
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  const close = async () => {
    if (child.exitCode !== null || child.signalCode !== null) return;
    const ended = once(child, 'exit');
    child.stdin.end();
    child.kill();
    await ended;
  };
  try {
    await waitFor(`the relay into ${ns}`, () => {
      if (child.exitCode !== null) throw new Error(`relay into ${ns} ended: ${output}`);
      return output.includes('listening');
    });
  } catch (error) {
    await close();
    throw error;
  }
  return { port, close };
}
