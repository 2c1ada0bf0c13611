// The MIDI cue editor of one song: cue cards on a timeline strip, or the cue
// script as text. The list is always derived from the song; every edit hands
// the whole new list back.
import { useEffect, useMemo, useRef, useState } from 'react';
import { fieldNumber } from '../editor/blockEdits';
import type { MidiCueEditorProps } from '../editor/editorTypes';
import { useI18n } from '../i18n';
import { CUE_EDITOR_TEXTS, type CueEditorTextKey } from '../i18n/cueEditorTexts';
import { decodePresetAddress, defaultPresetAddress, encodePresetAddress, findDeviceProfile } from '../midi/profiles';
import { normalizeMidiCues } from '../model/midiCues';
import { blockTimeline } from '../model/timeline';
import type { CueTrigger, MidiCue, MidiCueMessage, PresetDestination, Track } from '../model/types';
import { MVAVE_PROFILE } from '../playback/midiMessages';
import { NumberField } from '../ui/NumberField';
import { newCueId, parseCueScript, printCue, printCueScript, printTimecode } from './script';
import './cueEditor.css';

type Texts = (key: CueEditorTextKey) => string;

const round2 = (x: number) => Math.round(x * 100) / 100;
const clampInt = (x: number, low: number, high: number) => Math.min(high, Math.max(low, Math.round(x)));
/** A number typed into a field; undefined when the field was emptied or holds text that is no number. */
const typedNumber = (text: string, badInput: boolean) => (badInput ? undefined : fieldNumber(text));
/**
 * A field's commit that stores what was typed, whole and within low..high.
 * An emptied field or text that is no number stores nothing (a controller
 * left empty must not become 0, Bank Select), and the field shows its value again.
 */
const storing = (low: number, high: number, store: (value: number) => void) => (text: string, badInput: boolean) => {
  const value = typedNumber(text, badInput);
  if (value !== undefined) store(clampInt(value, low, high));
};
/** Emptied, not left with text that is no number: where empty means "none". */
const emptied = (text: string, badInput: boolean) => !badInput && text.trim() === '';

/** Song length: the blocks' total, at least 1 s. */
export function songLength(track: Pick<Track, 'blocks' | 'audioDurSec'>): number {
  return Math.max(1, blockTimeline(track).total);
}

/** A time picked on the timeline: clamped, and with snapping moved to the nearest beat of its block. */
export function snapTime(track: Pick<Track, 'blocks' | 'audioDurSec' | 'defaultBpm'>, t: number, snap: boolean): number {
  const d = songLength(track);
  const clamped = Math.min(d, Math.max(0, Number.isFinite(t) ? t : 0));
  if (!snap) return round2(clamped);
  const tl = blockTimeline(track);
  let index = -1;
  tl.starts.forEach((start, i) => {
    if (start <= clamped) index = i;
  });
  if (index < 0) return round2(clamped);
  const block = track.blocks[index];
  const tempo = block.bpm || track.defaultBpm || 120;
  const beat = (60 / tempo) * (4 / (block.sig?.[1] || 4));
  const start = tl.starts[index];
  const snapped = start + Math.round((clamped - start) / beat) * beat;
  return round2(Math.min(d, Math.max(0, snapped)));
}

const enabledMidi = (destinations: readonly PresetDestination[]) => destinations.filter((d) => d.kind === 'midi' && d.enabled);
const destinationOf = (cue: MidiCue, destinations: readonly PresetDestination[]) => destinations.find((d) => d.kind === 'midi' && d.id === cue.destinationId);
const destinationLabel = (d: PresetDestination) => d.name || d.portName || d.id;

function defaultMessages(destination: PresetDestination | undefined): MidiCueMessage[] {
  const profile = destination?.deviceProfile;
  return encodePresetAddress(profile, defaultPresetAddress(profile), [], destination?.sceneController as number | undefined);
}

function cueTime(cue: MidiCue, blockStart: (id: string | undefined) => number): number {
  if (cue.trigger === 'timeline') return cue.atSec ?? 0;
  if (cue.trigger === 'block') return blockStart(cue.blockId);
  return 0;
}

function messagesText(messages: readonly MidiCueMessage[]): string {
  return messages.map((m) => (m.kind === 'pc' ? `PC ${m.program}` : `CC ${m.controller} = ${m.value}`)).join(', ');
}

type Modification = MidiCueEditorProps['modifications'][number];

/** The scene controller of a destination: its own setting, else its profile's. */
function sceneControllerOf(destination: PresetDestination | undefined): number | undefined {
  if (!destination) return undefined;
  return typeof destination.sceneController === 'number' ? destination.sceneController : findDeviceProfile(destination.deviceProfile).sceneController;
}

type CueAction = 'preset' | 'scene' | 'effect' | 'custom';

/** What a cue does, read from its messages. */
function cueAction(cue: MidiCue, sceneCC: number | undefined, effects: readonly Modification[]): CueAction {
  if (cue.messages.some((m) => m.kind === 'pc')) return 'preset';
  const only = cue.messages.length === 1 ? cue.messages[0] : undefined;
  if (only?.kind === 'cc' && sceneCC !== undefined && only.controller === sceneCC) return 'scene';
  if (only?.kind === 'cc' && effects.some((e) => e.cc === only.controller)) return 'effect';
  return 'custom';
}

