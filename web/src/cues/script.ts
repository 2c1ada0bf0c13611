// The one-line text form of a song's cues, as the cue editor's command view
// shows and reads it: "[midi@03:07.060: CC43.0@1] // {...}". Reading never
// stops at the first bad line: every error is reported with its line, and
// the cues of the good lines come back, so the editor can refuse the whole
// text without losing what the musician typed.
import { isPlainObject, isString } from '../model/guards';
import { normalizeCueMessage, normalizeMidiCues } from '../model/midiCues';
import type { CueTrigger, MidiCue, MidiCueMessage, PresetDestination } from '../model/types';
import { RU_ONLY } from '../i18n/russianTexts';
import { MVAVE_PROFILE } from '../playback/midiMessages';

/** Minutes (at least two digits, running past 59), ":" and seconds with three decimals. */
export function printTimecode(seconds: number): string {
  // Rounded to the millisecond first, so 59.9996 s prints as 01:00.000, never 00:60.000.
  const ms = Math.max(0, Math.round((Number.isFinite(seconds) ? seconds : 0) * 1000));
  const minutes = Math.floor(ms / 60000);
  const rest = (ms % 60000) / 1000;
  return `${String(minutes).padStart(2, '0')}:${rest.toFixed(3).padStart(6, '0')}`;
}

/**
 * minutes:seconds or hours:minutes:seconds, only the last with a fraction;
 * null when it does not read. Seconds (and the minutes of the three-part
 * form) stay below 60, so a typo such as "1:75" is caught instead of moving
 * the cue somewhere the musician did not mean.
 */
export function readTimecode(text: string): number | null {
  const match = /^(\d+):(\d+)(?::(\d+))?(?:\.(\d+))?$/.exec(text);
  if (!match) return null;
  const fraction = match[4] ? Number(`0.${match[4]}`) : 0;
  const parts = [match[1], match[2], match[3]].filter((p): p is string => p !== undefined).map(Number);
  const seconds = parts[parts.length - 1];
  if (seconds >= 60) return null;
  let total: number;
  if (parts.length === 3) {
    if (parts[1] >= 60) return null;
    total = parts[0] * 3600 + parts[1] * 60 + seconds;
  } else {
    total = parts[0] * 60 + seconds;
  }
  total += fraction;
  return Number.isFinite(total) ? total : null;
}

function printItem(message: MidiCueMessage): string {
  const body = message.kind === 'pc' ? `PC${message.program ?? 0}` : `CC${message.controller ?? 0}.${message.value ?? 0}`;
  return message.channel === undefined ? body : `${body}@${message.channel}`;
}

const printItems = (messages: readonly MidiCueMessage[]) => messages.map(printItem).join(', ');

/** A cue's command part, e.g. "[midi@03:07.060: CC43.0@1]". */
export function printCue(cue: MidiCue): string {
  let opening: string;
  let items = printItems(cue.messages);
  switch (cue.trigger) {
    case 'load':
      opening = '[load';
      break;
    case 'play':
      opening = '[midi';
      break;
    case 'block':
      opening = `[block#${encodeURIComponent(cue.blockId ?? '')}`;
      break;
    case 'manual':
      opening = '[hold';
      if (cue.releaseMessages && cue.releaseMessages.length > 0) items += ` => ${printItems(cue.releaseMessages)}`;
      break;
    default:
      opening = `[midi@${printTimecode(cue.atSec ?? 0)}`;
  }
  return `${opening}: ${items}]`;
}

const JSON_FIELDS = ['id', 'name', 'destinationId', 'trigger', 'atSec', 'blockId', 'behavior', 'pedalId', 'manualBehavior', 'releaseMessages'] as const;

/** The cue without its messages, in the order the cue's fields are written. */
function printJsonPart(cue: MidiCue): string {
  const out: Record<string, unknown> = {};
  for (const field of JSON_FIELDS) if (cue[field] !== undefined) out[field] = cue[field];
  return JSON.stringify(out);
}

/** The script of a cue list: one normalised cue per line. */
export function printCueScript(cues: readonly unknown[]): string {
  return normalizeMidiCues({ midiCues: cues })
    .map((cue) => `${printCue(cue)} // ${printJsonPart(cue)}`)
    .join('\n');
}

/** "midi-" + the time in milliseconds + "-" + five random base-36 characters. */
export function newCueId(now: () => number = Date.now, random: () => number = Math.random): string {
  let tail = '';
  for (let i = 0; i < 5; i++) tail += Math.min(35, Math.floor(random() * 36)).toString(36);
  return `midi-${now()}-${tail}`;
}

export interface ParsedCueScript {
  cues: MidiCue[];
  errors: string[];
}

