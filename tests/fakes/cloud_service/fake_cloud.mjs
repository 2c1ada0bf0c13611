// A stand-in for the maker's cloud service and the storage it hands out
// addresses for, on 127.0.0.1. It speaks the service's JSON calls and plain
// storage PUT/GET, keeps sessions, revisions, the audio registry and stored
// bytes, records every request, and checks the wire as it goes: anything a
// real service would refuse, or that a client must never send, is answered
// as the service would and noted in `violations`.
import { createHash, randomBytes } from 'node:crypto';
import { createServer } from 'node:http';

const json = (value) => JSON.stringify(value);
const hex = (bytes) => createHash('sha256').update(bytes).digest('hex');
const token = () => randomBytes(18).toString('base64url');

/** Headers a browser or the native client may add that carry nothing of ours. */
function bearerOf(req) {
  const value = req.headers.authorization;
  if (typeof value !== 'string') return null;
  return value.startsWith('Bearer ') ? value.slice(7) : '';
}

export class FakeCloud {
  constructor({ port = 0 } = {}) {
    this.port = port;
    /** Every request in arrival order: {method, url, path, headers, body (Buffer), text, at (Date.now())}. */
    this.requests = [];
    /** What the service saw that a client must never send. */
    this.violations = [];
    this.codes = new Map();
    this.sessions = new Map();
    this.users = new Map();
    this.shares = new Map();
    this.providers = [
      { id: 's3', name: 'S3', configured: true },
      { id: 'yandex_disk', name: 'Яндекс Диск', configured: true },
      { id: 'google_drive', name: 'Google Drive', configured: true },
    ];
    /** Scripted answers by "METHOD /path" (path without query), used first-in first-out. */
    this.scripts = new Map();
    /** Options that change how the service answers. */
    this.options = {
      batchDelete: true,
      storageStatus: true,
      pathOnlyUploads: false,
      storageHeaders: null,
      cors: true,
    };
    /** Ids whose verification answers 503 (the storage lost them) until removed from the set. */
    this.unverifiable = new Set();
    this.nextId = 1;
    /** Requests held by a scripted hang or delay right now. */
    this.parked = 0;
    /** Requests received since the start, never reset. */
    this.received = 0;
    /** Bytes written by `endless` answers until their client let go. */
    this.streamed = 0;
    this.server = createServer((req, res) => this.#receive(req, res));
    this.sockets = new Set();
    this.server.on('connection', (s) => {
      this.sockets.add(s);
      s.on('close', () => this.sockets.delete(s));
    });
  }

  async start() {
    await new Promise((ok, fail) => {
      this.server.once('error', fail);
      this.server.listen(this.port, '127.0.0.1', () => ok());
    });
    this.origin = `http://127.0.0.1:${this.server.address().port}`;
    this.base = this.origin + '/api';
    return this;
  }

  async stop() {
    for (const s of this.sockets) s.destroy();
    await new Promise((ok) => this.server.close(() => ok()));
  }

  /**
   * Answers the next calls of "METHOD /api/path" with these, in order:
   * {status, json, text, headers, delayMs, hang, endless, cut, until, passThrough}.
   */
  script(key, ...answers) {
    const list = this.scripts.get(key) ?? [];
    list.push(...answers);
    this.scripts.set(key, list);
  }

  /** Forgets the requests recorded and the answers still scripted. */
  reset() {
    this.requests.length = 0;
    this.scripts.clear();
  }

  /** The requests to service paths, as "METHOD /path?query". */
  calls() {
    return this.requests.filter((r) => r.method !== 'OPTIONS').map((r) => `${r.method} ${r.url}`);
  }

  /** Signs a user in directly, as if the code had been entered. */
  signInDirect(email) {
    const user = this.#user(email);
    const t = token();
    this.sessions.set(t, user.id);
    return { token: t, userId: user.id, email };
  }

  lastCode(email) {
    return this.codes.get(email) ?? null;
  }

  userByEmail(email) {
    return this.#user(email);
  }

  /** Completes a drive connection the way the provider's return page would. */
  completeOAuth(email, provider, account) {
    const user = this.#user(email);
    user.account = { kind: provider, account, verifiedAt: new Date(Date.now() + this.nextId++).toISOString() };
  }

  /** Puts a file straight into a user's registry and storage. */
  seedAudio(email, fileName, bytes, { confirmed = true } = {}) {
    const user = this.#user(email);
    const id = `a${this.nextId++}`;
    user.audio.set(id, { id, fileName, sizeBytes: bytes.length, checksum: hex(bytes), bytes: confirmed ? Buffer.from(bytes) : null, complete: confirmed });
    return id;
  }

  #user(email) {
    let user = [...this.users.values()].find((u) => u.email === email);
    if (!user) {
      user = { id: `u${this.users.size + 1}`, email, repertoire: null, account: null, audio: new Map(), uploads: new Map() };
      this.users.set(user.id, user);
    }
    return user;
  }