export default function MidiCueEditor(props: MidiCueEditorProps) {
  const { lang } = useI18n();
  const tx: Texts = (key) => CUE_EDITOR_TEXTS[key][lang === 'en' ? 1 : 0];
  const { track, locked, destinations } = props;
  const cues = useMemo(() => normalizeMidiCues(track), [track]);
  const tl = useMemo(() => blockTimeline(track), [track]);
  const length = Math.max(1, tl.total);
  const blockStart = (id: string | undefined) => {
    const i = track.blocks.findIndex((b) => b.id === id);
    return i >= 0 ? (tl.starts[i] ?? 0) : 0;
  };
  const devices = enabledMidi(destinations);
  const [open, setOpen] = useState(true);
  const [view, setView] = useState<'timeline' | 'commands'>('timeline');
  const [deviceId, setDeviceId] = useState('');
  const device = devices.find((d) => d.id === deviceId) ?? devices[0];
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [script, setScript] = useState({ text: '', edited: false, errors: [] as string[] });
  const [testingId, setTestingId] = useState<string | null>(null);
  const [status, setStatus] = useState('');
  const [drag, setDrag] = useState<{ id: string; time: number } | null>(null);
  const stripRef = useRef<SVGSVGElement | null>(null);

  // Another song starts afresh.
  const [shownTrackId, setShownTrackId] = useState(track.id);
  if (shownTrackId !== track.id) {
    setShownTrackId(track.id);
    setScript({ text: '', edited: false, errors: [] });
    setSelectedId(null);
    setStatus('');
  }
  const scriptText = script.edited ? script.text : printCueScript(cues);

  const commit = (next: MidiCue[]) => props.onChange(next);
  const replace = (cue: MidiCue) => commit(cues.map((c) => (c.id === cue.id ? cue : c)));
  const remove = (id: string) => commit(cues.filter((c) => c.id !== id));

  const add = (trigger: CueTrigger, at = 0) => {
    if (!device) return;
    let atSec: number | undefined;
    if (trigger === 'timeline') {
      atSec = snapTime(track, at, props.snap);
      const near = cues.find((c) => c.trigger === 'timeline' && c.destinationId === device.id && Math.abs((c.atSec ?? 0) - (atSec as number)) <= 0.01 + 1e-9);
      if (near) {
        setSelectedId(near.id);
        return;
      }
    }
    const cue: MidiCue = { id: newCueId(), name: '', destinationId: device.id, trigger, behavior: 'state', messages: [] };
    if (trigger === 'timeline') cue.atSec = atSec;
    if (trigger === 'block') cue.blockId = track.blocks[0]?.id;
    if (trigger === 'manual') {
      cue.manualBehavior = 'hold';
      cue.messages = [{ kind: 'cc', controller: 1, value: 127 }];
      cue.releaseMessages = [{ kind: 'cc', controller: 1, value: 0 }];
    } else cue.messages = defaultMessages(device);
    commit([...cues, cue]);
    setSelectedId(cue.id);
  };

  // M adds a cue at the playhead while the song plays.
  const addRef = useRef(add);
  useEffect(() => {
    addRef.current = add;
  });
  const mKeyLive = open && !locked && view === 'timeline' && props.playing && device !== undefined;
  useEffect(() => {
    if (!mKeyLive) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key.toLowerCase() !== 'm' || event.altKey || event.ctrlKey || event.metaKey || event.repeat || event.isComposing) return;
      const target = event.target instanceof HTMLElement ? event.target : null;
      if (target?.closest('input, textarea, select, [contenteditable="true"]')) return;
      event.preventDefault();
      addRef.current('timeline', props.playheadSec ?? 0);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [mKeyLive, props.playheadSec]);

  const test = async (cue: MidiCue) => {
    setStatus('');
    setTestingId(cue.id);
    try {
      await props.onTestCue(cue);
      setStatus(tx('testSent'));
    } catch (error) {
      setStatus(error instanceof Error ? error.message : String(error));
    } finally {
      setTestingId(null);
    }
  };

  const applyScript = () => {
    const parsed = parseCueScript(scriptText, device?.id ?? '', () => newCueId(), destinations);
    if (parsed.errors.length > 0) {
      setScript({ text: scriptText, edited: true, errors: parsed.errors });
      return;
    }
    commit(parsed.cues);
    setScript({ text: '', edited: false, errors: [] });
  };

  const count = cues.length;
  const countWord = lang === 'en' ? (count === 1 ? tx('eventOne') : tx('eventMany')) : russianCount(count, tx);
  const groups: { key: CueEditorTextKey; list: MidiCue[] }[] = [
    { key: 'groupLoad', list: cues.filter((c) => c.trigger === 'load') },
    { key: 'groupPlayback', list: cues.filter((c) => c.trigger === 'play' || c.trigger === 'timeline' || c.trigger === 'block') },
    { key: 'groupManual', list: cues.filter((c) => c.trigger === 'manual') },
  ].map((g) => ({
    key: g.key as CueEditorTextKey,
    list: g.list.map((c, i) => ({ c, i, t: cueTime(c, blockStart) })).sort((a, b) => a.t - b.t || a.i - b.i).map((x) => x.c),
  }));

  const playhead = props.playheadSec ?? 0;
  const pointerTime = (clientX: number) => {
    const rect = stripRef.current?.getBoundingClientRect();
    if (!rect || rect.width <= 0) return 0;
    return snapTime(track, ((clientX - rect.left) / rect.width) * length, props.snap);
  };
  const x = (t: number) => (Math.min(length, Math.max(0, t)) / length) * 1000;

  return (
    <section className="midi-cue-editor" aria-label={tx('title')}>
      <header className="mce-header">
        <button type="button" className="btn mce-toggle" aria-expanded={open} onClick={() => setOpen(!open)}>
          {tx('title')}
        </button>
        {count > 0 ? <span className="mce-count">{`${count} ${countWord}`}</span> : null}
        {open ? (
          <div className="mce-views" role="tablist">
            <button type="button" role="tab" aria-selected={view === 'timeline'} className={view === 'timeline' ? 'btn on' : 'btn'} onClick={() => setView('timeline')}>
              {tx('timelineView')}
            </button>
            <button type="button" role="tab" aria-selected={view === 'commands'} className={view === 'commands' ? 'btn on' : 'btn'} onClick={() => setView('commands')}>
              {tx('commandsView')}
            </button>
          </div>
        ) : null}
      </header>
      {open ? (
        <>
          <div className="mce-toolbar">
            <label>
              <span>{tx('device')}</span>
              <select value={device?.id ?? ''} onChange={(e) => setDeviceId(e.target.value)} disabled={devices.length === 0}>
                {devices.map((d) => (
                  <option key={d.id} value={d.id}>
                    {destinationLabel(d)}
                  </option>
                ))}
              </select>
            </label>
            <button type="button" className="btn" disabled={!device} onClick={() => add('load')}>
              {tx('addLoad')}
            </button>
            <button type="button" className="btn" disabled={!device || track.blocks.length === 0} onClick={() => add('block')}>
              {tx('addBlock')}
            </button>
            <button type="button" className="btn mce-add-here" disabled={!device} onClick={() => add('timeline', playhead)}>
              {`${tx('addHere')} ${printTimecode(playhead)}${props.playing ? '  M' : ''}`}
            </button>
          </div>
          {devices.length === 0 ? <p className="mce-empty">{tx('noDevices')}</p> : null}
          {view === 'timeline' ? (
            <>
              <svg
                ref={stripRef}
                className="mce-strip"
                role="img"
                aria-label={tx('timelineView')}
                viewBox="0 0 1000 60"
                preserveAspectRatio="none"
                onPointerMove={(e) => drag && setDrag({ id: drag.id, time: pointerTime(e.clientX) })}
                onPointerUp={() => {
                  if (!drag) return;
                  const cue = cues.find((c) => c.id === drag.id);
                  if (cue && Math.abs((cue.atSec ?? 0) - drag.time) > 0.01) replace({ ...cue, atSec: drag.time });
                  setDrag(null);
                }}
              >
                {(props.peaks ?? []).slice(0, 260).map((p, i, all) => {
                  const t = (i / Math.max(1, all.length)) * length + props.offsetSec;
                  return <line key={i} className="mce-peak" x1={x(t)} x2={x(t)} y1={30 - p * 20} y2={30 + p * 20} />;
                })}
                {track.blocks.map((b, i) => (
                  <g key={b.id} className="mce-block">
                    <line x1={x(tl.starts[i] ?? 0)} x2={x(tl.starts[i] ?? 0)} y1={0} y2={60} />
                    <text x={x(tl.starts[i] ?? 0) + 2} y={10}>
                      {b.name}
                    </text>
                  </g>
                ))}
                {cues
                  .filter((c) => c.trigger === 'play' || c.trigger === 'timeline' || c.trigger === 'block')
                  .map((c) => {
                    const t = drag?.id === c.id ? drag.time : cueTime(c, blockStart);
                    return (
                      <g
                        key={c.id}
                        className={c.id === selectedId ? 'mce-marker selected' : 'mce-marker'}
                        data-cue-id={c.id}
                        onPointerDown={(e) => {
                          setSelectedId(c.id);
                          if (c.trigger === 'timeline') {
                            (e.currentTarget as Element).setPointerCapture?.(e.pointerId);
                            setDrag({ id: c.id, time: c.atSec ?? 0 });
                          }
                        }}
                      >
                        <title>{`${printTimecode(t)} ${c.name || tx('cueMarker')}`}</title>
                        <rect x={x(t) - 3} y={14} width={6} height={32} />
                      </g>
                    );
                  })}
                <line className="mce-playhead" x1={x(playhead)} x2={x(playhead)} y1={0} y2={60} />
                <text x={2} y={58}>
                  0:00
                </text>
                <text x={998} y={58} textAnchor="end">
                  {printTimecode(length)}
                </text>
              </svg>
              {count === 0 ? <p className="mce-empty">{tx('noCues')}</p> : null}
              {groups
                .filter((g) => g.list.length > 0)
                .map((g) => (
                  <div key={g.key} className="mce-group">
                    <h4>{tx(g.key)}</h4>
                    <ul>
                      {g.list.map((cue) => (
                        <CueCard
                          key={cue.id}
                          cue={cue}
                          tx={tx}
                          props={props}
                          length={length}
                          time={g.key === 'groupPlayback' ? cueTime(cue, blockStart) : null}
                          blockStart={blockStart}
                          open={selectedId === cue.id}
                          testing={testingId === cue.id}
                          onOpen={(on) => setSelectedId(on ? cue.id : null)}
                          onChange={replace}
                          onRemove={() => remove(cue.id)}
                          onTest={() => void test(cue)}
                        />
                      ))}
                    </ul>
                  </div>
                ))}
              <button type="button" className="btn" disabled={!device} onClick={() => add('manual')}>
                {tx('addManual')}
              </button>
            </>
          ) : (
            <div className="mce-commands">
              <p className="mce-help">{tx('scriptHelp')}</p>
              <textarea
                aria-label={tx('scriptText')}
                spellCheck={false}
                rows={Math.max(4, cues.length + 1)}
                placeholder={'[midi: CC0.0@1, CC32.2@1, PC78@1, CC43.2@1]\n[midi@03:07.060: CC43.0@1]'}
                value={scriptText}
                onChange={(e) => setScript({ text: e.target.value, edited: true, errors: [] })}
              />
              {script.errors.length > 0 ? (
                <ul className="mce-errors" role="alert">
                  {script.errors.map((error, i) => (
                    <li key={i}>{error}</li>
                  ))}
                </ul>
              ) : null}
              <div className="mce-toolbar">
                <button type="button" className="btn primary" onClick={applyScript}>
                  {tx('applyScript')}
                </button>
                <button type="button" className="btn" onClick={() => setScript({ text: '', edited: false, errors: [] })}>
                  {tx('refreshScript')}
                </button>
              </div>
            </div>
          )}
          {status ? (
            <p className="mce-status" role="status">
              {status}
            </p>
          ) : null}
        </>
      ) : null}
    </section>
  );
}

