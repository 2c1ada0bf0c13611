// The storage section of the Data pane in the real window against the fake
// cloud service over real HTTP: an S3 bucket connected through the form with
// keys typed as a hand would, the keys kept nowhere afterwards, the storage
// emptied with the armed button step by step, and then disconnected.
// Run with `node --test tests/e2e/` under a display.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';

import { cloudPane, cloudProgram } from './cloud_pane.mjs';
import { projectOf, skip, waitFor } from './harness.mjs';

const { program, fake } = cloudProgram();
const EMAIL = 'bucket@example.com';
const SECRET = 'Se3ret-typed-by-hand';
const PROBE = 'probe-kept-by-the-web-view';
const exec = (...a) => program.exec(...a);

const { text, until, openWith, openDataPane } = cloudPane(program, fake);
const SECTION = "document.querySelector('.storage-section')";

/** Presses the enabled button of that label with the pointer, as a hand would. */
async function press(label, scope = SECTION) {
  const element = await waitFor(`the button "${label}"`, () =>
    exec(
      `const b = [...(${scope}?.querySelectorAll('button') ?? [])].find((e) => e.textContent.trim() === arguments[0]);
       return b && !b.disabled ? b : null;`,
      [label],
    ),
  );
  await program.click(Object.values(element)[0]);
}

/** Types into the S3 form's field of that label. */
const type = (label, value) =>
  program.fill(
    `return [...document.querySelectorAll('.s3-form label')].find((l) => l.querySelector('span')?.textContent === arguments[0])?.querySelector('input') ?? null;`,
    value,
    [label],
  );

/** What `read` gives, or `fallback` when the entry went before it could be
 * read: the web view removes its journal files while the program runs. */
function unlessGone(read, fallback) {
  try {
    return read();
  } catch (error) {
    if (error.code === 'ENOENT') return fallback;
    throw error;
  }
}

const readIfThere = (path) => unlessGone(() => (statSync(path).size < 64 * 1024 * 1024 ? readFileSync(path) : null), null);

/** Every file below the folder that holds these bytes. */
function filesHolding(folder, bytes) {
  const found = [];
  for (const entry of unlessGone(() => readdirSync(folder, { withFileTypes: true }), [])) {
    const path = join(folder, entry.name);
    if (entry.isDirectory()) found.push(...filesHolding(path, bytes));
    else if (entry.isFile() && readIfThere(path)?.includes(bytes)) found.push(path);
  }
  return found;
}

test('connects an S3 bucket through the form, empties it step by step and disconnects it', { skip }, async () => {
  const session = fake.signInDirect(EMAIL);
  await openWith(projectOf({}, []), '', session);
  await openDataPane('Облако не подключено');
  assert.equal(await text('.storage-intro'), 'Подключите Яндекс Диск, Google Drive или S3.');

  // The form starts on the first preset; another preset and the bucket and keys are typed in.
  await press('Настроить S3');
  assert.equal(await exec(`return document.querySelector('.s3-form input[type="url"]').value;`), 'https://storage.yandexcloud.net');
  await press('R2 / Selectel / MinIO', "document.querySelector('.s3-form')");
  assert.equal(await type('S3 endpoint — только HTTPS', 'https://minio.example.test'), 'https://minio.example.test');
  assert.equal(await type('Bucket', 'stems'), 'stems');
  assert.equal(await type('Access key', 'AK-7788'), 'AK-7788');
  assert.equal(await type('Secret key', SECRET), SECRET);
  fake.requests.length = 0;
  await press('Проверить и подключить', "document.querySelector('.s3-form')");
  await until('the bucket connected', async () => (await text('.storage-notice')) === 'Облако подключено.', 30_000);
  assert.equal(await text('.storage-summary'), 'stems — …7788');
  const saved = fake.requests.filter((r) => r.method === 'PUT' && r.path === '/api/storage/account');
  assert.equal(saved.length, 1, fake.calls().join('\n'));
  assert.deepEqual(JSON.parse(saved[0].text), { endpoint: 'https://minio.example.test', region: 'auto', bucket: 'stems', access_key: 'AK-7788', secret_key: SECRET });
  // The keys leave with the form: not in the page, not in its storage.
  assert.equal(await exec(`return document.querySelector('.s3-form');`), null);
  assert.equal(await exec(`return document.documentElement.outerHTML.includes(arguments[0]) || JSON.stringify(localStorage).includes(arguments[0]);`, [SECRET]), false);

  // Files come from another computer; the pane opened again shows them.
  for (const name of ['one.wav', 'two.wav', 'three.wav']) fake.seedAudio(EMAIL, name, Buffer.from(name));
  await press('Готово', "document.querySelector('.settings-header')");
  await waitFor('the console to close', () => exec(`return !document.querySelector('.settings-console');`));
  await openDataPane('stems — …7788');
  await until('the files in storage', async () => (await text('.storage-clear p')) === 'Аудиофайлов в текущем хранилище: 3');
  assert.equal(await exec(`return ${SECTION}.querySelector('.storage-button button:disabled')?.textContent ?? null;`), 'Отключить облако');

  // The first press arms the button, the second empties the storage one file at a time.
  fake.requests.length = 0;
  await press('Очистить аудиофайлы');
  await press('Удалить все из облака');
  await until('the storage emptied', async () => (await text('.storage-notice')) === 'Аудиофайлы удалены из хранилища — 3', 30_000);
  assert.deepEqual(fake.calls(), Array(3).fill('DELETE /api/audio?batch_size=1'));
  assert.equal(fake.userByEmail(EMAIL).audio.size, 0);
  assert.equal(await exec(`return ${SECTION}.querySelector('.storage-clear');`), null);

  // Now empty, the storage is disconnected on the second press.
  await press('Отключить облако');
  assert.deepEqual(fake.calls().filter((c) => c.includes('/storage/account')), []);
  await press('Подтвердить отключение');
  await until('the storage disconnected', async () => (await text('.storage-notice')) === 'Облако отключено', 30_000);
  assert.equal(await text('.storage-summary'), 'Облако не подключено');
  assert.equal(fake.userByEmail(EMAIL).account, null);
  assert.deepEqual(fake.violations, []);

  // Nothing the program wrote holds the secret key. The web view writes
  // local storage out a while after a change, in order: once a probe put
  // there last is on disk (as UTF-16), so is everything the page kept before.
  const holding = (value) => ['utf8', 'utf16le'].flatMap((encoding) => filesHolding(program.dataHome, Buffer.from(value, encoding)));
  await exec(`localStorage.setItem('probe', arguments[0]);`, [PROBE]);
  await waitFor('the probe written out where the program keeps its data', () => holding(PROBE).length > 0, 60_000);
  await program.closeSession();
  assert.deepEqual(holding(SECRET), []);
});
