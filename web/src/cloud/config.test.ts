// A window driven by WebDriver may be pointed at a test's fake service, and
// only at one on this machine: the sign-in never goes to an address a page
// was handed.
import { describe, expect, it } from 'vitest';
import { CLOUD_BASE, cloudBase, pointDrivenWindowAt } from './config';

describe('pointing a driven window at a fake service', () => {
  it('takes only a plain loopback address, and keeps the build\'s address after a refusal', () => {
    expect(cloudBase()).toBe(CLOUD_BASE);
    for (const address of [
      'https://evil.example/api',
      'http://127.0.0.1.evil.example/api',
      'http://user:pw@127.0.0.1:8787/api',
      'http://127.0.0.1:8787/api?next=https://evil.example',
      'file:///etc/passwd',
      'javascript:alert(1)',
      'not a url',
    ]) {
      expect(() => pointDrivenWindowAt(address), address).toThrow();
      expect(cloudBase()).toBe(CLOUD_BASE);
    }
    pointDrivenWindowAt('http://127.0.0.1:9/api//');
    expect(cloudBase()).toBe('http://127.0.0.1:9/api');
    pointDrivenWindowAt('http://localhost:9/api');
    expect(cloudBase()).toBe('http://localhost:9/api');
  });
});