function russianCount(n: number, tx: Texts): string {
  const tens = n % 100;
  const last = n % 10;
  if (tens >= 11 && tens <= 14) return tx('eventMany');
  if (last === 1) return tx('eventOne');
  if (last >= 2 && last <= 4) return tx('eventFew');
  return tx('eventMany');
}

interface CueCardProps {
  cue: MidiCue;
  tx: Texts;
  props: MidiCueEditorProps;
  length: number;
  time: number | null;
  blockStart: (id: string | undefined) => number;
  open: boolean;
  testing: boolean;
  onOpen: (open: boolean) => void;
  onChange: (cue: MidiCue) => void;
  onRemove: () => void;
  onTest: () => void;
}

const WHEN: [CueTrigger, CueEditorTextKey][] = [
  ['load', 'whenLoad'],
  ['play', 'whenPlay'],
  ['timeline', 'whenTimeline'],
  ['block', 'whenBlock'],
  ['manual', 'whenManual'],
];

function triggerText(cue: MidiCue, tx: Texts, blockName: string): string {
  if (cue.trigger === 'load') return tx('triggerLoad');
  if (cue.trigger === 'play') return tx('triggerPlay');
  if (cue.trigger === 'block') return `${tx('triggerBlock')} — ${blockName}`;
  return '';
}

