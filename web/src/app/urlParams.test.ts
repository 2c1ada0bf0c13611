import { describe, expect, it } from 'vitest';
import { readUrlParams } from './urlParams';

describe('readUrlParams', () => {
  it.each([
    ['', { perform: false, groupCode: '', joinGroup: false, shareToken: null }],
    ['?perform', { perform: true }],
    ['?perform=0', { perform: true }],
    ['?group=12-34%2056', { groupCode: '123456', joinGroup: true }],
    ['?group=12', { groupCode: '12', joinGroup: false }],
    ['?group=1234567890', { groupCode: '123456', joinGroup: true }],
    ['?group=abc', { groupCode: '', joinGroup: false }],
    ['?share=tok-1', { shareToken: 'tok-1' }],
    ['?share', { shareToken: '' }],
  ])('%s', (search, expected) => {
    expect(readUrlParams(search)).toMatchObject(expected);
  });
});
