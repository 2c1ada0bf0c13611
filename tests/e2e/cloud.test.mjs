// The cloud client in the real window against the fake service on the
// loopback port the window's policy admits: a sign-in by e-mail code, two
// real files pushed through the program's digest and upload commands, and
// one fetched back through its download command.
// Run with `node --test tests/e2e/` under a display.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdirSync, readFileSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';

import { ProgramDriver, skip, waitFor } from './harness.mjs';
import { writeStereoWav } from './sound.mjs';
import { FakeCloud } from '../fakes/cloud_service/fake_cloud.mjs';

const program = new ProgramDriver();
// The one plain-http origin the window may reach besides its own.
const fake = new FakeCloud({ port: 8787 });
const EMAIL = 'stage@example.com';

// Another run on this machine may hold the port for a while: wait for it.
async function startOnFixedPort() {
  for (const end = Date.now() + 120_000; ; ) {
    try {
      return await fake.start();
    } catch (error) {
      if (error.code !== 'EADDRINUSE' || Date.now() > end) throw error;
      await new Promise((again) => setTimeout(again, 500));
    }
  }
}

before(async () => {
  if (skip) return;
  await startOnFixedPort();
  await program.start();
  await waitFor('the cloud test hook', () => program.exec('return !!window.__tessaroCloud;'));
});

after(async () => {
  if (skip) return;
  await program.stop();
  await fake.stop();
});

// Runs an async body in the page with `cloud` (the hook) and `args`; answers {ok} or {err}.
function inPage(body, args = {}) {
  return program.execAsync(
    `const done = arguments[arguments.length - 1];
     const cloud = window.__tessaroCloud;
     const args = arguments[0];
     (async () => { ${body} })().then(
       (v) => done({ ok: v === undefined ? null : v }),
       (e) => done({ err: e instanceof Error ? e.name + ': ' + e.message : String(e) }));`,
    [args],
  );
}

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

test('signs in, pushes two files through the native commands and fetches one back', { skip }, async () => {
  const base = `${fake.origin}/api`;
  const asked = await inPage(
    `window.cloudClient = new cloud.CloudClient(args.base);
     window.cloudForm = new cloud.CloudSignIn(window.cloudClient);
     window.cloudForm.setEmail(' Stage@Example.com ');
     await window.cloudForm.requestCode();
     return window.cloudForm.state;`,
    { base },
  );
  assert.equal(asked.ok?.notice, 'Код отправлен на почту', JSON.stringify(asked));
  const signed = await inPage(
    `window.cloudForm.setCode(args.code);
     await window.cloudForm.signIn();
     return { error: window.cloudForm.state.error, signedIn: window.cloudClient.signedIn };`,
    { code: fake.lastCode(EMAIL) },
  );
  assert.deepEqual(signed, { ok: { error: '', signedIn: true } });

  const library = join(program.dataHome, 'library');
  const fetched = join(program.dataHome, 'fetched');
  mkdirSync(library);
  mkdirSync(fetched);
  const files = [
    { fileName: 'Вступление.wav', path: join(library, 'Вступление.wav') },
    { fileName: 'click.wav', path: join(library, 'click.wav') },
  ];
  writeStereoWav(files[0].path, 48_000, 96_000, (i) => Math.sin((2 * Math.PI * 440 * i) / 48_000) * 0.5);
  writeStereoWav(files[1].path, 48_000, 4_800, (i) => (i % 4800 < 48 ? 0.9 : 0));
  const repertoire = {
    schemaVersion: 3,
    tracks: {
      t1: { id: 't1', title: 'Intro', hasBacking: true, blocks: [], audioStems: [{ id: 's1', name: 'Main', fileName: files[0].fileName, enabled: true, volume: 1 }] },
      t2: { id: 't2', title: 'Click', hasBacking: true, blocks: [], audioStems: [], audioName: files[1].fileName },
    },
    setlists: [], presets: [], presetGroups: [], presetDestinations: [], effectGroups: [], effects: [],
  };
  const pushed = await inPage(
    `const progress = [];
     const result = await cloud.pushCloudAudio(window.cloudClient, args.repertoire, args.files, (p) => progress.push(p));
     return { result, progress };`,
    { repertoire, files },
  );
  assert.deepEqual(pushed.ok?.result, { uploaded: 2, skipped: 0, failed: [] }, JSON.stringify(pushed));
  const messages = pushed.ok.progress.map((p) => p.message);
  assert.ok(messages.includes('Загружаю Вступление.wav') && messages.includes('Загружаю click.wav'), messages.join('\n'));
  // The upload channel reported the bytes on their way, not only the end.
  const during = pushed.ok.progress.filter((p) => p.message === 'Загружаю Вступление.wav').map((p) => p.percent);
  assert.ok(during.at(-1) > during[0], during.join(','));
  assert.equal(pushed.ok.progress.at(-1).percent, 100);

  const stored = [...fake.userByEmail(EMAIL).audio.values()];
  for (const file of files) {
    const entry = stored.find((a) => a.fileName === file.fileName);
    assert.equal(entry?.checksum, sha256(readFileSync(file.path)), file.fileName);
    assert.equal(entry.bytes.length, statSync(file.path).size);
  }
  const uploads = fake.requests.filter((r) => r.method === 'PUT' && r.path.startsWith('/bucket/upload/'));
  assert.equal(uploads.length, 2);
  assert.ok(uploads.every((r) => r.headers['x-upload-token'] && r.headers.authorization === undefined));

  // The storage refuses once: the file comes through the service with the session's token.
  const intro = stored.find((a) => a.fileName === files[0].fileName);
  fake.script(`GET /bucket/object/${intro.id}`, { status: 503, json: { error: 'busy' } });
  const got = await inPage(
    `return await cloud.fetchCloudAudio(window.cloudClient, args.id, { folder: args.folder, fileName: args.fileName, checksum: args.checksum, sizeBytes: args.sizeBytes });`,
    { id: intro.id, folder: fetched, fileName: intro.fileName, checksum: intro.checksum, sizeBytes: intro.bytes.length },
  );
  assert.equal(got.ok, join(fetched, intro.fileName), JSON.stringify(got));
  assert.deepEqual(readFileSync(got.ok), readFileSync(files[0].path));
  const content = fake.requests.find((r) => r.path === `/api/audio/${intro.id}/content`);
  assert.match(content?.headers.authorization ?? '', /^Bearer /);
  assert.deepEqual(fake.violations, []);

  // Nothing but the owner may read the window's stored data, the session among it.
  for (const dir of readdirSync(join(program.dataHome, 'data'))) {
    const mode = statSync(join(program.dataHome, 'data', dir)).mode & 0o777;
    assert.equal(mode & 0o077, 0, `${dir} has mode ${mode.toString(8)}`);
  }
});