function CueCard({ cue, tx, props, length, time, open, testing, onOpen, onChange, onRemove, onTest }: CueCardProps) {
  const ref = useRef<HTMLLIElement | null>(null);
  const destination = destinationOf(cue, props.destinations);
  const profile = destination?.deviceProfile;
  const mvave = profile === MVAVE_PROFILE;
  const block = props.track.blocks.find((b) => b.id === cue.blockId);
  const programChange = cue.messages.find((m) => m.kind === 'pc');
  const manual = cue.trigger === 'manual';
  const sceneCC = sceneControllerOf(destination);
  const effects = props.modifications.filter((m) => m.destinationId === cue.destinationId);
  const action = cueAction(cue, sceneCC, effects);
  const only = cue.messages.length === 1 && cue.messages[0].kind === 'cc' ? (cue.messages[0] as Required<Pick<MidiCueMessage, 'controller' | 'value'>> & MidiCueMessage) : undefined;
  const effect = action === 'effect' && only ? effects.find((e) => e.cc === only.controller) : undefined;
  const helix = profile === 'line6-helix';
  const sceneLabel = (v: number) => (helix ? `Snapshot ${v + 1}` : `${tx('scene')} ${'ABCDEFGH'[v] ?? v + 1}`);
  const presetSummary = () => {
    const address = decodePresetAddress(profile, cue.messages, sceneCC);
    const base = mvave ? 1 : destination?.pcDisplayBase === 1 ? 1 : 0;
    const number = (address.preset ?? 1) - 1 + base;
    const scene = address.scene;
    if (profile === 'kemper-profiler') return `${tx('perf')} ${address.performance ?? 1} — ${tx('slot')} ${address.slot ?? 1}`;
    if (profile === 'quad-cortex' && scene !== undefined) return `${tx('preset')} ${number} — Scene ${'ABCDEFGH'[scene - 1] ?? scene}`;
    if (helix && scene !== undefined) return `${tx('preset')} ${number} — Snapshot ${scene}`;
    if (profile === 'fractal-axe-fx' && scene !== undefined) return `${tx('preset')} ${number} — ${tx('scene')} ${scene}`;
    return `${tx('processorPreset')}${number}`;
  };
  const title = (() => {
    if (effect && only) return `${effect.name} — ${only.value !== 0 ? tx('on') : tx('off')}`;
    if (action === 'scene' && only) return sceneLabel(only.value);
    if (programChange && destination) {
      const n = decodePresetAddress(profile, cue.messages, sceneCC).preset ?? 1;
      const routed = props.presets.find((p) => p.program === n && props.groups.find((g) => g.id === p.group)?.targetId === destination.id);
      const base = mvave ? 1 : destination.pcDisplayBase === 1 ? 1 : 0;
      return routed ? `${routed.name} — ${n - 1 + base}` : presetSummary();
    }
    if (manual) {
      const cc = cue.messages.find((m) => m.kind === 'cc');
      if (cc?.kind === 'cc') return `CC ${cc.controller}`;
      const n = cue.messages.length;
      return `${n} ${n === 1 ? tx('commandOne') : n >= 2 && n <= 4 ? tx('commandFew') : tx('commandMany')}`;
    }
    return cue.messages.length === 0 ? tx('noCommand') : messagesText(cue.messages);
  })();
  const [expertOpen, setExpertOpen] = useState(!manual && !programChange && cue.messages.length !== 1);
  const chooseAction = (next: CueAction) => {
    let messages: MidiCueMessage[];
    let releaseMessages: MidiCueMessage[] | undefined;
    if (next === 'preset') messages = defaultMessages(destination);
    else if (next === 'scene') messages = [{ kind: 'cc', controller: sceneCC ?? 0, value: 0 }];
    else if (next === 'effect') {
      messages = [{ kind: 'cc', controller: effects[0]?.cc ?? 0, value: 127 }];
      releaseMessages = [{ kind: 'cc', controller: effects[0]?.cc ?? 0, value: 0 }];
    } else {
      messages = [{ kind: 'cc', controller: 1, value: 127 }];
      releaseMessages = [{ kind: 'cc', controller: 1, value: 0 }];
    }
    const changed: MidiCue = { ...cue, messages };
    if (manual) {
      if (releaseMessages) changed.releaseMessages = releaseMessages;
      else {
        delete changed.releaseMessages;
        changed.manualBehavior = 'press';
      }
    }
    onChange(changed);
  };
  // A manual cue's first press and release control changes, added when missing.
  const manualCc = (controller: number | null, press: number | null, release: number | null) => {
    const messages = [...cue.messages];
    const releases = [...(cue.releaseMessages ?? [])];
    let p = messages.findIndex((m) => m.kind === 'cc');
    if (p < 0) p = messages.push({ kind: 'cc', controller: 0, value: 127 }) - 1;
    let r = releases.findIndex((m) => m.kind === 'cc');
    if (r < 0) r = releases.push({ kind: 'cc', controller: 0, value: 0 }) - 1;
    const pm = messages[p];
    const rm = releases[r];
    messages[p] = { ...pm, ...(controller !== null ? { controller } : {}), ...(press !== null ? { value: press } : {}) };
    releases[r] = { ...rm, ...(controller !== null ? { controller } : {}), ...(release !== null ? { value: release } : {}) };
    onChange({ ...cue, messages, releaseMessages: releases });
  };
  const subtitle = [cue.name, triggerText(cue, tx, block?.name ?? ''), destination ? destinationLabel(destination) : tx('noDevice')].filter((s) => s).join(' — ');
  const devices = enabledMidi(props.destinations);
  const pedal = props.pedals.find((p) => p.id === cue.pedalId) as { id: string; label?: string; name?: string; ready?: boolean; supportsRelease?: boolean } | undefined;
  const hasRelease = (cue.releaseMessages?.length ?? 0) > 0;

  useEffect(() => {
    if (open) ref.current?.scrollIntoView?.({ block: 'nearest' });
  }, [open]);

  const setWhen = (trigger: CueTrigger) => {
    const next: MidiCue = { ...cue, trigger };
    delete next.atSec;
    delete next.blockId;
    if (trigger === 'timeline') next.atSec = cue.atSec ?? 0;
    if (trigger === 'block') next.blockId = cue.blockId ?? props.track.blocks[0]?.id;
    if (trigger === 'manual') next.manualBehavior = cue.manualBehavior ?? 'hold';
    onChange(next);
  };
  const setMessages = (messages: MidiCueMessage[], release = false) => onChange(release ? { ...cue, releaseMessages: messages } : { ...cue, messages });
  const clampTime = (t: number) => Math.min(Math.max(length, cue.atSec ?? 0, 1), Math.max(0, t));

  return (
    <li ref={ref} className={open ? 'mce-card open' : 'mce-card'} data-cue-id={cue.id}>
      <div className="mce-card-head">
        {time !== null ? <span className="mce-time">{printTimecode(time)}</span> : null}
        <button type="button" className="mce-overview" aria-expanded={open} onClick={() => onOpen(!open)}>
          <span className="mce-title">{title}</span>
          <span className="mce-subtitle">{subtitle}</span>
        </button>
        <button type="button" className="btn" disabled={!destination || testing} onClick={onTest}>
          {testing ? '…' : tx('test')}
        </button>
        <button type="button" className="btn icon" aria-label={tx('removeCue')} title={tx('removeCue')} onClick={onRemove}>
          ×
        </button>
      </div>
      {open ? (
        <div className="mce-card-body">
          <label>
            <span>{tx('when')}</span>
            <select value={cue.trigger} onChange={(e) => setWhen(e.target.value as CueTrigger)}>
              {WHEN.map(([trigger, key]) => (
                <option key={trigger} value={trigger}>
                  {tx(key)}
                </option>
              ))}
            </select>
          </label>
          {devices.length > 1 || !destination ? (
            <label>
              <span>{tx('device')}</span>
              <select value={cue.destinationId} onChange={(e) => onChange({ ...cue, destinationId: e.target.value })}>
                {!destination ? <option value={cue.destinationId}>—</option> : null}
                {props.destinations
                  .filter((d) => d.kind === 'midi')
                  .map((d) => (
                    <option key={d.id} value={d.id}>
                      {destinationLabel(d)}
                    </option>
                  ))}
              </select>
            </label>
          ) : null}
          <label>
            <span>{tx('action')}</span>
            <select value={action} onChange={(e) => chooseAction(e.target.value as CueAction)}>
              <option value="preset">{tx('actionPreset')}</option>
              {sceneCC !== undefined ? <option value="scene">{helix ? 'Snapshot' : tx('actionScene')}</option> : null}
              {effects.length > 0 ? <option value="effect">{tx('actionEffect')}</option> : null}
              <option value="custom">{tx('actionCustom')}</option>
            </select>
          </label>
          {cue.trigger === 'timeline' ? (
            <div className="mce-time-fields">
              <span>{`${tx('timeInTrack')} ${printTimecode(cue.atSec ?? 0)} / ${printTimecode(length)}`}</span>
              <input
                type="range"
                aria-label={tx('timeSlider')}
                min={0}
                max={Math.max(length, cue.atSec ?? 0, 1)}
                step={0.1}
                value={cue.atSec ?? 0}
                onChange={(e) => onChange({ ...cue, atSec: clampTime(Number(e.target.value)) })}
              />
              <NumberField
                aria-label={tx('timeExact')}
                min={0}
                step={0.01}
                value={cue.atSec ?? 0}
                onCommit={(text, badInput) => {
                  const at = typedNumber(text, badInput);
                  if (at !== undefined) onChange({ ...cue, atSec: round2(clampTime(at)) });
                }}
              />
              <span>{tx('seconds')}</span>
            </div>
          ) : null}
          {cue.trigger === 'block' ? (
            <label>
              <span>{`${tx('songBlock')} ${printTimecode(props.track.blocks.length ? cueTime(cue, (id) => blockStartOf(props.track, id)) : 0)}`}</span>
              {props.track.blocks.length === 0 ? (
                <em>{tx('noBlocks')}</em>
              ) : (
                <select value={cue.blockId ?? ''} onChange={(e) => onChange({ ...cue, blockId: e.target.value })}>
                  {props.track.blocks.map((b, i) => (
                    <option key={b.id} value={b.id}>
                      {`${i + 1}. ${b.name}`}
                    </option>
                  ))}
                </select>
              )}
            </label>
          ) : null}
          {destination && programChange ? (
            <PresetProgrammer destination={destination} messages={cue.messages} presets={props.presets} groups={props.groups} tx={tx} onChange={(m) => setMessages(m)} />
          ) : null}
          {!programChange && action !== 'effect' && only && (!manual || action === 'scene') ? (
            action === 'scene' ? (
              <label>
                <span>{helix ? 'Snapshot' : tx('scene')}</span>
                <select value={only.value} onChange={(e) => setMessages([{ ...only, value: Number(e.target.value) }])}>
                  {[0, 1, 2, 3, 4, 5, 6, 7].map((v) => (
                    <option key={v} value={v}>
                      {helix ? String(v + 1) : 'ABCDEFGH'[v]}
                    </option>
                  ))}
                </select>
              </label>
            ) : (
              <div className="mce-simple-cc">
                <label>
                  <span>CC</span>
                  <NumberField min={0} max={127} value={only.controller} onCommit={storing(0, 127, (controller) => setMessages([{ ...only, controller }]))} />
                </label>
                <label>
                  <span>{tx('value')}</span>
                  <NumberField min={0} max={127} value={only.value} onCommit={storing(0, 127, (value) => setMessages([{ ...only, value }]))} />
                </label>
              </div>
            )
          ) : null}
          {effect && only ? (
            <div className="mce-effect">
              <label>
                <span>{tx('effect')}</span>
                <select
                  value={effect.id}
                  onChange={(e) => {
                    const chosen = effects.find((x) => x.id === e.target.value);
                    if (!chosen) return;
                    const next: MidiCue = { ...cue, messages: [{ ...only, controller: chosen.cc }] };
                    if (manual) next.releaseMessages = [{ kind: 'cc', controller: chosen.cc, value: only.value === 0 ? 127 : 0 }];
                    onChange(next);
                  }}
                >
                  {effects.map((x) => (
                    <option key={x.id} value={x.id}>
                      {x.name}
                    </option>
                  ))}
                </select>
              </label>
              <label>
                <span>{tx('onPressExec')}</span>
                <select
                  value={only.value === 127 ? 'on' : only.value === 0 ? 'off' : 'custom'}
                  onChange={(e) => {
                    const value = e.target.value === 'on' ? 127 : e.target.value === 'off' ? 0 : 64;
                    const next: MidiCue = { ...cue, messages: [{ ...only, value }] };
                    if (manual) next.releaseMessages = [{ kind: 'cc', controller: only.controller, value: value === 0 ? 127 : 0 }];
                    onChange(next);
                  }}
                >
                  <option value="on">{tx('on')}</option>
                  <option value="off">{tx('off')}</option>
                  <option value="custom">{tx('customValue')}</option>
                </select>
              </label>
              {only.value !== 0 && only.value !== 127 ? (
                <NumberField aria-label={tx('customValue')} min={0} max={127} value={only.value} onCommit={storing(0, 127, (value) => setMessages([{ ...only, value }]))} />
              ) : null}
            </div>
          ) : null}
          {!manual ? (
            <button
              type="button"
              className="btn"
              onClick={() => {
                setExpertOpen(true);
                setMessages([...cue.messages, { kind: 'cc', controller: 0, value: 0 }]);
              }}
            >
              {tx('addCommand')}
            </button>
          ) : null}
          {manual ? (
            <fieldset className="mce-manual">
              <legend>{tx('buttonAssignment')}</legend>
              <p className="mce-help" title={tx('howToAssign')}>
                {props.pedals.length > 0 ? tx('howWithPedals') : tx('howWithoutPedals')}
              </p>
              <label>
                <span>{tx('whichButton')}</span>
                <select
                  value={cue.pedalId ?? ''}
                  onChange={(e) => {
                    const chosen = props.pedals.find((p) => p.id === e.target.value) as { supportsRelease?: boolean } | undefined;
                    const next: MidiCue = { ...cue, pedalId: e.target.value || undefined };
                    if (!next.pedalId) delete next.pedalId;
                    if (chosen && chosen.supportsRelease === false) next.manualBehavior = 'press';
                    onChange(next);
                  }}
                >
                  <option value="">{tx('selectButton')}</option>
                  {cue.pedalId && !pedal ? <option value={cue.pedalId}>{tx('buttonGone')}</option> : null}
                  {props.pedals.map((p) => {
                    const info = p as { id: string; label?: string; name?: string; ready?: boolean };
                    return (
                      <option key={info.id} value={info.id}>
                        {`${info.label ?? info.name ?? info.id}${info.ready === false ? tx('notLearned') : ''}`}
                      </option>
                    );
                  })}
                </select>
              </label>
              <label>
                <span>{tx('buttonBehavior')}</span>
                <select value={cue.manualBehavior ?? 'hold'} onChange={(e) => onChange({ ...cue, manualBehavior: e.target.value as MidiCue['manualBehavior'] })}>
                  <option value="press">{tx('oncePress')}</option>
                  <option value="hold" disabled={!hasRelease || pedal?.supportsRelease === false}>
                    {tx('whileHeld')}
                  </option>
                  <option value="toggle" disabled={!hasRelease}>
                    {tx('toggleOnOff')}
                  </option>
                </select>
              </label>
            </fieldset>
          ) : null}
          {manual && action === 'custom' ? (
            <div className="mce-simple-manual">
              <label>
                <span>{`${tx('controller')} CC`}</span>
                <NumberField min={0} max={127} placeholder="0–127" value={cue.messages.find((m) => m.kind === 'cc')?.kind === 'cc' ? (cue.messages.find((m) => m.kind === 'cc') as { controller: number }).controller : ''} onCommit={storing(0, 127, (controller) => manualCc(controller, null, null))} />
              </label>
              <label>
                <span>{tx('onPress')}</span>
                <NumberField min={0} max={127} placeholder="127" value={(cue.messages.find((m) => m.kind === 'cc') as { value?: number } | undefined)?.value ?? ''} onCommit={storing(0, 127, (press) => manualCc(null, press, null))} />
              </label>
              {cue.manualBehavior !== 'press' ? (
                <label>
                  <span>{cue.manualBehavior === 'toggle' ? tx('onNextPress') : tx('onRelease')}</span>
                  <NumberField min={0} max={127} placeholder="0" value={(cue.releaseMessages?.find((m) => m.kind === 'cc') as { value?: number } | undefined)?.value ?? ''} onCommit={storing(0, 127, (release) => manualCc(null, null, release))} />
                </label>
              ) : null}
            </div>
          ) : null}
          <details className="mce-expert" open={expertOpen} onToggle={(e) => setExpertOpen((e.currentTarget as HTMLDetailsElement).open)}>
            <summary>{!manual && !programChange ? tx('midiCommands') : tx('expertCommands')}</summary>
            <label>
              <span>{tx('eventName')}</span>
              <input type="text" value={cue.name} placeholder={triggerText(cue, tx, block?.name ?? '')} onChange={(e) => onChange({ ...cue, name: e.target.value })} />
            </label>
            <label>
              <span>{tx('afterSeek')}</span>
              <select value={cue.behavior ?? 'state'} onChange={(e) => onChange({ ...cue, behavior: e.target.value as 'state' | 'pulse' })}>
                <option value="state">{tx('restoreSound')}</option>
                <option value="pulse">{tx('onlyPlaying')}</option>
              </select>
            </label>
            <p className="mce-profile">
              {`${findDeviceProfile(profile).maker || 'MIDI'} ${findDeviceProfile(profile).name}`}
              {findDeviceProfile(profile).id !== 'generic' && findDeviceProfile(profile).hint ? <span className="mce-help"> {findDeviceProfile(profile).hint}</span> : null}
            </p>
            <div className="mce-add-messages">
              <button type="button" className="btn" onClick={() => setMessages([...cue.messages, { kind: 'pc', program: 0 }])}>
                + PC
              </button>
              <button type="button" className="btn" onClick={() => setMessages([...cue.messages, { kind: 'cc', controller: 0, value: 0 }])}>
                + CC
              </button>
              {sceneCC !== undefined ? (
                <button type="button" className="btn" onClick={() => setMessages([...cue.messages, { kind: 'cc', controller: sceneCC, value: 0 }])}>
                  {helix ? '+ SNAPSHOT' : '+ SCENE'}
                </button>
              ) : null}
              {profile === 'quad-cortex' ? (
                <>
                  <button type="button" className="btn" onClick={() => setMessages([...cue.messages, { kind: 'cc', controller: 46, value: 127 }])}>
                    + GIG VIEW
                  </button>
                  <button type="button" className="btn" onClick={() => setMessages([...cue.messages, { kind: 'cc', controller: 47, value: 1 }])}>
                    + MODE
                  </button>
                </>
              ) : null}
            </div>
            {manual ? <h5>{tx('press')}</h5> : null}
            <MessageRows messages={cue.messages} mvave={mvave} channel={destination?.channel} tx={tx} prefix="" onChange={(m) => setMessages(m)} removeKey="removeCommand" />
            {cue.messages.length === 0 ? <p className="mce-help">{tx('addPcOrCc')}</p> : null}
            {manual ? (
              <>
                <h5>
                  {tx('release')}{' '}
                  <button type="button" className="btn" onClick={() => setMessages([...(cue.releaseMessages ?? []), { kind: 'cc', controller: 1, value: 0 }], true)}>
                    + CC
                  </button>
                </h5>
                <MessageRows messages={cue.releaseMessages ?? []} mvave={mvave} channel={destination?.channel} tx={tx} prefix="R" onChange={(m) => setMessages(m, true)} removeKey="removeRelease" />
              </>
            ) : null}
            <p className="mce-raw">
              <span>{tx('rawCommand')}</span> <code>{printCue(cue)}</code>
            </p>
          </details>
        </div>
      ) : null}
    </li>
  );
}

