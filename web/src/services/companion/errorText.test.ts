import { describe, expect, it } from 'vitest';
import { companionErrorText, companionReconnectKey } from './index';

const ready = { instanceId: 'q-1', audioReady: true, sampleRate: 48000, blockSize: 256, audioBridgeActive: false };

describe('the reconnection key of the companion host', () => {
  it.each([
    ['direct output ignores the host', 'direct', ready, ''],
    ['through the host without its status', 'quorrel', null, ''],
    ['through the host: its instance, readiness, rate and block size', 'quorrel', ready, 'q-1|true|48000|256'],
    ['a host that lost its audio changes the key', 'quorrel', { ...ready, audioReady: false }, 'q-1|false|48000|256'],
    ['whether its channel plays does not', 'quorrel', { ...ready, audioBridgeActive: true }, 'q-1|true|48000|256'],
  ])('%s', (_, mode, state, key) => {
    expect(companionReconnectKey(mode, state)).toBe(key);
  });
});

describe('companionErrorText', () => {
  const t = (key: string) => `<${key}>`;
  it.each([
    ['Quorrel host is shutting down', '<kestrinShuttingDown>'],
    ['HOST IS SHUTTING DOWN now', '<kestrinShuttingDown>'],
    ['Quorrel response timed out after 5 s', '<kestrinResponseTimeout>'],
    ['Quorrel connection is busy; wait for the current command and retry', '<kestrinResponseTimeout>'],
    ['send failed: Resource temporarily unavailable (os error 35)', '<kestrinResponseTimeout>'],
    ['send failed: Resource temporarily unavailable (os error 11)', '<kestrinResponseTimeout>'],
    ['quorrel RESPONSE timed out', '<kestrinResponseTimeout>'],
    ['QUORREL CONNECTION IS BUSY', '<kestrinResponseTimeout>'],
    ['resource temporarily unavailable (OS ERROR 35)', '<kestrinResponseTimeout>'],
    ['Resource temporarily unavailable', 'Resource temporarily unavailable'],
    ['MIDI port not connected: Amp', 'MIDI port not connected: Amp'],
    [new Error('Quorrel is not running'), 'Quorrel is not running'],
    ['', '<kestrinUnknownError>'],
    ['   ', '<kestrinUnknownError>'],
    [null, '<kestrinUnknownError>'],
  ])('%s', (error, text) => {
    expect(companionErrorText(error, t)).toBe(text);
  });
});
