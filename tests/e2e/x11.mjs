// A small X11 client for the whole-program tests: finds a new top-level
// window (a GTK dialog outside the web view that WebDriver drives), focuses
// it and types into it with the XTEST extension, as the musician would.
import { createConnection } from 'node:net';

const pad4 = (n) => (n + 3) & ~3;

export class X11 {
  static async open(number) {
    const x = new X11();
    x.socket = createConnection(`/tmp/.X11-unix/X${number}`);
    x.buffer = Buffer.alloc(0);
    x.waiters = [];
    x.socket.on('data', (d) => {
      x.buffer = Buffer.concat([x.buffer, d]);
      x.pump();
    });
    await new Promise((ok, fail) => x.socket.once('connect', ok).once('error', fail));
    const setup = Buffer.alloc(12);
    setup.write('l', 0);
    setup.writeUInt16LE(11, 2);
    x.socket.write(setup);
    const head = await x.take(8);
    if (head[0] !== 1) throw new Error('the X server refused the connection');
    const data = await x.take(head.readUInt16LE(6) * 4);
    x.minKeycode = data[26];
    x.maxKeycode = data[27];
    const vendor = data.readUInt16LE(16);
    const formats = data[21];
    x.root = data.readUInt32LE(32 + pad4(vendor) + 8 * formats);
    return x;
  }

  pump() {
    while (this.waiters.length > 0 && this.buffer.length >= this.waiters[0].n) {
      const { n, ok } = this.waiters.shift();
      const chunk = this.buffer.subarray(0, n);
      this.buffer = this.buffer.subarray(n);
      ok(Buffer.from(chunk));
    }
  }

  take(n) {
    return new Promise((ok) => {
      this.waiters.push({ n, ok });
      this.pump();
    });
  }

  // One request; its reply (events skipped), or null for a request without one.
  async request(bytes, replied = true) {
    this.socket.write(bytes);
    if (!replied) return null;
    for (;;) {
      const head = await this.take(32);
      if (head[0] === 0) throw new Error(`X error ${head[1]} for request ${bytes[0]}`);
      if (head[0] !== 1) continue;
      const rest = await this.take(head.readUInt32LE(4) * 4);
      return Buffer.concat([head, rest]);
    }
  }

  static req(opcode, data, minor = 0) {
    const b = Buffer.alloc(4 + pad4(data.length));
    b[0] = opcode;
    b[1] = minor;
    b.writeUInt16LE(b.length / 4, 2);
    data.copy(b, 4);
    return b;
  }

  async init() {
    const name = Buffer.from('XTEST');
    const q = Buffer.alloc(4 + pad4(name.length));
    q.writeUInt16LE(name.length, 0);
    name.copy(q, 4);
    const ext = await this.request(X11.req(98, q));
    if (ext[8] !== 1) throw new Error('the X server has no XTEST');
    this.xtest = ext[9];
    const count = this.maxKeycode - this.minKeycode + 1;
    const m = Buffer.alloc(4);
    m[0] = this.minKeycode;
    m[1] = count;
    const map = await this.request(X11.req(101, m));
    const per = map[1];
    this.keys = new Map();
    for (let k = 0; k < count; k++) {
      for (let level = 0; level < Math.min(per, 2); level++) {
        const sym = map.readUInt32LE(32 + (k * per + level) * 4);
        if (sym !== 0 && !this.keys.has(sym)) this.keys.set(sym, { code: k + this.minKeycode, shift: level === 1 });
      }
    }
  }

  async viewableChildren() {
    const w = Buffer.alloc(4);
    w.writeUInt32LE(this.root);
    const tree = await this.request(X11.req(15, w));
    const n = tree.readUInt16LE(16);
    const out = [];
    for (let i = 0; i < n; i++) {
      const id = tree.readUInt32LE(32 + i * 4);
      const a = Buffer.alloc(4);
      a.writeUInt32LE(id);
      const attrs = await this.request(X11.req(3, a));
      if (attrs[26] === 2) out.push(id);
    }
    return out;
  }

  async focus(window) {
    const b = Buffer.alloc(8);
    b.writeUInt32LE(window, 0);
    const r = X11.req(42, b);
    r[1] = 1; // revert to the pointer root
    await this.request(r, false);
  }

  fake(type, code) {
    const b = Buffer.alloc(32);
    b[0] = type;
    b[1] = code;
    b.writeUInt32LE(this.root, 8);
    return this.request(X11.req(this.xtest, b, 2), false);
  }

  async key(sym) {
    const k = this.keys.get(sym);
    if (!k) throw new Error(`no key for keysym ${sym.toString(16)}`);
    const shift = this.keys.get(0xffe1).code;
    if (k.shift) await this.fake(2, shift);
    await this.fake(2, k.code);
    await this.fake(3, k.code);
    if (k.shift) await this.fake(3, shift);
  }

  async type(text) {
    for (const c of text) await this.key(c.codePointAt(0));
  }

  // Waits for every request sent so far to be handled (GetInputFocus).
  sync() {
    return this.request(X11.req(43, Buffer.alloc(0)));
  }

  close() {
    this.socket.destroy();
  }
}


// Answers the folder dialog that `open` brings up with `folder` (an absolute
// path of lower-case letters, digits and "/", typed key by key); `chosen`
// tells when the program has taken it.
export async function answerFolderDialog(display, open, folder, chosen, waitFor) {
  const x = await X11.open(display);
  try {
    await x.init();
    const before = new Set(await x.viewableChildren());
    await open();
    const dialog = await waitFor('the folder dialog', async () => (await x.viewableChildren()).find((w) => !before.has(w)));
    // Let the dialog settle before it takes the keyboard.
    await new Promise((r) => setTimeout(r, 50));
    await x.focus(dialog);
    // "/" opens the dialog's location entry, which takes the keys that follow
    // once it is shown (a real window: no virtual time to wait on); the path
    // and Return choose the folder.
    await x.type('/');
    await x.sync();
    await new Promise((r) => setTimeout(r, 300));
    await x.type(folder.slice(1));
    await x.sync();
    await new Promise((r) => setTimeout(r, 300));
    await x.key(0xff0d);
    await x.sync();
    await waitFor('the chosen folder', chosen, 10_000).catch(async () => {
      // Return on a folder's path may only open it: a second Return chooses the open folder.
      await x.key(0xff0d);
      await x.sync();
      await waitFor('the chosen folder', chosen, 10_000);
    });
  } finally {
    x.close();
  }
}
