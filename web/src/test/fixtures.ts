// Small, valid repertoire documents for tests; each test changes only what
// it is about.
import type { Block, RepertoireDocument, Track } from '../model/types';

export function block(id: string, extra: Partial<Block> = {}): Block {
  return { id, name: `Block ${id}`, bars: 8, bpm: 120, sig: [4, 4], presetId: null, overrides: {}, ...extra };
}

export function track(id: string, extra: Partial<Track> = {}): Track {
  return {
    id,
    title: `Song ${id}`,
    hasBacking: true,
    audioStems: [
      { id: 'st1', name: 'Drums', fileName: 'drums.wav', path: '/music/drums.wav', enabled: true, volume: 1 },
      { id: 'st2', name: 'Bass', fileName: 'bass.wav', path: '/music/bass.wav', enabled: true, volume: 1 },
    ],
    audioPath: '/music/drums.wav',
    audioName: 'drums.wav',
    blocks: [block('b1', { presetId: 'p1', overrides: { fx1: true } }), block('b2')],
    ...extra,
  };
}

export function documentFixture(): RepertoireDocument {
  return {
    schemaVersion: 3,
    tracks: { t1: track('t1'), t2: track('t2', { title: 'Second' }) },
    setlists: [
      {
        id: 's1',
        name: 'Club',
        trackIds: ['t1', 't2'],
        modes: [{ id: 'm1', name: 'Full', trackOverrides: { t1: { disabledStemIds: ['st2'], blockPresetIds: { b2: 'p1' } } } }],
        defaultModeId: 'm1',
      },
    ],
    presetDestinations: [
      { id: 'd1', kind: 'midi', name: 'Amp', enabled: true, portName: 'Port A', channel: 1 },
      { id: 'd2', kind: 'midi', name: 'MK', enabled: true, portName: 'Port B', channel: 2, deviceProfile: 'mvave-mk300' },
    ],
    presetGroups: [
      { id: 'g1', name: 'Amp', targetId: 'd1' },
      { id: 'g2', name: 'Leads', targetId: 'd1', parentId: 'g1' },
      { id: 'g3', name: 'MK', targetId: 'd2' },
    ],
    presets: [
      { id: 'p1', name: 'Clean', program: 1, group: 'g1' },
      { id: 'p2', name: 'Lead', program: 12, group: 'g2' },
    ],
    effectGroups: [{ id: 'eg1', name: 'Switches', targetId: 'd1' }],
    effects: [{ id: 'fx1', name: 'Delay', cc: 20, group: 'eg1' }],
    pedalboardBanks: [{ id: 'pb1', name: 'Bank 1', presetIds: ['p1', 'p2', null, null] }],
    pedalboardMode: 'banks',
    pad: ['p1'],
    padMods: ['fx1'],
  };
}
