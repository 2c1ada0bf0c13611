// The settings console in the real program: the Sound pane lists the sound
// server's sinks, a chosen output reconfigures the engine and the click is
// heard there (listening on the sink's monitor), a lost device shows the
// engine's error until it is back and reconnected, and the interface size
// resizes the real window. Run with `node --test tests/e2e/` under the test
// services (null sinks stage_a, stage_b, stage_c).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';

import { ProgramDriver, skip as noProgram, waitFor } from './harness.mjs';

function sinkPresent(name) {
  try {
    return execFileSync('pactl', ['list', 'short', 'sinks'], { encoding: 'utf8' }).split('\n').some((l) => l.split('\t')[1] === name);
  } catch {
    return false;
  }
}

const skip = noProgram || (!sinkPresent('stage_b') && 'no test sound server with stage_b (scripts/test-services)');
const program = new ProgramDriver();
const exec = (...a) => program.exec(...a);

before(async () => {
  if (!skip) await program.start();
});

after(async () => {
  if (skip) return;
  // Leave the sound server as the other tests expect it.
  if (!sinkPresent('stage_b')) loadStageB();
  await program.stop();
});

function loadStageB() {
  execFileSync('pactl', ['load-module', 'module-null-sink', 'sink_name=stage_b', 'rate=48000', 'channels=4']);
}

function stageBModule() {
  const line = execFileSync('pactl', ['list', 'short', 'modules'], { encoding: 'utf8' })
    .split('\n')
    .find((l) => l.includes('module-null-sink') && /sink_name=stage_b(\s|$)/.test(l));
  return line?.split('\t')[0];
}

// Our playback streams on a sink, as the server lists them.
function streamsOn(sink) {
  const sinks = execFileSync('pactl', ['list', 'short', 'sinks'], { encoding: 'utf8' }).split('\n').map((l) => l.split('\t'));
  const index = sinks.find((f) => f[1] === sink)?.[0];
  return execFileSync('pactl', ['list', 'short', 'sink-inputs'], { encoding: 'utf8' })
    .split('\n')
    .map((l) => l.split('\t'))
    .filter((f) => f[1] === index).length;
}

// Records a sink's monitor: interleaved 32-bit floats, channel k being device channel k.
function record(sink, channels) {
  const chunks = [];
  const parec = spawn('parec', ['-d', `${sink}.monitor`, '--format=float32le', `--channels=${channels}`, '--rate=48000', '--raw', '--latency-msec=20', '--no-remap']);
  parec.stdout.on('data', (d) => chunks.push(d));
  return {
    started: () => waitFor('the monitor recording', () => chunks.length > 0, 5000),
    stop: () =>
      new Promise((done) => {
        parec.once('close', () => {
          const bytes = Buffer.concat(chunks);
          done(new Float32Array(bytes.buffer, bytes.byteOffset, Math.floor(bytes.length / 4)));
        });
        parec.kill('SIGTERM');
      }),
  };
}

function peaks(samples, channels) {
  const out = new Array(channels).fill(0);
  for (let i = 0; i < samples.length; i++) out[i % channels] = Math.max(out[i % channels], Math.abs(samples[i]));
  return out;
}

// Page helpers: find by visible text, as the musician does.
const clickButton = (text, scope = 'document') =>
  exec(
    `const scope = ${scope}; const b = [...scope.querySelectorAll('button')].find((e) => e.textContent.trim() === arguments[0]);
     if (!b) return false; b.click(); return true;`,
    [text],
  );
// A select of the console by its label (a label element or the heading that labels it).
const FIND_SELECT = `const named = (s) => {
    const label = s.id && document.querySelector('label[for="' + s.id + '"]');
    const by = s.getAttribute('aria-labelledby');
    return label ? label.textContent : by ? document.getElementById(by)?.textContent : null;
  };
  const select = [...document.querySelectorAll('.settings-console select')].find((s) => named(s) === arguments[0]);`;
const chooseIn = (labelText, optionText) =>
  exec(
    `${FIND_SELECT}
     const option = select && [...select.options].find((o) => o.textContent === arguments[1]);
     if (!option) return false;
     select.value = option.value;
     select.dispatchEvent(new Event('change', { bubbles: true }));
     return true;`,
    [labelText, optionText],
  );
const optionsOf = (labelText) =>
  exec(`${FIND_SELECT} return select ? [...select.options].map((o) => o.textContent) : [];`, [labelText]);

async function openSoundPane() {
  await waitFor('the top bar', () => clickButton('Настройки', "document.querySelector('.topbar')"));
  await waitFor('the console', () => exec(`return !!document.querySelector('.settings-console');`));
  assert.equal(await clickButton('Звук', "document.querySelector('.settings-nav')"), true);
}

test('the Sound pane lists the sound server’s sinks', { skip }, async () => {
  await openSoundPane();
  const devices = await waitFor('the device list', async () => {
    const options = await optionsOf('Аудиоустройство');
    return options.includes('stage_b') ? options : false;
  });
  assert.equal(devices[0], '— Системное по умолчанию —');
  for (const sink of ['stage_a', 'stage_b', 'stage_c']) assert.ok(devices.includes(sink), `${sink} in ${devices}`);
});

