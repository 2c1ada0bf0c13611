// A window driven by WebDriver may be pointed at a test's fake group server,
// and only at one on this machine: the master token never goes to an address
// a page was handed, and a window nobody drives keeps the build's server.
import { afterEach, describe, expect, it, vi } from 'vitest';

vi.mock('../services/bridge', () => ({ isDesktopShell: true }));

const { GROUP_SERVER_URL, groupServerUrl, pointDrivenWindowAtGroupServer } = await import('./groupSettings');

function driven(on: boolean): void {
  Object.defineProperty(navigator, 'webdriver', { configurable: true, get: () => on });
}

afterEach(() => {
  sessionStorage.clear();
  driven(false);
});

describe('pointing a driven window at a fake group server', () => {
  it('takes only a plain loopback address, and keeps the build\'s server after a refusal', () => {
    driven(true);
    expect(groupServerUrl()).toBe(GROUP_SERVER_URL);
    for (const address of [
      'https://evil.example',
      'http://127.0.0.1.evil.example',
      'http://user:pw@127.0.0.1:8787',
      'http://127.0.0.1:8787/?next=https://evil.example',
      'ws://127.0.0.1:8787',
      'javascript:alert(1)',
      'not a url',
    ]) {
      expect(() => pointDrivenWindowAtGroupServer(address), address).toThrow();
      expect(groupServerUrl()).toBe(GROUP_SERVER_URL);
    }
    pointDrivenWindowAtGroupServer('http://127.0.0.1:9//');
    expect(groupServerUrl()).toBe('http://127.0.0.1:9');
    pointDrivenWindowAtGroupServer('http://localhost:9');
    expect(groupServerUrl()).toBe('http://localhost:9');
  });

  it('is refused in a window nobody drives, and a stored address is not read there', () => {
    driven(false);
    expect(() => pointDrivenWindowAtGroupServer('http://127.0.0.1:9')).toThrow();
    sessionStorage.setItem('tessaro:driven-group-server', 'http://127.0.0.1:9');
    expect(groupServerUrl()).toBe(GROUP_SERVER_URL);
    driven(true);
    expect(groupServerUrl()).toBe('http://127.0.0.1:9');
    sessionStorage.setItem('tessaro:driven-group-server', 'https://evil.example');
    expect(groupServerUrl()).toBe(GROUP_SERVER_URL);
  });
});
