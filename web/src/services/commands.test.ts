import { describe, expect, expectTypeOf, it } from 'vitest';
import source from './commands.ts?raw';
import { invoke } from './bridge';
import { COMMANDS, type NativeCommands } from './commands';

type ArgKeys<N extends keyof NativeCommands> = string extends keyof NativeCommands[N]['args']
  ? never
  : keyof NativeCommands[N]['args'];

describe('the command contract', () => {
  it('lists in its table exactly the typed commands, each with the arguments of its type', () => {
    expectTypeOf<keyof typeof COMMANDS>().toEqualTypeOf<keyof NativeCommands>();
    expectTypeOf<{ -readonly [N in keyof typeof COMMANDS]: (typeof COMMANDS)[N]['args'][number] }>().toEqualTypeOf<{
      [N in keyof NativeCommands]: ArgKeys<N>;
    }>();
  });

  it('refuses, at compile time, a call the program would refuse', async () => {
    // Outside the shell these calls reach nothing; what counts is that each
    // marked one fails to compile.
    // @ts-expect-error: no such command
    await invoke('audio_stop');
    // @ts-expect-error: the test hooks exist only under automation
    await invoke('automation_emit', { event: 'x', payload: null });
    // @ts-expect-error: a required argument is missing
    await invoke('save_text', { path: '/tmp/x.json' });
    // @ts-expect-error: seconds is a number
    await invoke('audio_seek', { seconds: '1.5' });
    // @ts-expect-error: no such argument
    await invoke('audio_seek', { seconds: 1, position: 2 });
    // @ts-expect-error: the command takes arguments
    await invoke('audio_seek');
    // @ts-expect-error: the command takes none
    await invoke('audio_status', { force: true });
    await invoke('audio_volumes');
    await invoke('audio_peaks', { buckets: 800, stemId: null });
    expectTypeOf(invoke<'read_text'>).returns.resolves.toEqualTypeOf<string | null>();
    expectTypeOf(invoke<'audio_clock'>).returns.resolves.toEqualTypeOf<{ nowMs: number; generation: number; outputLatencyMs: number } | null>();
  });

  // The native test reads the table's text with one pattern per line.
  it('is written one command a line, sorted by name, in the form the native test reads', () => {
    const block = /^export const COMMANDS = \{\n([\s\S]*?)\n\} as const satisfies Record<keyof NativeCommands, CommandEntry>;$/m.exec(source);
    expect(block).not.toBeNull();
    const line = /^ {2}([a-z_]+): \{ mode: '(now|task|blocking|transfer)', args: \[((?:'[A-Za-z]+'(?:, '[A-Za-z]+')*)?)\] \},$/;
    const parsed = block![1].split('\n').map((text) => {
      const match = line.exec(text);
      expect(match, text).not.toBeNull();
      const args = match![3] === '' ? [] : match![3].split(', ').map((arg) => arg.slice(1, -1));
      return [match![1], { mode: match![2], args }] as const;
    });
    const names = parsed.map(([name]) => name);
    expect(names).toEqual([...names].sort());
    expect(Object.fromEntries(parsed)).toEqual(COMMANDS);
  });
});
