// The whole program under a display, driven through WebKitWebDriver: the real
// window, the embedded page, the command bridge, events, channels and the
// content-security policy. Run with `node --test tests/e2e/`.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';

import { ProgramDriver, skip, waitFor } from './harness.mjs';

const program = new ProgramDriver();
const exec = (...a) => program.exec(...a);
const execAsync = (...a) => program.execAsync(...a);
const invoke = (...a) => program.invoke(...a);
let scriptServer;
let scriptHits = 0;
let dataHome;

before(async () => {
  if (skip) return;
  dataHome = program.dataHome;
  scriptServer = createServer((req, res) => {
    scriptHits++;
    res.writeHead(200, { 'content-type': 'text/javascript' });
    res.end('window.__foreignScriptRan = true;');
  });
  await new Promise((ok) => scriptServer.listen(0, '127.0.0.1', ok));
  await program.start();
});

after(async () => {
  scriptServer?.close();
  if (!skip) await program.stop();
});

test('the window shows the embedded page from the app scheme', { skip }, async () => {
  const root = await waitFor('#root content', () =>
    exec(`const r = document.querySelector('#root'); return r && r.children.length > 0 ? r.innerHTML.length : 0;`),
  );
  assert.ok(root > 0);
  const page = await exec(
    `return { href: location.href, secure: window.isSecureContext, bridge: typeof window.__tessaro };`,
  );
  assert.deepEqual(page, { href: 'tessaro://localhost/index.html', secure: true, bridge: 'object' });
  // The injected bridge cannot be replaced by the page.
  const fixed = await exec(`try { window.__TESSARO_INTERNALS__ = null; } catch (e) {}
    return typeof window.__TESSARO_INTERNALS__.invoke;`);
  assert.equal(fixed, 'function');
});

test('commands round-trip and fail with their text', { skip }, async () => {
  const file = join(dataHome, 'exists.txt');
  writeFileSync(file, 'x');
  assert.deepEqual(await invoke('path_exists', { path: file }), { ok: true });
  assert.deepEqual(await invoke('path_exists', { path: join(dataHome, 'missing') }), { ok: false });
  assert.deepEqual(await invoke('no_such_cmd', {}), {
    err: 'Command no_such_cmd not found',
    type: 'string',
  });
});

test('plugin commands follow the grants', { skip }, async () => {
  assert.deepEqual(await invoke('plugin:app|name', {}), { ok: 'Tessaro' });
  assert.deepEqual(await invoke('plugin:app|version', {}), { ok: '0.1.31' });
  assert.deepEqual(await invoke('plugin:window|is_maximized', {}), { ok: false });
  const monitor = await invoke('plugin:window|current_monitor', {});
  assert.equal(typeof monitor.ok.scaleFactor, 'number');
  assert.ok(monitor.ok.workArea.size.width > 0);
  for (const refused of ['plugin:window|close', 'plugin:window|minimize', 'plugin:dialog|message', 'plugin:log|log']) {
    const r = await invoke(refused, {});
    assert.equal(r.err, `${refused} not allowed`);
  }
  // Outside the opener's scope nothing is launched.
  for (const url of ['file:///etc/passwd', 'ftp://example.invalid/', 'javascript:alert(1)']) {
    assert.deepEqual(await invoke('plugin:opener|open_url', { url }), {
      err: `Not allowed to open url ${url}`,
      type: 'string',
    });
  }
});

test('an event emitted by a native thread reaches the page', { skip }, async () => {
  const got = await execAsync(
    `const done = arguments[arguments.length - 1];
     const seen = [];
     (async () => {
       const unlisten = await window.__tessaro.listen('e2e-event', (e) => seen.push(e));
       await window.__tessaro.invoke('automation_emit', { event: 'e2e-event', payload: { n: 1, text: 'Тест ✓' } });
       const end = Date.now() + 5000;
       while (seen.length === 0 && Date.now() < end) await new Promise((r) => setTimeout(r, 20));
       unlisten();
       await window.__tessaro.invoke('automation_emit', { event: 'e2e-event', payload: 'after unlisten' });
       await new Promise((r) => setTimeout(r, 200));
       done(seen);
     })().catch((e) => done({ failed: String(e) }));`,
  );
  assert.deepEqual(got, [{ event: 'e2e-event', payload: { n: 1, text: 'Тест ✓' } }]);
});

test('a channel delivers its values in order', { skip }, async () => {
  const values = [1, 'two', { three: 3 }, [4], null, 6.5];
  const got = await execAsync(
    `const done = arguments[arguments.length - 1];
     const seen = [];
     const id = window.__TESSARO_INTERNALS__.registerChannel((index, value) => seen.push([index, value]));
     window.__tessaro.invoke('automation_channel', { onValues: '__CHANNEL__:' + id, values: arguments[0] })
       .then(async () => {
         const end = Date.now() + 5000;
         while (seen.length < arguments[0].length && Date.now() < end) await new Promise((r) => setTimeout(r, 20));
         done(seen);
       }, (e) => done({ failed: String(e) }));`,
    [values],
  );
  assert.deepEqual(got, values.map((v, i) => [i, v]));
});

test('a script from another origin is refused by the policy', { skip }, async () => {
  const { port } = scriptServer.address();
  const outcome = await execAsync(
    `const done = arguments[arguments.length - 1];
     const violations = [];
     document.addEventListener('securitypolicyviolation', (e) =>
       violations.push({ directive: e.effectiveDirective, blocked: e.blockedURI, policy: e.originalPolicy }));
     const s = document.createElement('script');
     s.src = arguments[0];
     s.onerror = () => setTimeout(() => done({ ran: window.__foreignScriptRan === true, violations }), 100);
     s.onload = () => done({ ran: window.__foreignScriptRan === true, violations });
     document.head.appendChild(s);`,
    [`http://127.0.0.1:${port}/x.js`],
  );
  assert.equal(outcome.ran, false);
  assert.equal(scriptHits, 0);
  assert.ok(outcome.violations.length >= 1, 'a securitypolicyviolation event');
  const v = outcome.violations[0];
  assert.match(v.directive, /^script-src(-elem)?$/);
  assert.match(v.blocked, /^http:\/\/127\.0\.0\.1:\d+/);
  // The served policy is the compiled one with the bridge script's hash in script-src.
  assert.match(v.policy, /^default-src 'self'; script-src 'self'( 'sha256-[A-Za-z0-9+/]{43}=')+; style-src /);
});

// Runs last: it ends the session. The repertoire lives in local storage, so
// what the page stored must be there after the program is started again.
test('local storage survives a restart of the program', { skip }, async () => {
  const marker = `kept-${Date.now()}`;
  await exec(`localStorage.setItem('tessaro.e2e', arguments[0]);`, [marker]);
  // Give the storage a moment to reach the disk as it would in normal use.
  await new Promise((r) => setTimeout(r, 1500));
  await program.closeSession();
  await program.openSession();
  assert.equal(await exec(`return localStorage.getItem('tessaro.e2e');`), marker);
});
