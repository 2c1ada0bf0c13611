// A companion host for the whole-program tests: listens on 127.0.0.1:47621
// (the port the program always dials), records every request line it
// receives and the connection it came on, and answers each one line by a
// script the test sets.
import { createServer } from 'node:net';

export const HOST_PORT = 47621;

// An answer the host writes `ms` after its request came in, and lines it
// writes unasked, each [ms, reply] that long after the request came in,
// whatever the connection carries by then.
export class Timed {
  constructor(reply, ms, unasked = []) {
    this.reply = reply;
    this.ms = ms;
    this.unasked = unasked;
  }
}

export class FakeCompanionHost {
  // answer(request, connection) -> reply object (a line of JSON is written
  // back at once), or a Timed one. `connection` is the one the request came
  // on: {id (1, 2, … in the order they were accepted), requests (how many
  // it carried before this one)}.
  constructor(answer) {
    this.answer = answer;
    this.requests = [];
    // Each request as it came: {request, connection (its id), at (Date.now())}.
    this.arrivals = [];
    // Connections accepted since the host started listening; clear() keeps it.
    this.accepted = 0;
    this.sockets = new Set();
  }

  // The port is fixed: a native test or another run may hold it for a while,
  // so binding waits for it instead of failing (that waiting serialises the runs).
  async listen(ms = 120_000) {
    const end = Date.now() + ms;
    for (;;) {
      try {
        await this.#listenOnce();
        return;
      } catch (e) {
        if (e.code !== 'EADDRINUSE' || Date.now() > end) throw e;
        await new Promise((r) => setTimeout(r, 50));
      }
    }
  }

  #listenOnce() {
    return new Promise((ok, fail) => {
      const server = createServer((socket) => this.#serve(socket));
      server.once('error', fail);
      server.listen({ port: HOST_PORT, host: '127.0.0.1', exclusive: true }, () => {
        server.off('error', fail);
        this.server = server;
        ok();
      });
    });
  }

  #serve(socket) {
    const connection = { id: ++this.accepted, requests: 0 };
    this.sockets.add(socket);
    socket.on('close', () => this.sockets.delete(socket));
    socket.on('error', () => {});
    let pending = '';
    socket.on('data', (chunk) => {
      pending += chunk.toString('utf8');
      for (let at = pending.indexOf('\n'); at >= 0; at = pending.indexOf('\n')) {
        const line = pending.slice(0, at);
        pending = pending.slice(at + 1);
        let request;
        try {
          request = JSON.parse(line);
        } catch {
          request = { unreadable: line };
        }
        this.requests.push(request);
        this.arrivals.push({ request, connection: connection.id, at: Date.now() });
        const answer = this.answer(request, { ...connection });
        connection.requests += 1;
        if (!(answer instanceof Timed)) {
          socket.write(JSON.stringify(answer) + '\n');
          continue;
        }
        const later = (ms, reply) => setTimeout(() => socket.writable && socket.write(JSON.stringify(reply) + '\n'), ms);
        later(answer.ms, answer.reply);
        for (const [ms, reply] of answer.unasked) later(ms, reply);
      }
    });
  }

  commands() {
    return this.requests.map((r) => r.command);
  }

  // The ids of the connections that carried the requests `which` picks, in
  // the order they first did.
  connectionsOf(which = () => true) {
    return [...new Set(this.arrivals.filter(({ request }) => which(request)).map((a) => a.connection))];
  }

  // Forgets what was received so far.
  clear() {
    this.requests = [];
    this.arrivals = [];
  }

  close() {
    for (const s of this.sockets) s.destroy();
    return new Promise((r) => (this.server ? this.server.close(() => r()) : r()));
  }
}
