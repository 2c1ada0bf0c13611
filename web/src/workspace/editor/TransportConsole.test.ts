import { describe, expect, it } from 'vitest';
import { consoleTime } from './TransportConsole';

describe('consoleTime', () => {
  it.each([
    [0, '0:00.00'],
    [-1, '0:00.00'],
    [0.29, '0:00.29'],
    [5.996, '0:05.99'],
    [59.996, '0:59.99'],
    [60, '1:00.00'],
    [754.5, '12:34.50'],
  ])('%s s reads %s', (seconds, shown) => {
    expect(consoleTime(seconds)).toBe(shown);
  });
});
