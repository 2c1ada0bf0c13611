// The manual board and the lyrics as the stage screen shows them, with the
// board's senders replaced and a still engine.
import { act, cleanup, fireEvent, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { I18nProvider } from '../i18n';
import type { Track } from '../model/types';
import type { PerformEngine } from '../perform/engine';
import { NO_AUTOMATION } from '../perform/automation';
import PerformView from '../perform/PerformView';
import type { PerformViewProps } from '../perform/types';
import type { EngineStatus } from '../services/records/audio';
import { block, documentFixture, track } from '../test/fixtures';
import { performViewProps } from '../test/performProps';

beforeEach(() => {
  localStorage.clear();
  localStorage.setItem('lang', 'en');
});
afterEach(cleanup);

const stillEngine = new Proxy(
  {},
  {
    get: (_, name) =>
      name === 'status'
        ? async () => ({ position: 0, playing: false, error: null, warning: null, end_remaining_ms: null, setlist_active: false }) as unknown as EngineStatus
        : async () => null,
  },
) as PerformEngine;

function props(tracks: Track[]): PerformViewProps {
  const data = documentFixture();
  data.pedalboardBanks = [
    { id: 'bk1', name: 'Verses', presetIds: ['p1', null, null, null] },
    { id: 'bk2', name: 'Solos', presetIds: ['p2', 'p1', null, null] },
  ];
  return performViewProps(tracks, { data });
}

function show(tracks: Track[]) {
  const sent: string[] = [];
  const transport = {
    sendProgram: async (_route: unknown, program: number | null) => void sent.push(`program ${program}`),
    sendBlock: async () => {},
    prepareBlock: async () => false,
    activatePreparedPreset: async () => false,
  };
  const services = {
    desktop: false,
    engine: stillEngine,
    automation: NO_AUTOMATION,
    board: { plain: { ...transport, sendControlChange: async () => {} }, songTransport: () => transport },
  };
  const base = props(tracks);
  const view = render(
    <I18nProvider>
      <PerformView {...base} services={services} />
    </I18nProvider>,
  );
  const rerender = (next: Partial<PerformViewProps>) =>
    view.rerender(
      <I18nProvider>
        <PerformView {...base} {...next} services={services} />
      </I18nProvider>,
    );
  return { sent, rerender };
}

describe('the stage screen\'s manual board and lyrics', { timeout: 20_000 }, () => {
  it('a pedalboard song opens on its start bank with its first preset sent, and a controller command steps the bank', async () => {
    const pedal = track('t1', { presetControlMode: 'pedalboard', pedalboardStartBankId: 'bk2', blocks: [block('b1', { presetId: 'p1' })] });
    const view = show([pedal]);
    await act(async () => {});
    expect(document.querySelector('.pf-manual-bank-name')?.textContent).toBe('Solos');
    expect(document.querySelector('[data-slot="B"]')?.className).toContain('active');
    expect(view.sent).toEqual(['program 1']);
    view.rerender({ controllerCommand: { id: 'c1', action: 'bank-next' } });
    await act(async () => {});
    expect(document.querySelector('.pf-manual-bank-name')?.textContent).toBe('Verses');
    fireEvent.click(document.querySelector('[data-slot="A"]')!);
    await act(async () => {});
    expect(view.sent).toEqual(['program 1', 'program 1', 'program 1']);
  });

  it('an automatic song shows no board; the lyrics keep their line breaks beside the notes', async () => {
    const sung = track('t1', { metadata: { notes: '  capo 2 ' }, blocks: [block('b1', { lyrics: 'first line\nsecond line' })] });
    show([sung]);
    await act(async () => {});
    expect(document.querySelector('.pf-manual-board')).toBeNull();
    const panel = document.querySelector('.pf-lyrics-panel')!;
    expect(panel.querySelector('pre.pf-lyrics')?.textContent).toBe('first line\nsecond line');
    expect(panel.querySelector('.pf-track-notes')?.textContent).toBe('Notescapo 2');
  });
});
