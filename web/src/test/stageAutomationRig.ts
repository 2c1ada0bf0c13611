// A stage automation against recording senders, as the stage screen's tests
// drive it: the engine commands, the MIDI sends, the preset transport's calls,
// the status texts and the controller contexts are kept in order.
import type { MidiCue, MidiCueMessage, PresetDestination, RepertoireDocument, Track } from '../model/types';
import type { AutomationText, AutomationView } from '../perform/automation';
import { StageAutomation } from '../perform/stageAutomation';
import type { PresetTransport } from '../playback/senders';
import type { PresetRoute } from '../presets/library';
import { block, documentFixture, track } from './fixtures';

export const flush = async () => {
  for (let i = 0; i < 20; i += 1) await Promise.resolve();
};

export function companionDoc(): RepertoireDocument {
  const doc = documentFixture();
  doc.presetDestinations.push({ id: 'dq', kind: 'quorrel', name: 'Rack', enabled: true, qlinkTargetId: 'rack1' });
  doc.presetGroups.push({ id: 'gq', name: 'Rack', targetId: 'dq' });
  doc.presets.push({ id: 'pq', name: 'Rack lead', program: 5, group: 'gq' });
  return doc;
}

/** Two 16 s blocks, each with its own preset. */
export const twoPresets = (extra: Partial<Track> = {}) => track('t1', { blocks: [block('b1', { presetId: 'p1' }), block('b2', { presetId: 'p2' })], ...extra });

export const cue = (id: string, fields: Partial<MidiCue>, messages: MidiCueMessage[] = [{ kind: 'cc', controller: 1, value: 1 }]): MidiCue => ({
  id,
  name: id,
  destinationId: 'd1',
  trigger: 'timeline',
  messages,
  ...fields,
});

export interface RigOptions {
  track?: Track;
  doc?: RepertoireDocument;
  view?: Partial<AutomationView>;
  /** The engine's answer to a preset timeline (false: it answers with an error). */
  schedule?: (blocks: unknown[]) => boolean | Promise<boolean>;
  /** Waited for before the engine takes a MIDI timeline; a throw is its error. */
  midiSchedule?: (cues: unknown[]) => Promise<void>;
  /** Waited for before the preset transport carries out a call; a throw is the device's error. */
  transportGate?: (call: string) => Promise<void>;
  /** Waited for before a cue's messages go out; a throw is the port's error. */
  sendCueGate?: () => Promise<void>;
}

export function rig(options: RigOptions = {}) {
  const commands: [string, Record<string, unknown>][] = [];
  const sent: { port: string | undefined; messages: readonly MidiCueMessage[] }[] = [];
  const transportCalls: string[] = [];
  const texts: AutomationText[] = [];
  const contexts: string[][] = [];
  // Without a gate a call is recorded at once, as a device that answers at once.
  const pass = (call: string): Promise<void> | undefined => {
    if (!options.transportGate) {
      transportCalls.push(call);
      return undefined;
    }
    return options.transportGate(call).then(() => {
      transportCalls.push(call);
    });
  };
  const transport: PresetTransport = {
    async sendProgram(route: PresetRoute, program) {
      const gate = pass(`program ${route.kind} ${program}`);
      if (gate) await gate;
    },
    async sendBlock(route: PresetRoute, program) {
      const gate = pass(`block ${route.kind} ${program}`);
      if (gate) await gate;
    },
    async prepareBlock(route: PresetRoute, program) {
      const gate = pass(`prepare ${route.kind} ${program}`);
      if (gate) await gate;
      return route.kind === 'quorrel';
    },
    async activatePreparedPreset(route: PresetRoute) {
      const gate = pass(`activate ${route.kind}`);
      if (gate) await gate;
      return true;
    },
  };
  const view: AutomationView = {
    data: options.doc ?? documentFixture(),
    track: options.track ?? twoPresets(),
    desktop: true,
    engineHeld: true,
    loading: false,
    playing: false,
    countingIn: false,
    inBreak: false,
    position: 0,
    nativeSetlist: false,
    nativeMayTakeOver: false,
    section: null,
    targets: [],
    companionEnabled: false,
    audioReady: false,
    muteInactive: false,
    recoveryToken: 0,
    prepRevision: 1,
    controllerConnectionKey: '',
    ...options.view,
  };
  const automation = new StageAutomation({
    senders: {
      desktop: true,
      portsSettled: async () => {},
      call: (async (name: string, args: Record<string, unknown>) => {
        commands.push([name, args]);
        if (name === 'audio_schedule_preset_timeline' && options.schedule) {
          const answer = await options.schedule(args.blocks as unknown[]);
          if (!answer) throw new Error('engine refused');
        }
        if (name === 'audio_schedule_midi_timeline' && options.midiSchedule) await options.midiSchedule(args.cues as unknown[]);
        return null;
      }) as never,
    },
    transport,
    sendCue: async (destination: PresetDestination, messages) => {
      if (options.sendCueGate) await options.sendCueGate();
      sent.push({ port: destination.portName, messages });
    },
  });
  const host = {
    // A snapshot on every call, as the stage screen builds it.
    view: () => ({ ...view }),
    report: (text: AutomationText) => texts.push(text),
    controllerContext: (ids: string[]) => contexts.push(ids),
  };
  const set = (patch: Partial<AutomationView>) => {
    Object.assign(view, patch);
    automation.changed();
  };
  const presetTimelines = () => commands.filter(([name]) => name === 'audio_schedule_preset_timeline').map(([, args]) => ({ count: (args.blocks as unknown[]).length, replay: args.replayCurrent }));
  const midiTimelines = () => commands.filter(([name]) => name === 'audio_schedule_midi_timeline').map(([, args]) => (args.cues as unknown[]).length);
  return { automation, host, view, set, commands, sent, transportCalls, texts, contexts, presetTimelines, midiTimelines };
}
