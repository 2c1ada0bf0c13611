// Reading a song's cue list: whatever is stored comes back as cues the
// player can fire, or is dropped.
import { type Obj, isFiniteNumber, isPlainObject, isString, roundClamp } from './guards';
import type { CueTrigger, MidiCue, MidiCueMessage } from './types';

const TRIGGERS: CueTrigger[] = ['load', 'play', 'timeline', 'block', 'manual'];

const num = (value: unknown, min: number, max: number, fallback: number) =>
  isFiniteNumber(value) ? roundClamp(value, min, max) : fallback;

export function normalizeCueMessage(raw: unknown): MidiCueMessage {
  const m: Obj = isPlainObject(raw) ? raw : {};
  const message: MidiCueMessage =
    m.kind === 'pc'
      ? { kind: 'pc', program: num(m.program, 0, 159, 0) }
      : { kind: 'cc', controller: num(m.controller, 0, 127, 0), value: num(m.value, 0, 127, 0) };
  if (m.channel !== undefined && m.channel !== null) message.channel = num(m.channel, 1, 16, 1);
  return message;
}

export function normalizeMidiCues(track: unknown): MidiCue[] {
  const list = isPlainObject(track) ? track.midiCues : undefined;
  if (!Array.isArray(list)) return [];
  const cues: MidiCue[] = [];
  for (const raw of list) {
    if (!isPlainObject(raw) || !isString(raw.id) || !Array.isArray(raw.messages)) continue;
    const trigger = TRIGGERS.includes(raw.trigger as CueTrigger) ? (raw.trigger as CueTrigger) : 'timeline';
    const cue: MidiCue = {
      id: raw.id,
      name: isString(raw.name) ? raw.name : '',
      destinationId: isString(raw.destinationId) ? raw.destinationId : '',
      trigger,
      messages: [],
    };
    if (trigger === 'timeline') cue.atSec = isFiniteNumber(raw.atSec) ? Math.max(0, raw.atSec) : 0;
    if (trigger === 'block' && isString(raw.blockId)) cue.blockId = raw.blockId;
    cue.behavior = raw.behavior === 'pulse' ? 'pulse' : 'state';
    if (isString(raw.pedalId)) cue.pedalId = raw.pedalId;
    if (raw.manualBehavior === 'press' || raw.manualBehavior === 'toggle') cue.manualBehavior = raw.manualBehavior;
    else if (trigger === 'manual') cue.manualBehavior = 'hold';
    cue.messages = raw.messages.map(normalizeCueMessage);
    if (Array.isArray(raw.releaseMessages)) cue.releaseMessages = raw.releaseMessages.map(normalizeCueMessage);
    cues.push(cue);
  }
  return cues;
}
