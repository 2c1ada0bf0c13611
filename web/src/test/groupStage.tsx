// The stage screen in group play for tests: a stand-in group session that
// records what the screen tells it, the screen mounted over a recording
// engine on fake timers, and the master's transport as the session admits it.
import { act, cleanup, render } from '@testing-library/react';
import { afterEach, beforeEach, vi } from 'vitest';
import type { GroupAction } from '../group/channel';
import type { GroupQueuePlan, TransportState } from '../group/queuePlan';
import { masterTransport } from '../group/sessionClient';
import { I18nProvider } from '../i18n';
import type { Track } from '../model/types';
import type { BoardDeps } from '../pedalboard/manualBoard';
import { NO_AUTOMATION, type PerformAutomation } from '../perform/automation';
import PerformView from '../perform/PerformView';
import type { PerformGroupSession, PerformViewProps } from '../perform/types';
import { block, track } from './fixtures';
import { recordingEngine } from './performEngine';
import { performViewProps } from './performProps';

const T0 = 1_800_000_000_000;

/** A 20 s song: one block of ten bars at 120 bpm 4/4. */
export function song(id: string, extra: Partial<Track> = {}): Track {
  return track(id, { blocks: [block(`${id}-a`, { bars: 10, presetId: null, overrides: {} })], ...extra });
}

/** The group session as the screen sees it; a master's session hands its own actions back, as the real one does. */
export function fakeSession(master: boolean, log?: unknown[][]) {
  let handler: ((action: GroupAction, id: string) => void) | null = null;
  const listeners = new Set<() => void>();
  let id = 0;
  const session = {
    status: 'connected' as PerformGroupSession['status'],
    master,
    code: '482913',
    problem: null,
    transport: null as TransportState | null,
    ready: [] as [boolean, unknown][],
    sent: [] as GroupAction[],
    setReady(ready: boolean, readyFor: unknown) {
      session.ready.push([ready, readyFor]);
      log?.push(['setReady', ready]);
    },
    unprepare() {
      log?.push(['unprepare']);
    },
    send(action: GroupAction) {
      session.sent.push(action);
      if (master) session.deliver(action);
      return true;
    },
    registerGroupPlayback(next: typeof handler) {
      handler = next;
    },
    subscribe(listener: () => void) {
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },
    deliver(action: GroupAction) {
      if (typeof action === 'object') session.transport = action;
      handler?.(action, `m:${++id}`);
    },
    change(patch: { status?: PerformGroupSession['status']; master?: boolean }) {
      Object.assign(session, patch);
      for (const listener of listeners) listener();
    },
    get registered() {
      return handler !== null;
    },
  };
  return session;
}

export function props(tracks: Track[], extra: Partial<PerformViewProps> = {}): PerformViewProps {
  return performViewProps(tracks, {
    loadTrackAudio: async () => 20,
    prepareSetlistStemSets: async () => () => [[{ id: 'st1', path: '/music/drums.wav', enabled: true, volume: 1 }]],
    audioOutputs: [{ id: 'output-1', name: 'Main', device: 'default', mode: 'stereo', channels: [0, 1] }] as PerformViewProps['audioOutputs'],
    ...extra,
  });
}

let planIds = 0;

/** Each test's plans are numbered from 1, whichever tests ran before it. */
export function resetPlanIds() {
  planIds = 0;
}

export function mount(viewProps: PerformViewProps, desktop: boolean, engine = recordingEngine(), board: Partial<BoardDeps> = {}, automation: PerformAutomation = NO_AUTOMATION) {
  const services = { desktop, engine: engine.engine, automation, now: () => Date.now(), createPlanId: () => `plan-${++planIds}`, board };
  const view = render(
    <I18nProvider>
      <PerformView {...viewProps} services={services} />
    </I18nProvider>,
  );
  const rerender = (next: Partial<PerformViewProps>) => {
    viewProps = { ...viewProps, ...next };
    view.rerender(
      <I18nProvider>
        <PerformView {...viewProps} services={services} />
      </I18nProvider>,
    );
  };
  return { ...view, ...engine, rerender };
}

export const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
export const text = (selector: string) => document.querySelector(selector)?.textContent ?? null;
export const playLabel = () => text('.play-btn span');
export const deliver = (session: ReturnType<typeof fakeSession>, action: GroupAction) => act(() => session.deliver(action));

/** The master's "play" of entry `entry` at `position`, announced now. */
export function masterPlay(plan: GroupQueuePlan, entry: number, position: number, playing = true): TransportState {
  return masterTransport({ trackId: plan.entries[entry].trackId, position, playing, rate: plan.entries[entry].rate, queue: plan, entryIndex: entry }, Date.now());
}

/** Every test of the file on fake timers from T0, in English, its plans numbered from 1. */
export function groupStageTests() {
  vi.setConfig({ testTimeout: 20_000 });
  beforeEach(() => {
    resetPlanIds();
    vi.useFakeTimers({ now: T0 });
    localStorage.clear();
    localStorage.setItem('lang', 'en');
  });
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
  });
}