function blockStartOf(track: Track, id: string | undefined): number {
  const tl = blockTimeline(track);
  const i = track.blocks.findIndex((b) => b.id === id);
  return i >= 0 ? (tl.starts[i] ?? 0) : 0;
}

interface MessageRowsProps {
  messages: readonly MidiCueMessage[];
  mvave: boolean;
  channel: number | undefined;
  tx: Texts;
  prefix: string;
  removeKey: CueEditorTextKey;
  onChange: (messages: MidiCueMessage[]) => void;
}

function MessageRows({ messages, mvave, channel, tx, prefix, removeKey, onChange }: MessageRowsProps) {
  const put = (i: number, m: MidiCueMessage) => onChange(messages.map((x, j) => (j === i ? m : x)));
  const move = (i: number, d: number) => {
    const next = [...messages];
    const j = i + d;
    if (j < 0 || j >= next.length) return;
    [next[i], next[j]] = [next[j], next[i]];
    onChange(next);
  };
  return (
    <ol className="mce-messages">
      {messages.map((m, i) => (
        <li key={i}>
          <span>{`${prefix}${i + 1}`}</span>
          <select
            aria-label="CC/PC"
            value={m.kind}
            onChange={(e) => put(i, e.target.value === 'pc' ? { kind: 'pc', program: 0 } : { kind: 'cc', controller: 0, value: 0 })}
          >
            <option value="cc">CC</option>
            <option value="pc">PC</option>
          </select>
          {m.kind === 'cc' ? (
            <>
              <NumberField aria-label="№" min={0} max={127} value={m.controller ?? ''} onCommit={storing(0, 127, (controller) => put(i, { ...m, controller }))} />
              <NumberField aria-label="VALUE" min={0} max={127} value={m.value ?? ''} onCommit={storing(0, 127, (value) => put(i, { ...m, value }))} />
            </>
          ) : (
            <NumberField aria-label="PROGRAM" min={0} max={mvave ? 159 : 127} value={m.program ?? ''} onCommit={storing(0, mvave ? 159 : 127, (program) => put(i, { ...m, program }))} />
          )}
          <NumberField
            aria-label="CH"
            min={1}
            max={16}
            placeholder={channel !== undefined ? String(channel) : ''}
            value={m.channel ?? ''}
            onCommit={(text, badInput) => {
              if (!emptied(text, badInput)) storing(1, 16, (channel) => put(i, { ...m, channel }))(text, badInput);
              else {
                const next = { ...m };
                delete next.channel;
                put(i, next);
              }
            }}
          />
          <button type="button" className="btn icon" aria-label={tx('moveUp')} onClick={() => move(i, -1)}>
            ↑
          </button>
          <button type="button" className="btn icon" aria-label={tx('moveDown')} onClick={() => move(i, 1)}>
            ↓
          </button>
          <button type="button" className="btn icon" aria-label={tx(removeKey)} onClick={() => onChange(messages.filter((_, j) => j !== i))}>
            ×
          </button>
        </li>
      ))}
    </ol>
  );
}