  #violation(text) {
    this.violations.push(text);
  }

  async #receive(req, res) {
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const body = Buffer.concat(chunks);
    const url = req.url ?? '/';
    const path = url.split('?')[0];
    const record = { method: req.method, url, path, headers: { ...req.headers }, body, text: body.toString('utf8'), at: Date.now() };
    if (this.options.cors) {
      res.setHeader('access-control-allow-origin', '*');
      res.setHeader('access-control-expose-headers', '*');
    }
    if (req.method === 'OPTIONS') {
      res.setHeader('access-control-allow-methods', 'GET, POST, PUT, DELETE, HEAD');
      res.setHeader('access-control-allow-headers', req.headers['access-control-request-headers'] ?? '*');
      res.setHeader('access-control-max-age', '0');
      res.writeHead(204).end();
      return;
    }
    this.requests.push(record);
    this.received++;
    const scripted = this.scripts.get(`${req.method} ${path}`);
    if (scripted && scripted.length > 0) {
      const answer = scripted.shift();
      if (answer.hang) {
        // Never answers: the client's time limit must end it.
        this.parked++;
        res.on('close', () => this.parked--);
        return;
      }
      if (answer.endless) {
        // A body that never ends: spaces for as long as the client reads.
        this.parked++;
        res.writeHead(answer.status ?? 200, { 'content-type': 'application/json' });
        const chunk = Buffer.alloc(64 * 1024, 0x20);
        await new Promise((ok) => {
          res.on('close', () => {
            this.parked--;
            ok();
          });
          const pour = () => {
            while (!res.destroyed && res.write(chunk)) this.streamed += chunk.length;
            if (!res.destroyed) res.once('drain', pour);
          };
          pour();
        });
        return;
      }
      if (answer.delayMs || answer.until) {
        this.parked++;
        if (answer.delayMs) await new Promise((ok) => setTimeout(ok, answer.delayMs));
        if (answer.until) await answer.until;
        this.parked--;
      }
      if (!answer.passThrough) {
        if (res.destroyed) return;
        const text = answer.text ?? (answer.json === undefined ? '' : json(answer.json));
        const headers = { ...(text === '' ? {} : { 'content-type': 'application/json' }), ...answer.headers };
        if (answer.cut) {
          // The first half of the body, then the connection drops: an answer cut off on its way.
          const bytes = Buffer.from(text);
          res.writeHead(answer.status ?? 200, { ...headers, 'content-length': bytes.length });
          res.write(bytes.subarray(0, bytes.length >> 1), () => res.socket?.destroy());
          return;
        }
        res.writeHead(answer.status ?? 200, headers).end(text);
        return;
      }
    }
    if (res.destroyed) return;
    let answer;
    try {
      answer = path.startsWith('/api/') || path === '/api' ? this.#api(record) : this.#storage(record);
    } catch (error) {
      answer = { status: 500, json: { error: String(error?.message ?? error) } };
    }
    if (answer.bytes) {
      res.writeHead(answer.status ?? 200, { 'content-type': 'application/octet-stream', 'content-length': answer.bytes.length }).end(answer.bytes);
      return;
    }
    const text = answer.json === undefined ? '' : json(answer.json);
    res.writeHead(answer.status ?? 200, text === '' ? {} : { 'content-type': 'application/json' }).end(text);
  }

  // ---- the service's calls ------------------------------------------------

  #api(r) {
    const path = r.path.slice(4);
    const hasBody = r.body.length > 0;
    const contentType = r.headers['content-type'];
    if (hasBody !== (contentType !== undefined)) this.#violation(`content-type ${contentType ?? 'missing'} with ${hasBody ? 'a' : 'no'} body on ${r.method} ${r.url}`);
    if (hasBody && contentType !== 'application/json') this.#violation(`content-type ${contentType} on ${r.method} ${r.url}`);
    let input = null;
    if (hasBody) {
      try {
        input = JSON.parse(r.text);
      } catch {
        return { status: 400, json: { error: 'body is not JSON' } };
      }
    }
    const open = (method, pattern) => r.method === method && pattern.test(path);
    // Calls that never carry the user's token.
    const shareAudio = /^\/repertoire-shares\/([^/]+)\/audio\/([^/]+)(\/url)?$/.exec(path);
    if (open('POST', /^\/auth\/code$/) || open('POST', /^\/auth\/session$/) || (r.method === 'GET' && /^\/repertoire-shares\/[^/]+/.test(path))) {
      if (r.headers.authorization !== undefined) this.#violation(`authorization sent on ${r.method} ${r.url}`);
      if (open('POST', /^\/auth\/code$/)) {
        if (!input || typeof input.email !== 'string' || Object.keys(input).length !== 1) return { status: 400, json: { error: 'bad body' } };
        const code = String(100000 + this.nextId++ * 7919 % 900000);
        this.codes.set(input.email, code);
        return { json: {} };
      }
      if (open('POST', /^\/auth\/session$/)) {
        if (!input || typeof input.email !== 'string' || typeof input.code !== 'string' || typeof input.device !== 'string')
          return { status: 400, json: { error: 'bad body' } };
        if (this.codes.get(input.email) !== input.code) return { status: 400, json: { error: 'Неверный код' } };
        this.codes.delete(input.email);
        const s = this.signInDirect(input.email);
        return { json: { token: s.token, user_id: s.userId, email: input.email } };
      }
      if (shareAudio) return this.#shareAudio(decodeURIComponent(shareAudio[1]), decodeURIComponent(shareAudio[2]), shareAudio[3] !== undefined, r);
      const share = this.shares.get(decodeURIComponent(path.slice('/repertoire-shares/'.length)));
      if (!share) return { status: 404, json: { error: 'Ссылка не найдена' } };
      const owner = this.users.get(share.userId);
      return { json: { project: share.project, audio: share.audioIds.map((id) => this.#listed(owner.audio.get(id))).filter(Boolean) } };
    }
    const bearer = bearerOf(r);
    const user = bearer ? this.users.get(this.sessions.get(bearer)) : undefined;
    if (!user) {
      if (bearer === null) this.#violation(`no token on ${r.method} ${r.url}`);
      return { status: 401, json: { error: 'Сессия истекла. Войдите снова.' } };
    }
    if (open('DELETE', /^\/auth\/session$/)) {
      this.sessions.delete(bearer);
      return {};
    }
    if (open('GET', /^\/repertoire$/)) {
      const rep = user.repertoire;
      return { json: rep && { revision: rep.revision, updated_at: rep.updatedAt, document: rep.document, storage_backed: true } };
    }
    if (open('PUT', /^\/repertoire$/)) {
      if (!input || typeof input.document !== 'object' || !(input.base_revision === null || Number.isSafeInteger(input.base_revision)))
        return { status: 400, json: { error: 'bad body' } };
      const current = user.repertoire?.revision ?? null;
      if (input.base_revision !== current) return { status: 409, json: { error: 'Репертуар изменён на другом устройстве', revision: current } };
      user.repertoire = { revision: (current ?? 0) + 1, updatedAt: new Date().toISOString(), document: input.document };
      return { json: { revision: user.repertoire.revision } };
    }
    if (open('GET', /^\/storage\/account$/)) return { json: user.account };
    if (open('PUT', /^\/storage\/account$/)) {
      const keys = ['endpoint', 'region', 'bucket', 'access_key', 'secret_key'];
      if (!input || Object.keys(input).sort().join() !== [...keys].sort().join() || keys.some((k) => typeof input[k] !== 'string'))
        return { status: 400, json: { error: 'bad body' } };
      // The client checks the form before the keys leave it: an empty field or
      // an endpoint that is not https never reaches the service.
      const empty = keys.filter((k) => input[k] === '');
      if (empty.length > 0) {
        this.#violation(`storage account with an empty ${empty.join(', ')}`);
        return { status: 400, json: { error: 'Заполните все поля' } };
      }
      if (!input.endpoint.startsWith('https://')) {
        this.#violation(`storage account endpoint ${input.endpoint}`);
        return { status: 400, json: { error: 'Endpoint должен использовать HTTPS' } };
      }
      user.account = {
        kind: 's3',
        endpoint: input.endpoint,
        region: input.region,
        bucket: input.bucket,
        accessKeyHint: '…' + input.access_key.slice(-4),
        verifiedAt: new Date(Date.now() + this.nextId++).toISOString(),
      };
      return { json: user.account };
    }
    if (open('DELETE', /^\/storage\/account$/)) {
      user.account = null;
      return {};
    }
    if (open('GET', /^\/storage\/providers$/)) return { json: this.providers };
    if (open('GET', /^\/storage\/status$/)) {
      if (!this.options.storageStatus) return { status: 404, json: { error: 'not found' } };
      return { json: { objectCount: user.audio.size } };
    }
    const oauth = /^\/storage\/oauth\/([^/]+)$/.exec(path);
    if (oauth && r.method === 'POST') {
      const provider = decodeURIComponent(oauth[1]);
      if (!this.providers.some((p) => p.id === provider && p.id !== 's3')) return { status: 404, json: { error: 'unknown provider' } };
      return { json: { authorization_url: this.oauthUrl ?? `https://oauth.example.test/authorize?provider=${provider}` } };
    }
    if (open('GET', /^\/audio$/)) return { json: [...user.audio.values()].map((a) => this.#listed(a)) };
    if (r.method === 'DELETE' && path === '/audio') {
      if (!this.options.batchDelete) return { status: 404, json: { error: 'not found' } };
      if (r.url !== '/api/audio?batch_size=1') this.#violation(`batch delete as ${r.url}`);
      const first = user.audio.keys().next();
      if (!first.done) user.audio.delete(first.value);
      return { json: { removed: first.done ? 0 : 1, remaining: user.audio.size } };
    }
    if (open('POST', /^\/audio$/)) return this.#register(user, input);
    const one = /^\/audio\/([^/]+)(\/(verify|complete|url|content))?$/.exec(path);
    if (one) {
      const id = decodeURIComponent(one[1]);
      const entry = user.audio.get(id);
      const what = one[3];
      if (!entry) return { status: 404, json: { error: 'Аудиофайл не найден' } };
      if (r.method === 'DELETE' && !what) {
        user.audio.delete(id);
        return {};
      }
      if (r.method === 'POST' && what === 'verify') {
        if (this.unverifiable.has(id) || !entry.complete || !entry.bytes) return { status: 503, json: { error: 'Хранилище недоступно' } };
        return { json: { verified: true } };
      }
      if (r.method === 'POST' && what === 'complete') {
        const upload = user.uploads.get(id);
        if (!upload || !upload.received) return { status: 409, json: { error: 'Файл не загружен' } };
        entry.bytes = upload.received;
        entry.complete = true;
        user.uploads.delete(id);
        this.unverifiable.delete(id);
        return { json: { id } };
      }
      if (r.method === 'GET' && what === 'url') return this.#storageAddress(entry);
      if (r.method === 'GET' && what === 'content') {
        if (!entry.bytes) return { status: 404, json: { error: 'Нет данных' } };
        return { bytes: entry.bytes };
      }
    }
    const shares = r.method === 'POST' && path === '/repertoire-shares';
    if (shares) {
      if (!input || typeof input.project !== 'object' || !Array.isArray(input.audioIds)) return { status: 400, json: { error: 'bad body' } };
      // Share tokens are 64 lower-case hexadecimal characters.
      const t = randomBytes(32).toString('hex');
      this.shares.set(t, { userId: user.id, project: input.project, audioIds: input.audioIds });
      return { json: { token: t } };
    }
    return { status: 404, json: { error: 'not found' } };
  }

  #listed(a) {
    return a && { id: a.id, file_name: a.fileName, size_bytes: a.sizeBytes, checksum: a.checksum };
  }

  #register(user, input) {
    const ok =
      input &&
      typeof input.file_name === 'string' &&
      input.file_name !== '' &&
      Number.isSafeInteger(input.size_bytes) &&
      input.size_bytes >= 0 &&
      typeof input.checksum === 'string' &&
      /^[0-9a-f]{64}$/.test(input.checksum) &&
      (input.repair_id === undefined || typeof input.repair_id === 'string');
    if (!ok) return { status: 400, json: { error: 'bad body' } };
    let entry;
    if (input.repair_id !== undefined) {
      entry = user.audio.get(input.repair_id);
      if (!entry) return { status: 404, json: { error: 'Аудиофайл не найден' } };
      if (entry.fileName !== input.file_name || entry.checksum !== input.checksum || entry.sizeBytes !== input.size_bytes)
        return { status: 409, json: { error: 'Файл отличается от записи' } };
    } else {
      const same = [...user.audio.values()].find((a) => a.fileName === input.file_name && a.checksum === input.checksum && a.complete);
      if (same) return { json: { id: same.id, upload_url: null, already_present: true } };
      // A new version of a name replaces the old entry.
      for (const [id, a] of user.audio) if (a.fileName === input.file_name) user.audio.delete(id);
      entry = { id: `a${this.nextId++}`, fileName: input.file_name, sizeBytes: input.size_bytes, checksum: input.checksum, bytes: null, complete: false };
      user.audio.set(entry.id, entry);
    }
    const uploadToken = token();
    const key = `${user.id}.${entry.id}.${uploadToken}`;
    user.uploads.set(entry.id, { key, headerValue: uploadToken, received: null });
    this.storageKeys ??= new Map();
    this.storageKeys.set(key, { user, id: entry.id });
    const path = `/bucket/upload/${key}`;
    return {
      json: {
        id: entry.id,
        upload_url: this.options.pathOnlyUploads ? path : this.origin + path,
        upload_headers: { 'x-upload-token': uploadToken },
        already_present: false,
      },
    };
  }

  #storageAddress(entry) {
    const headers = this.options.storageHeaders ?? {};
    return { json: { url: `${this.origin}/bucket/object/${encodeURIComponent(entry.id)}?sig=${token()}`, headers } };
  }

  #shareAudio(shareToken, id, wantsUrl) {
    const share = this.shares.get(shareToken);
    if (!share || !share.audioIds.includes(id)) return { status: 404, json: { error: 'not found' } };
    const entry = this.users.get(share.userId).audio.get(id);
    if (!entry) return { status: 404, json: { error: 'not found' } };
    if (wantsUrl) return this.#storageAddress(entry);
    return entry.bytes ? { bytes: entry.bytes } : { status: 404, json: { error: 'Нет данных' } };
  }

  // ---- the storage behind the addresses it hands out ----------------------

  #storage(r) {
    if (r.headers.authorization !== undefined && !(this.options.storageHeaders && 'Authorization' in this.options.storageHeaders))
      this.#violation(`authorization sent to storage ${r.method} ${r.url}`);
    const upload = /^\/bucket\/upload\/([^/]+)$/.exec(r.path);
    if (upload && r.method === 'PUT') {
      const slot = this.storageKeys?.get(upload[1]);
      const pending = slot && slot.user.uploads.get(slot.id);
      if (!pending || pending.key !== upload[1]) return { status: 403, json: { error: 'expired' } };
      if (r.headers['x-upload-token'] !== pending.headerValue) {
        this.#violation(`upload without its header to ${r.url}`);
        return { status: 403, json: { error: 'signature' } };
      }
      const entry = slot.user.audio.get(slot.id);
      if (r.body.length !== entry.sizeBytes || hex(r.body) !== entry.checksum) {
        this.#violation(`upload of ${entry.fileName} does not match its registration`);
        return { status: 400, json: { error: 'checksum' } };
      }
      pending.received = r.body;
      return {};
    }
    const object = /^\/bucket\/object\/([^/]+)$/.exec(r.path);
    if (object && r.method === 'GET') {
      for (const user of this.users.values()) {
        const entry = user.audio.get(decodeURIComponent(object[1]));
        if (entry?.bytes) return { bytes: entry.bytes };
      }
      return { status: 404, json: { error: 'no such object' } };
    }
    return { status: 404, json: { error: 'not found' } };
  }
}

export async function startFakeCloud(options) {
  return new FakeCloud(options).start();
}