test('stage_b with pair 3–4 reconfigures the engine, and a click-only track is heard on channels 3–4 only', { skip }, async () => {
  assert.equal(await chooseIn('Аудиоустройство', 'stage_b'), true);
  assert.deepEqual(await optionsOf('Пара каналов'), ['1–2', '3–4']);
  assert.equal(await chooseIn('Пара каналов', '3–4'), true);
  // Stored half a second after the last change, by when its configuration run has begun;
  // then that run ends, with the engine's stream on stage_b.
  const stored = await waitFor('the stored settings', async () => {
    const text = await exec(`return localStorage.getItem('orvenda-audio-settings-v1');`);
    const settings = text && JSON.parse(text);
    return settings?.outputs?.[0]?.channels?.[0] === 2 ? settings : false;
  });
  assert.deepEqual(stored.outputs, [{ id: 'output-1', name: 'Выход 1', device: 'stage_b', mode: 'stereo', channels: [2, 3] }]);
  await waitFor('the configuration run to end', () =>
    exec(`return [...document.querySelectorAll('.sound-connection button')].some((b) => b.textContent === 'Переподключить звук' && !b.disabled);`),
  );
  assert.equal(streamsOn('stage_b'), 1);

  const rec = record('stage_b', 4);
  await rec.started();
  for (const [name, args] of [
    ['metro_set', { bpm: 240, beats: 4, phaseSeconds: 0 }],
    ['metro_enabled', { on: true }],
    ['audio_click_only', { duration: 30 }],
    ['audio_play', {}],
  ]) {
    assert.deepEqual(await program.invoke(name, args), { ok: null }, name);
  }
  await new Promise((r) => setTimeout(r, 1500));
  const heard = await rec.stop();
  await program.invoke('audio_pause', {});
  assert.ok(heard.length > 4 * 24_000, `recorded ${heard.length} samples`);
  const [c1, c2, c3, c4] = peaks(heard, 4);
  assert.ok(c3 > 0.05 && c4 > 0.05, `clicks on channels 3–4: ${c3}, ${c4}`);
  assert.deepEqual([c1, c2], [0, 0]);
});

test('a lost stage_b shows the engine error until it is back and Reconnect audio is pressed', { skip }, async () => {
  const module = stageBModule();
  assert.ok(module, 'the stage_b module');
  execFileSync('pactl', ['unload-module', module]);
  const message = await waitFor(
    'the audio notice',
    () => exec(`const n = document.querySelector('.app-audio-notice'); return n ? n.textContent : false;`),
    10_000,
  );
  assert.match(message, /\S/);
  // The pane shows the same error with its reconnect action.
  const paneError = await exec(`return document.querySelector('.sound-connection [role=alert]')?.textContent ?? '';`);
  assert.ok(paneError.startsWith(message.replace(/Переподключить звук$/, '')), `${paneError} / ${message}`);

  loadStageB();
  assert.equal(await clickButton('Переподключить звук', "document.querySelector('.sound-connection')"), true);
  await waitFor('the notice to clear', async () => !(await exec(`return !!document.querySelector('.app-audio-notice');`)), 15_000);
  await waitFor('a stream on the new stage_b', () => streamsOn('stage_b') === 1, 10_000);
  // The poll has seen the working engine too.
  await new Promise((r) => setTimeout(r, 1500));
  assert.equal(await exec(`return !!document.querySelector('.app-audio-notice');`), false);
});

test('Large resizes the real window to 115 % within the screen', { skip }, async () => {
  assert.equal(await clickButton('Приложение', "document.querySelector('.settings-nav')"), true);
  const monitor = (await program.invoke('plugin:window|current_monitor', {})).ok;
  const scale = monitor.scaleFactor;
  const limit = (physical, least) => Math.max(least, physical / scale - 24);
  const expected = {
    width: Math.round(Math.min(limit(monitor.workArea.size.width, 720), 1440 * 1.15)),
    height: Math.round(Math.min(limit(monitor.workArea.size.height, 540), 900 * 1.15)),
  };
  // On the test display (1920 × 1080) that is the full 1656 × 1035.
  if (monitor.workArea.size.width / scale >= 1680 && monitor.workArea.size.height / scale >= 1059) {
    assert.deepEqual(expected, { width: 1656, height: 1035 });
  }
  assert.equal(await chooseIn('Размер интерфейса', 'Крупный — 115%'), true);
  await waitFor('the window size', async () => {
    const size = (await program.invoke('plugin:window|inner_size', {})).ok;
    return size.width === expected.width * scale && size.height === expected.height * scale;
  });
  assert.equal(await exec(`return document.documentElement.hasAttribute('data-ui-scale-fallback');`), false);
  assert.equal(await exec(`return localStorage.getItem('tessaro.uiScale');`), 'large');
  assert.equal(await chooseIn('Размер интерфейса', 'Обычный — 100%'), true);
  await waitFor('the standard size', async () => {
    const size = (await program.invoke('plugin:window|inner_size', {})).ok;
    return size.width === 1440 * scale && size.height === 900 * scale;
  });
});
