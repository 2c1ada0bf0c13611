// What a musician sees of the stage screen's own bookkeeping: leaving the
// screen, the screen opened twice over as React's strict mode does, the
// live mixer's switches, the sound-control mode button, what the preset
// switching is told of a break and of the companion host's audio, and which
// song buttons a controller is offered.
import { act, fireEvent, render, screen } from '@testing-library/react';
import { StrictMode } from 'react';
import { describe, expect, it } from 'vitest';
import { I18nProvider } from '../i18n';
import type { AudioStem, RepertoireDocument, Track } from '../model/types';
import { block, documentFixture } from '../test/fixtures';
import { heldAudio } from '../test/heldAudio';
import { advance, groupStageTests, mount, playLabel, props, song, text } from '../test/groupStage';
import { recordingEngine } from '../test/performEngine';
import { companionDoc, cue, rig } from '../test/stageAutomationRig';
import { NO_AUTOMATION } from './automation';
import PerformView from './PerformView';
import type { PerformViewProps } from './types';

groupStageTests();

const press = () => act(() => document.querySelector<HTMLButtonElement>('.play-btn')!.click());
const caption = () => text('.pf-timer .rem-k');
const stem = (id: string, path: string): AudioStem => ({ id, name: id, fileName: path.split('/').pop()!, path, enabled: true, volume: 1 });

/** Auto-advance off: the screen plays the song by its own plan, and counts in. */
async function manualAdvance() {
  fireEvent.click(document.querySelector('.pf-gear')!);
  const on = screen.queryByRole('switch', { name: 'Auto-advance tracks' });
  if (on) fireEvent.click(on);
  fireEvent.click(document.querySelector('.pf-gear')!);
  await advance(100);
}

describe('leaving the stage screen', () => {
  it.each([
    { case: 'in the program, during a count-in: the engine lets the set go and stops, the click goes off and the backing comes back', desktop: true, sent: [['cancelSetlist'], ['pause'], ['metroEnabled', false], ['setVolumes', { backing: 1 }]] },
    { case: 'on a plain page: no engine is told anything', desktop: false, sent: [] },
  ])('$case', async ({ desktop, sent }) => {
    const fake = recordingEngine();
    const view = mount(props([song('a', { precount: true, precountClicks: 4 }), song('b')]), desktop, fake);
    await advance(200);
    await manualAdvance();
    await press();
    await advance(300);
    if (desktop) expect(text('.viz-count')).toBe('count-in…');
    fake.clear();
    view.unmount();
    await advance(3000);
    expect(fake.calls).toEqual(sent);
  });
});

describe('the stage screen opened, closed and opened again at once (React\'s strict mode)', () => {
  it('loads its song, and play is heard', async () => {
    const audio = heldAudio(['/music/a.wav', '/music/b.wav']);
    const services = { desktop: true, engine: audio.fake.engine, automation: NO_AUTOMATION, now: () => Date.now() };
    const tracks = [song('a', { audioStems: [stem('st1', '/music/a.wav')] }), song('b', { audioStems: [stem('st1', '/music/b.wav')] })];
    render(
      <StrictMode>
        <I18nProvider>
          <PerformView {...props(tracks, audio.props)} services={services} />
        </I18nProvider>
      </StrictMode>,
    );
    await advance(300);
    await press();
    await advance(300);
    expect([audio.sounds(), text('.pf-title'), playLabel()]).toEqual([['/music/a.wav'], 'Song a', 'Pause']);
  });
});

describe('the live mixer', () => {
  type Plan = { blocks: { stems: { id: string; enabled: boolean }[] }[] };
  const two = () => song('a', { audioStems: [stem('drums', '/music/drums.wav'), stem('bass', '/music/bass.wav')] });

  it.each([
    { button: 'Mute track: drums', stored: ['a', 'drums', { enabled: false }], heard: { drums: false, bass: true } },
    { button: 'Solo track: bass', stored: ['a', 'bass', { solo: true }], heard: { drums: false, bass: true } },
    { button: 'Mute track: bass', stored: ['a', 'bass', { enabled: false }], heard: { drums: true, bass: false } },
  ])('$button of two stems: the engine plays $heard at once, and the switch is stored', async ({ button, stored, heard }) => {
    const patches: unknown[][] = [];
    const fake = recordingEngine();
    mount(props([two()], { onPatchStemState: (...args) => void patches.push(args) }), true, fake);
    await advance(200);
    await manualAdvance();
    fake.clear();
    fireEvent.click(document.querySelector('.pf-live-mixer')!);
    fireEvent.click(screen.getByRole('button', { name: button }));
    const plan = fake.named('performancePlan').at(-1)?.[0] as Plan | undefined;
    expect([Object.fromEntries(plan?.blocks[0].stems.map(({ id, enabled }) => [id, enabled]) ?? []), patches]).toEqual([heard, [stored]]);
  });

  it('a switch the engine refuses says why under the timer', async () => {
    let refuse = false;
    const fake = recordingEngine({ performancePlan: () => (refuse ? Promise.reject('performance plan references an unloaded stem') : Promise.resolve(null)) });
    mount(props([two()]), true, fake);
    await advance(200);
    expect(caption()).toBe('to next track');
    refuse = true;
    fireEvent.click(document.querySelector('.pf-live-mixer')!);
    fireEvent.click(screen.getByRole('button', { name: 'Mute track: drums' }));
    await advance(100);
    expect(caption()).toBe('performance plan references an unloaded stem');
  });
});

