// A stand-in for the internet group server: creates rooms over HTTP and
// relays each room's messages over a WebSocket, with the wire messages the
// program exchanges with the real one. Everything it receives and sends is
// recorded in `frames`, so a test checks what actually crossed the wire.
//
// The WebSocket server class is passed in (the `ws` package's
// WebSocketServer), so this file needs no package of its own and both the
// interface's tests and a program run under Xvfb can load it.
import { createServer } from 'node:http';
import { createServer as createTlsServer } from 'node:https';
import { randomBytes, randomInt } from 'node:crypto';

const HEX_48 = /^[0-9a-f]{48}$/;
const HEX_64 = /^[0-9a-f]{64}$/;
const CODE = /^[0-9]{6}$/;

/**
 * options:
 * - WebSocketServer: the `ws` package's server class (required);
 * - host, port: where to listen (127.0.0.1 and a free port by default);
 * - now: the clock the server's times come from (Date.now by default);
 * - skew: milliseconds added to `now` in every "server_ms" (0 by default;
 *   may be changed while the server runs: a stepped clock);
 * - drift: how many millionths the server's clock gains on this machine's
 *   (0 by default). Without `now`, the server reads its clock (this
 *   machine's, plus skew and drift) to the whole millisecond, truncated;
 * - tls: {cert, key} in PEM: serve https and wss instead of http and ws.
 */