const COMMAND = /^\[(load|midi|block|hold)(?:@(\d+(?::\d+){1,2}(?:\.\d+)?)|(#)([^\]\s:]*))?\s*:\s*(.+)\]$/i;
const CC_ITEM = /^CC(\d+)\.(\d+)(?:@(\d+))?$/i;
const PC_ITEM = /^PC(\d+)(?:@(\d+))?$/i;
const KEYWORD_TRIGGER: Record<string, CueTrigger> = { load: 'load', midi: 'play', block: 'block', hold: 'manual' };

const lineText = (text: string, n: number, fill: Record<string, string> = {}) =>
  text.replace('{N}', String(n)).replace(/\{(timecode|item)\}/g, (_, key: string) => fill[key] ?? '');

function readItem(item: string, programLimit: number): MidiCueMessage | null {
  const channelOf = (text: string | undefined): number | null | undefined => {
    if (text === undefined) return undefined;
    const channel = Number(text);
    return channel >= 1 && channel <= 16 ? channel : null;
  };
  const cc = CC_ITEM.exec(item);
  if (cc) {
    const controller = Number(cc[1]);
    const value = Number(cc[2]);
    const channel = channelOf(cc[3]);
    if (controller > 127 || value > 127 || channel === null) return null;
    return channel === undefined ? { kind: 'cc', controller, value } : { kind: 'cc', controller, value, channel };
  }
  const pc = PC_ITEM.exec(item);
  if (pc) {
    const program = Number(pc[1]);
    const channel = channelOf(pc[2]);
    if (program > programLimit || channel === null) return null;
    return channel === undefined ? { kind: 'pc', program } : { kind: 'pc', program, channel };
  }
  return null;
}

/**
 * Reads a cue script. `defaultDestinationId` serves lines whose data names
 * none; with `destinations`, a line must name a MIDI destination among them.
 */
export function parseCueScript(
  text: string,
  defaultDestinationId: string,
  newId: () => string = () => newCueId(),
  destinations?: readonly PresetDestination[],
): ParsedCueScript {
  const cues: MidiCue[] = [];
  const errors: string[] = [];
  const taken = new Set<string>();
  const lines = text
    .split(/\r\n|\r|\n/)
    .map((line) => line.trim())
    .filter((line) => line.length > 0);

  lines.forEach((line, index) => {
    const n = index + 1;
    let meta: Record<string, unknown> = {};
    let command = line;
    const split = line.indexOf(' // ');
    if (split >= 0) {
      command = line.slice(0, split);
      let data: unknown;
      try {
        data = JSON.parse(line.slice(split + 4));
      } catch {
        data = undefined;
      }
      if (!isPlainObject(data)) {
        errors.push(lineText(RU_ONLY.cueLineBadData, n));
        return;
      }
      meta = data;
    }

    const destinationId = isString(meta.destinationId) ? meta.destinationId : defaultDestinationId;
    let programLimit = 127;
    if (destinations) {
      const destination = destinations.find((d) => d.kind === 'midi' && d.id === destinationId);
      if (!destination) {
        errors.push(lineText(RU_ONLY.cueLineNoDevice, n));
        return;
      }
      if (destination.deviceProfile === MVAVE_PROFILE) programLimit = 159;
    }

    const match = COMMAND.exec(command);
    if (!match) {
      errors.push(lineText(RU_ONLY.cueLinePattern, n));
      return;
    }
    const keyword = match[1].toLowerCase();
    const timecode = match[2];
    const hasBlockAddress = match[3] !== undefined;
    const reference = match[4] ?? '';
    const list = match[5];

    let trigger = KEYWORD_TRIGGER[keyword];
    let atSec: number | undefined;
    let blockId: string | undefined;
    if (timecode !== undefined) {
      if (keyword !== 'midi') {
        errors.push(lineText(RU_ONLY.cueLineTimecodeOnlyMidi, n));
        return;
      }
      const read = readTimecode(timecode);
      if (read === null) {
        errors.push(lineText(RU_ONLY.cueLineBadTimecode, n, { timecode }));
        return;
      }
      trigger = 'timeline';
      atSec = read;
    }
    if (keyword === 'block') {
      if (!hasBlockAddress || reference === '') {
        errors.push(lineText(RU_ONLY.cueLineNoBlockId, n));
        return;
      }
      try {
        blockId = decodeURIComponent(reference);
      } catch {
        errors.push(lineText(RU_ONLY.cueLineBadBlockId, n));
        return;
      }
    } else if (hasBlockAddress) {
      errors.push(lineText(RU_ONLY.cueLineBlockOnlyBlock, n));
      return;
    }

    let pressText = list;
    let releaseText: string | undefined;
    if (trigger === 'manual') {
      const sides = list.split(/\s*=>\s*/);
      if (sides.length > 2) {
        errors.push(lineText(RU_ONLY.cueLineOneArrow, n));
        return;
      }
      [pressText, releaseText] = sides;
    }
    const readSide = (side: string) => {
      const messages: MidiCueMessage[] = [];
      for (const raw of side.split(',')) {
        const item = raw.trim();
        if (!item) continue;
        const message = readItem(item, programLimit);
        if (message) messages.push(message);
        else errors.push(lineText(RU_ONLY.cueLineBadItem, n, { item }));
      }
      return messages;
    };
    const messages = readSide(pressText);
    const releaseMessages = releaseText === undefined ? undefined : readSide(releaseText);

    const id = isString(meta.id) && meta.id !== '' ? meta.id : newId();
    if (taken.has(id)) {
      errors.push(lineText(RU_ONLY.cueLineRepeatedId, n));
      return;
    }
    taken.add(id);
    if (messages.length === 0) return;

    const cue: MidiCue = {
      id,
      name: isString(meta.name) ? meta.name : trigger === 'timeline' ? `MIDI · ${printTimecode(atSec ?? 0)}` : '',
      destinationId,
      trigger,
      messages: [],
    };
    if (atSec !== undefined) cue.atSec = atSec;
    if (blockId !== undefined) cue.blockId = blockId;
    cue.behavior = meta.behavior === 'pulse' ? 'pulse' : 'state';
    if (isString(meta.pedalId)) cue.pedalId = meta.pedalId;
    if (meta.manualBehavior === 'press' || meta.manualBehavior === 'toggle') cue.manualBehavior = meta.manualBehavior;
    else if (trigger === 'manual') cue.manualBehavior = 'hold';
    cue.messages = messages;
    if (trigger === 'manual') {
      if (releaseMessages !== undefined) cue.releaseMessages = releaseMessages;
    } else if (Array.isArray(meta.releaseMessages)) {
      cue.releaseMessages = meta.releaseMessages.map(normalizeCueMessage);
    }
    cues.push(cue);
  });
  return { cues, errors };
}