describe('the sound-control mode button', () => {
  const banks = (list: RepertoireDocument['pedalboardBanks']) => {
    const data = documentFixture();
    data.pedalboardBanks = list;
    return data;
  };
  it.each<{ case: string; data: RepertoireDocument; song: Partial<Track>; patch: Record<string, unknown> }>([
    { case: 'a song by block in a library of banks starts by hand on the first bank', data: banks([{ id: 'pb1', name: 'One', presetIds: [null, null, null, null] }, { id: 'pb2', name: 'Two', presetIds: [null, null, null, null] }]), song: {}, patch: { presetControlMode: 'midi-script', pedalboardStartBankId: 'pb1' } },
    { case: 'a song with its own start bank keeps it', data: banks([{ id: 'pb1', name: 'One', presetIds: [null, null, null, null] }]), song: { presetControlMode: 'midi-script', pedalboardStartBankId: 'pb2' }, patch: { presetControlMode: 'pedalboard', pedalboardStartBankId: 'pb2' } },
    { case: 'a library with no banks gives no start bank', data: banks([]), song: { presetControlMode: 'pedalboard' }, patch: { presetControlMode: 'automatic' } },
    { case: 'a document without a list of banks gives no start bank', data: banks(undefined), song: {}, patch: { presetControlMode: 'midi-script' } },
  ])('$case', async ({ data, song: fields, patch }) => {
    const patched: unknown[][] = [];
    mount(props([song('a', fields)], { data, onPatchTrack: (...args) => void patched.push(args) }), false);
    await advance(0);
    fireEvent.click(document.querySelector('.pf-preset-mode-toggle')!);
    expect(patched).toStrictEqual([['a', patch]]);
  });
});

describe('block presets the companion host switches', () => {
  const READY = { ready: true, audioReady: true, targets: [{ id: 'rack1', ready: true, midiPort: '' }] };

  it('a song after a break switches to its first preset when the break is over, not when it begins', async () => {
    const data = companionDoc();
    data.presets.push({ id: 'pq2', name: 'Rack clean', program: 6, group: 'gq' } as never);
    const r = rig({ doc: data });
    const tracks = [song('a', { breakAfterSec: 3, blocks: [block('a1', { bars: 10, presetId: 'pq' })] }), song('b', { blocks: [block('b1', { bars: 10, presetId: 'pq2' })] })];
    mount(props(tracks, { data, quorrelEnabled: true, quorrelStatus: READY as PerformViewProps['quorrelStatus'] }), false, undefined, {}, r.automation);
    await advance(100);
    await press();
    await advance(19_000);
    r.transportCalls.length = 0;
    await advance(1500);
    // The host prepares b's preset in the break and keeps a's sound on.
    expect([text('.pf-playback-status'), r.transportCalls]).toEqual(['Break', ['prepare quorrel 6']]);
    r.transportCalls.length = 0;
    await advance(3000);
    expect([text('.pf-playback-status'), r.transportCalls]).toEqual(['Live', ['activate quorrel']]);
  });

  it.each([
    { case: 'before the host said anything', status: null, timelines: 0 },
    { case: 'while the host has no audio', status: { ...READY, audioReady: false }, timelines: 0 },
    { case: 'once the host has audio', status: READY, timelines: 1 },
  ])('$case: the engine switches them by its timeline only once the host has audio, else the screen\'s own sender does', async ({ status, timelines }) => {
    const data = companionDoc();
    const r = rig({ doc: data });
    mount(props([song('a', { blocks: [block('a1', { bars: 10, presetId: 'pq' })] })], { data, quorrelEnabled: true, quorrelStatus: status as PerformViewProps['quorrelStatus'] }), true, recordingEngine(), {}, r.automation);
    await advance(200);
    await manualAdvance();
    await advance(300);
    expect(r.presetTimelines()).toHaveLength(timelines);
    expect(r.transportCalls).toContain('activate quorrel');
  });
});

describe('the song buttons a controller is offered', () => {
  it('are the manual cues of the song on stage in MIDI-script mode, and none once the screen is left', async () => {
    const contexts: string[][] = [];
    const pedal = cue('c1', { trigger: 'manual', pedalId: 'p1' });
    const r = rig();
    const view = mount(props([song('a', { presetControlMode: 'midi-script', midiCues: [pedal, cue('c2', { atSec: 1 })] })], { onControllerContextChange: (ids) => void contexts.push(ids) }), false, undefined, {}, r.automation);
    await advance(0);
    expect(contexts.at(-1)).toEqual(['c1']);
    view.unmount();
    expect(contexts.at(-1)).toEqual([]);
  });
});