export async function startGroupServer(options) {
  const { WebSocketServer } = options;
  const host = options.host ?? '127.0.0.1';
  const server = {
    /** Every frame: {dir: 'in' | 'out' | 'http', code, participant, message} in order. */
    frames: [],
    rooms: new Map(),
    skew: options.skew ?? 0,
    drift: options.drift ?? 0,
    /** This machine's clock, or the one given: what a test reads the server's times against. */
    now: options.now ?? (() => Date.now()),
    /** How start requests are answered: "accept", "refuse" or "silence", per request type (release_start too). */
    startAnswers: { prepare_start: 'accept', commit_start: 'accept' },
    /** Answers for the next room-creation requests, in order: "ok", "silence", "incomplete" or {status, body}. */
    creationAnswers: [],
    /** False: clock requests are recorded but not answered. */
    answerClocks: true,
    /** False: sockets are accepted but never welcomed. */
    welcome: true,
    /** True: nothing at all is sent any more, on open sockets or new ones. */
    silent: false,
    /** "accept", "refuse" (an HTTP 503 answer) or "stall" (never answered): how socket upgrades are met. */
    upgrades: 'accept',
    /** False: a confirmation never permits a transition ("transition" is always null). */
    transitions: true,
    origin: '',
    close: null,
  };
  const waiters = new Set();
  let nextParticipant = 1;
  const heldRequests = new Set();

  const record = (entry) => {
    server.frames.push(entry);
    for (const waiter of [...waiters]) {
      if (waiter.match(entry)) {
        waiters.delete(waiter);
        waiter.resolve(entry);
      }
    }
  };

  /** Resolves with the first frame, recorded from now on or already, that matches. */
  server.waitFor = (match, { since = 0 } = {}) => {
    const found = server.frames.slice(since).find(match);
    if (found) return Promise.resolve(found);
    return new Promise((resolve) => waiters.add({ match, resolve }));
  };
  /** Messages one direction carried, optionally only of one type. */
  server.received = (type) => server.frames.filter((f) => f.dir === 'in' && (type === undefined || f.message?.type === type)).map((f) => f.message);
  server.sent = (type) => server.frames.filter((f) => f.dir === 'out' && (type === undefined || f.message?.type === type)).map((f) => f.message);

  const fine = () => performance.timeOrigin + performance.now();
  const started = fine();
  /** The server's clock minus this machine's wall clock, now, unrounded. */
  server.clockOffset = () => server.skew + server.drift * 1e-6 * (fine() - started);
  const ownClock = options.now === undefined;
  const serverMs = () => (ownClock ? Math.floor(fine() + server.clockOffset()) : server.now() + server.skew);

  const send = (room, member, message) => {
    if (server.silent || member.socket.readyState !== 1) return;
    record({ dir: 'out', code: room.code, participant: member.id, message });
    member.socket.send(JSON.stringify(message));
  };
  const broadcast = (room, message) => {
    for (const member of room.members.values()) send(room, member, message);
  };
  const roster = (room) => ({
    type: 'participants',
    participants: [...room.members.values()].map((m) => ({
      id: m.id,
      name: m.name,
      master: m.master,
      ready: m.ready,
      readyFor: m.readyFor,
      connected: true,
      startProtocol: m.native ? 4 : 2,
      queueFailureProtocol: m.native ? 1 : 0,
    })),
  });

  // The room's answer to the master's renewal of a running automatic set:
  // the permit for its next entry once every member reported readiness for
  // it, the way a LAN master grants it, on the server's clock.
  const confirmationRequired = (action) =>
    action !== null &&
    typeof action === 'object' &&
    action.confirmationRequired === true &&
    action.playing === true &&
    action.queue !== null &&
    typeof action.queue === 'object' &&
    action.queue.autoAdvance === true;
  const isIndex = (value) => Number.isSafeInteger(value) && value >= 0;
  const reportOf = (message) => {
    const { runId, planId, entryId, entryIndex } = message;
    if (typeof runId !== 'string' || typeof planId !== 'string' || typeof entryId !== 'string' || !isIndex(entryIndex)) return null;
    return { runId, planId, entryId, entryIndex };
  };
  // A report fits the running command: its run and plan, the playing entry or a later one.
  const reportMatches = (report, command) => {
    const action = command?.action;
    if (!confirmationRequired(action)) return false;
    if (command.queue_abort !== null && typeof command.queue_abort === 'object') return false;
    if (command.command_id !== report.runId || action.queue.id !== report.planId) return false;
    if (!isIndex(action.entryIndex) || report.entryIndex < action.entryIndex) return false;
    const entries = action.queue.entries;
    return Array.isArray(entries) && entries.length > report.entryIndex && entries[report.entryIndex]?.entryId === report.entryId;
  };
  // When entry k of the command's queue is planned to start: after the rest
  // of the playing entry and every entry and break up to k. None past a loop.
  const plannedStart = (command, k) => {
    const action = command.action;
    const current = action.entryIndex;
    const entries = action.queue.entries;
    if (!isIndex(current) || !Array.isArray(entries) || !(current < k) || !(k < entries.length) || typeof action.executeAt !== 'number') return null;
    let t = action.executeAt;
    for (let i = current; i < k; i++) {
      const entry = entries[i] ?? {};
      if (typeof entry.loopStartSeconds === 'number') return null;
      const from = i === current ? action.position : entry.startSeconds;
      const { durationSeconds, rate, breakAfterSec } = entry;
      if (![from, durationSeconds, rate, breakAfterSec].every((v) => typeof v === 'number')) return null;
      t += ((durationSeconds - from) / rate) * 1000 + breakAfterSec * 1000;
    }
    return Number.isFinite(t) ? t : null;
  };
  const transitionFor = (room, now) => {
    const command = room.lastCommand;
    if (!server.transitions || room.members.size === 0 || command?.command_id !== room.running?.runId) return null;
    const reports = [];
    for (const member of room.members.values()) {
      const held = member.transition;
      if (!held || !reportMatches(held.report, command) || !(held.at >= now - 700 && held.at <= now)) return null;
      reports.push(held.report);
    }
    const k = Math.min(...reports.map((r) => r.entryIndex));
    const t = plannedStart(command, k);
    if (t === null || !(t - 3500 <= now && now <= t + 100)) return null;
    const entryId = command.action.queue.entries[k]?.entryId;
    if (typeof entryId !== 'string') return null;
    return { entryId, entryIndex: k, executeAt: t };
  };

  const newRoom = (code, token) => {
    const room = { code, token, members: new Map(), lastCommand: null, recovered: false, starts: new Map(), running: null };
    server.rooms.set(code, room);
    return room;
  };
  const freeCode = () => {
    for (;;) {
      const code = String(randomInt(0, 1_000_000)).padStart(6, '0');
      if (!server.rooms.has(code)) return code;
    }
  };

  const http = (options.tls ? (handler) => createTlsServer(options.tls, handler) : createServer)((req, res) => {
    const url = new URL(req.url ?? '/', 'http://127.0.0.1');
    // A page on another origin creates rooms too.
    res.setHeader('Access-Control-Allow-Origin', '*');
    res.setHeader('Access-Control-Allow-Headers', 'content-type');
    if (req.method === 'OPTIONS') {
      res.writeHead(204).end();
      return;
    }
    if (req.method !== 'POST' || url.pathname !== '/live-sessions') {
      res.writeHead(404).end();
      return;
    }
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (chunk) => {
      body += chunk;
    });
    req.on('end', () => {
      let parsed = null;
      try {
        parsed = JSON.parse(body);
      } catch {
        parsed = null;
      }
      record({ dir: 'http', code: null, participant: null, message: { path: url.pathname, contentType: req.headers['content-type'] ?? null, body: parsed } });
      const answer = server.creationAnswers.shift() ?? 'ok';
      const reply = (status, value) => {
        res.writeHead(status, { 'content-type': 'application/json' });
        res.end(JSON.stringify(value));
      };
      if (answer === 'silence') {
        heldRequests.add(res);
        res.on('close', () => heldRequests.delete(res));
        return;
      }
      if (typeof answer === 'object') {
        reply(answer.status, answer.body);
        return;
      }
      if (parsed === null || typeof parsed !== 'object' || Array.isArray(parsed)) {
        reply(400, { error: 'Некорректный запрос' });
        return;
      }
      let room;
      if (parsed.code === undefined) {
        room = newRoom(freeCode(), randomBytes(24).toString('hex'));
      } else {
        if (typeof parsed.code !== 'string' || !CODE.test(parsed.code) || typeof parsed.master_token !== 'string' || !HEX_48.test(parsed.master_token)) {
          reply(400, { error: 'Некорректный код комнаты' });
          return;
        }
        room = server.rooms.get(parsed.code);
        if (room && room.token !== parsed.master_token) {
          reply(409, { error: 'Код комнаты уже занят' });
          return;
        }
        room ??= newRoom(parsed.code, parsed.master_token);
      }
      reply(200, answer === 'incomplete' ? { code: room.code } : { code: room.code, master_token: room.token });
    });
  });

  const wss = new WebSocketServer({ noServer: true, maxPayload: 1 << 20 });
  const stalled = new Set();
  http.on('upgrade', (req, socket, head) => {
    const url = new URL(req.url ?? '/', 'http://127.0.0.1');
    const q = url.searchParams;
    if (server.upgrades === 'stall') {
      record({ dir: 'http', code: q.get('code'), participant: null, message: { upgrade: url.pathname + url.search, stalled: true } });
      stalled.add(socket);
      socket.on('close', () => stalled.delete(socket));
      return;
    }
    if (server.upgrades === 'refuse') {
      record({ dir: 'http', code: q.get('code'), participant: null, message: { upgrade: url.pathname + url.search, refused: 'Unavailable' } });
      // The client's end of a refused connection: a test knows from it that the client is done with that attempt.
      socket.on('close', () => record({ dir: 'http', code: q.get('code'), participant: null, message: { upgrade: url.pathname + url.search, closed: true } }));
      socket.end('HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n');
      return;
    }
    const refuse = (status, reason) => {
      record({ dir: 'http', code: q.get('code'), participant: null, message: { upgrade: url.pathname + url.search, refused: reason } });
      socket.end(`HTTP/1.1 ${status} ${reason}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`);
    };
    if (url.pathname !== '/live-sessions/ws') return refuse(404, 'Not Found');
    const code = q.get('code') ?? '';
    const protocol = q.get('start_protocol');
    // A browser socket speaks start protocol 2; the native one 4 with queue failures.
    const native = protocol === '4';
    if (!(protocol === '2' || (native && q.get('queue_failure_protocol') === '1'))) return refuse(400, 'Bad Protocol');
    if (!CODE.test(code)) return refuse(400, 'Bad Code');
    const room = server.rooms.get(code);
    if (!room) return refuse(404, 'Room Not Found');
    const name = q.get('name') ?? '';
    const token = q.get('master_token');
    record({ dir: 'http', code, participant: null, message: { upgrade: url.pathname + url.search, query: Object.fromEntries(q) } });
    wss.handleUpgrade(req, socket, head, (ws) => {
      const master = token !== null && token === room.token;
      const member = { id: `p${nextParticipant++}`, name, master, ready: master, readyFor: null, socket: ws, native };
      room.members.set(member.id, member);
      ws.on('message', (data, isBinary) => {
        const text = isBinary ? null : data.toString('utf8');
        let message;
        try {
          message = JSON.parse(text);
        } catch {
          record({ dir: 'in', code, participant: member.id, message: null, raw: text });
          return;
        }
        record({ dir: 'in', code, participant: member.id, message });
        handle(room, member, message);
      });
      ws.on('close', () => {
        if (room.members.get(member.id) !== member) return;
        room.members.delete(member.id);
        broadcast(room, roster(room));
      });
      if (!server.welcome) return;
      send(room, member, {
        ...(native ? { queue_failure_protocol: 1 } : {}),
        type: 'welcome',
        code,
        master,
        participant_id: member.id,
        coordinated_start: true,
        native_start_protocol: native ? 4 : 2,
        resumed: false,
        room_recovered: room.recovered,
      });
      broadcast(room, roster(room));
    });
  });

  const handle = (room, member, message) => {
    if (message === null || typeof message !== 'object') return;
    switch (message.type) {
      case 'clock':
        if (!server.answerClocks) return;
        send(room, member, { type: 'clock', participant_id: member.id, sent_at: message.sent_at, server_ms: serverMs() });
        return;
      case 'ready':
        member.ready = message.ready === true;
        member.readyFor = member.ready && message.readyFor && typeof message.readyFor === 'object' ? message.readyFor : null;
        broadcast(room, roster(room));
        return;
      case 'resume':
        if (room.lastCommand) send(room, member, room.lastCommand);
        return;
      case 'command':
        if (!member.master) {
          send(room, member, { type: 'operation_error', message: 'Только ведущее устройство управляет группой.' });
          return;
        }
        room.recovered = false;
        room.running = null;
        room.lastCommand = { type: 'command', action: message.action, command_id: message.command_id };
        broadcast(room, room.lastCommand);
        return;
      case 'prepare_start':
      case 'commit_start': {
        const prepare = message.type === 'prepare_start';
        const reply = prepare ? 'start_prepared' : 'start_committed';
        const id = message.command_id;
        if (prepare) room.starts.set(id, message.action);
        const answer = member.master ? server.startAnswers[message.type] : 'refuse';
        if (answer === 'silence') return;
        if (answer === 'refuse') {
          send(room, member, { type: reply, command_id: id, accepted: false, message: 'Сервер отклонил запуск.' });
          return;
        }
        if (!prepare && !room.starts.has(id)) {
          send(room, member, { type: reply, command_id: id, accepted: false, message: 'Запуск не подготовлен.' });
          return;
        }
        send(room, member, { type: reply, command_id: id, accepted: true });
        if (!prepare) {
          const action = room.starts.get(id);
          room.starts.delete(id);
          const executed = action && typeof action === 'object' ? { ...action, executeAt: message.execute_at } : action;
          const command = { type: 'command', action: executed, command_id: id };
          // A deferred commit (the desktop's native start) goes out only at its release.
          if (message.deferred === true) {
            room.released ??= new Map();
            room.released.set(id, command);
            return;
          }
          room.lastCommand = command;
          room.running = { runId: id, planId: action?.queue?.id };
          broadcast(room, room.lastCommand);
        }
        return;
      }
      case 'release_start': {
        const command = room.released?.get(message.command_id);
        // Releases are accepted unless a test sets an answer for them.
        const answer = server.startAnswers.release_start ?? 'accept';
        if (answer === 'silence') return;
        if (answer === 'refuse') {
          send(room, member, { type: 'start_released', command_id: message.command_id, accepted: false, message: 'Сервер отклонил запуск.' });
          return;
        }
        if (!member.master || !command) {
          send(room, member, { type: 'start_released', command_id: message.command_id, accepted: false, message: 'Запуск не подготовлен.' });
          return;
        }
        room.released.delete(message.command_id);
        room.lastCommand = command;
        room.running = { runId: message.command_id, planId: command.action?.queue?.id };
        send(room, member, { type: 'start_released', command_id: message.command_id, accepted: true });
        broadcast(room, room.lastCommand);
        return;
      }
      case 'confirm_start':
        send(room, member, { type: 'start_confirmation', command_id: message.command_id, accepted: member.master });
        // The master's confirmation of the running start goes to every member,
        // valid for 1.5 s of the server's clock, as long as the room still runs it.
        if (member.master && room.running?.runId === message.command_id && typeof room.running.planId === 'string') {
          const now = serverMs();
          broadcast(room, {
            type: 'start_confirmed',
            runId: room.running.runId,
            planId: room.running.planId,
            validUntil: now + 1500,
            transition: transitionFor(room, now),
          });
        }
        return;
      case 'transition_ready': {
        // Each member's newest readiness for the running set, with the
        // moment it arrived; within a run a member never moves back.
        const report = reportOf(message);
        if (!report || !reportMatches(report, room.lastCommand)) return;
        const held = member.transition?.report;
        if (held && held.runId === report.runId && held.entryIndex > report.entryIndex) return;
        member.transition = { report, at: serverMs() };
        return;
      }
      case 'cancel_start':
        room.starts.delete(message.command_id);
        room.released?.delete(message.command_id);
        if (room.running?.runId === message.command_id) room.running = null;
        return;
      case 'repertoire_share':
        if (member.master && typeof message.token === 'string' && HEX_64.test(message.token)) {
          broadcast(room, { type: 'repertoire_shared', token: message.token });
        }
        return;
      default:
        return;
    }
  };

  const roomOf = (code) => {
    const room = server.rooms.get(code);
    if (!room) throw new Error(`no room ${code}`);
    return room;
  };

  /** Sends any message to every member of the room (malformed ones included). */
  server.inject = (code, message) => {
    const room = roomOf(code);
    for (const member of room.members.values()) {
      if (member.socket.readyState !== 1) continue;
      const text = typeof message === 'string' ? message : JSON.stringify(message);
      record({ dir: 'out', code, participant: member.id, message: typeof message === 'string' ? null : message, raw: text });
      member.socket.send(text);
    }
  };
  /** Sends `message` `count` times to every member as fast as its socket takes it; one frame records them all. */
  server.flood = (code, message, count) => {
    const room = roomOf(code);
    const text = typeof message === 'string' ? message : JSON.stringify(message);
    for (const member of room.members.values()) {
      if (member.socket.readyState !== 1) continue;
      record({ dir: 'out', code, participant: member.id, message: null, raw: `${count} × ${text.length} bytes`, flood: count });
      for (let i = 0; i < count && member.socket.readyState === 1; i += 1) member.socket.send(text);
    }
  };
  /** Sends `text` as a binary frame to every member of the room. */
  server.injectBinary = (code, text) => {
    const room = roomOf(code);
    for (const member of room.members.values()) {
      if (member.socket.readyState !== 1) continue;
      record({ dir: 'out', code, participant: member.id, message: null, raw: text, binary: true });
      member.socket.send(Buffer.from(text, 'utf8'), { binary: true });
    }
  };
  /** Ends every socket of the room with a closing handshake (1001, going away). */
  server.disconnect = (code) => {
    for (const member of roomOf(code).members.values()) member.socket.close(1001, 'going away');
  };
  /** A queue abort notice to the room. */
  server.abort = (code, notice) => server.inject(code, { type: 'queue_aborted', ...notice });
  /** An "error" message, after which the server closes the room's sockets. */
  server.error = (code, message) => {
    server.inject(code, { type: 'error', message });
    for (const member of roomOf(code).members.values()) member.socket.close(1008, 'error');
  };
  /** Cuts every socket of the room without a closing handshake. */
  server.drop = (code) => {
    for (const member of roomOf(code).members.values()) member.socket.terminate();
  };
  /** As if the server restarted: every socket cut; rooms come back marked as recovered. */
  server.restart = () => {
    for (const room of server.rooms.values()) {
      room.recovered = true;
      room.lastCommand = null;
      room.running = null;
      room.starts.clear();
      for (const member of room.members.values()) member.socket.terminate();
    }
  };
  /** A room made directly, as the creation request would make it. */
  server.createRoom = (code, token) => (server.rooms.get(code) ?? newRoom(code, token)).code;
  server.members = (code) => [...roomOf(code).members.values()].map(({ id, name, master, ready, readyFor, native }) => ({ id, name, master, ready, readyFor, native }));

  await new Promise((resolve, reject) => {
    http.once('error', reject);
    http.listen(options.port ?? 0, host, () => resolve());
  });
  const { port } = http.address();
  server.origin = `${options.tls ? 'https' : 'http'}://${host}:${port}`;
  server.port = port;
  server.close = async () => {
    for (const res of heldRequests) res.destroy();
    for (const socket of stalled) socket.destroy();
    for (const client of wss.clients) client.terminate();
    wss.close();
    http.closeAllConnections?.();
    await new Promise((resolve) => http.close(() => resolve()));
  };
  return server;
}