interface ProgrammerProps {
  destination: PresetDestination;
  messages: readonly MidiCueMessage[];
  presets: MidiCueEditorProps['presets'];
  groups: MidiCueEditorProps['groups'];
  tx: Texts;
  onChange: (messages: MidiCueMessage[]) => void;
}

const range = (from: number, to: number) => Array.from({ length: to - from + 1 }, (_, i) => from + i);
const KEEP = '';

/** The preset address of the cue's device, read from its messages and written back into them. */
function PresetProgrammer({ destination, messages, presets, groups, tx, onChange }: ProgrammerProps) {
  const profile = findDeviceProfile(destination.deviceProfile).id;
  const sceneCC = sceneControllerOf(destination);
  const address = decodePresetAddress(profile, messages, sceneCC);
  const set = (patch: Partial<typeof address>) => {
    const next = { ...address, ...patch };
    for (const key of Object.keys(patch) as (keyof typeof address)[]) if (patch[key] === undefined) delete next[key];
    onChange(encodePresetAddress(profile, next, messages, sceneCC));
  };
  const mvave = profile === MVAVE_PROFILE;
  const base = mvave ? 1 : destination.pcDisplayBase === 1 ? 1 : 0;
  const count = mvave ? 160 : 128;
  const preset = address.preset ?? 1;
  const choice = (label: string, value: number | undefined, options: [number | undefined, string][], onPick: (v: number | undefined) => void) => (
    <label>
      <span>{label}</span>
      <select value={value === undefined ? KEEP : String(value)} onChange={(e) => onPick(e.target.value === KEEP ? undefined : Number(e.target.value))}>
        {options.map(([v, text]) => (
          <option key={text} value={v === undefined ? KEEP : String(v)}>
            {text}
          </option>
        ))}
      </select>
    </label>
  );
  const presetField = (
    <label>
      <span>{mvave ? tx('presetNumber') : tx('preset')}</span>
      <NumberField
        min={base}
        max={base + count - 1}
        value={preset - 1 + base}
        onCommit={storing(base, base + count - 1, (shown) => set({ preset: shown - base + 1 }))}
      />
    </label>
  );
  const keep = tx('keepCurrent');
  const routed = presets.filter((p) => groups.find((g) => g.id === p.group)?.targetId === destination.id);
  let fields;
  switch (profile) {
    case 'quad-cortex':
      fields = (
        <>
          {choice('Setlist', address.setlist ?? 0, range(0, 12).map((v) => [v, v === 0 ? 'Factory Presets' : v === 1 ? 'My Presets' : `User ${v - 1}`]), (v) => set({ setlist: v ?? 0 }))}
          {choice(tx('presetGroup'), address.group ?? 0, [[0, '1–128'], [1, '129–256']], (v) => set({ group: v ?? 0 }))}
          {presetField}
          {choice('Scene', address.scene, [[undefined, keep], ...range(1, 8).map((v): [number, string] => [v, `Scene ${'ABCDEFGH'[v - 1]}`])], (v) => set({ scene: v }))}
        </>
      );
      break;
    case 'line6-helix':
      fields = (
        <>
          {choice('Setlist', address.setlist, [[undefined, 'Keep current'], ...range(0, 7).map((v): [number, string] => [v, `Setlist ${v + 1}`])], (v) => set({ setlist: v }))}
          {presetField}
          {choice('Snapshot', address.scene, [[undefined, 'Keep current'], ...range(1, 8).map((v): [number, string] => [v, `Snapshot ${v}`])], (v) => set({ scene: v }))}
        </>
      );
      break;
    case 'kemper-profiler':
      fields = (
        <>
          {choice('Performance', address.performance ?? 1, range(1, 125).map((v) => [v, String(v)]), (v) => set({ performance: v ?? 1 }))}
          {choice('Slot', address.slot ?? 1, range(1, 5).map((v) => [v, `Slot ${v}`]), (v) => set({ slot: v ?? 1 }))}
        </>
      );
      break;
    case 'fractal-axe-fx':
      fields = (
        <>
          {choice(tx('bank'), address.bank, [[undefined, keep], ...range(0, 7).map((v): [number, string] => [v, `Bank ${v + 1}`])], (v) => set({ bank: v }))}
          {presetField}
          {sceneCC === undefined ? (
            <p className="mce-help">
              {tx('scenesOff')} {tx('scenesOffHint')}
            </p>
          ) : (
            choice(tx('scene'), address.scene, [[undefined, keep], ...range(1, 8).map((v): [number, string] => [v, String(v)])], (v) => set({ scene: v }))
          )}
        </>
      );
      break;
    case 'boss-gt1000':
      fields = (
        <>
          {choice(tx('bank'), address.bank ?? 0, range(0, 2).map((v) => [v, `Bank ${v + 1}`]), (v) => set({ bank: v ?? 0 }))}
          {presetField}
        </>
      );
      break;
    case MVAVE_PROFILE:
      fields = (
        <>
          <label>
            <span>{tx('soundFromLibrary')}</span>
            <select
              disabled={routed.length === 0}
              value={routed.find((p) => p.program === preset)?.id ?? ''}
              onChange={(e) => {
                const chosen = routed.find((p) => p.id === e.target.value);
                if (chosen) set({ preset: chosen.program });
              }}
            >
              <option value="">{tx('noSavedName')}</option>
              {routed.map((p) => (
                <option key={p.id} value={p.id}>
                  {`${p.name} — ${p.program}`}
                </option>
              ))}
            </select>
          </label>
          {presetField}
        </>
      );
      break;
    default:
      fields = (
        <>
          <label>
            <span>{tx('bank')}</span>
            <NumberField
              min={1}
              max={128}
              placeholder={keep}
              value={address.bank === undefined ? '' : address.bank + 1}
              onCommit={(text, badInput) => (emptied(text, badInput) ? set({ bank: undefined }) : storing(1, 128, (shown) => set({ bank: shown - 1 }))(text, badInput))}
            />
          </label>
          {presetField}
        </>
      );
  }
  return <div className="mce-programmer">{fields}</div>;
}
