import { cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { I18nProvider } from '../i18n';
import type { Block, RepertoireDocument, Track } from '../model/types';
import { block, documentFixture } from '../test/fixtures';
import { BlockInspector } from './BlockInspector';
import { BlocksRibbon } from './BlocksRibbon';
import { PreciseBlockEditor } from './PreciseBlockEditor';
import { patchBlockFields, removeBlockOverride, setBlockOverride } from './blockEdits';

beforeEach(() => {
  localStorage.clear();
  document.body.innerHTML = '<div id="root"></div>';
});
afterEach(cleanup);

const within18n = (node: React.ReactNode) => render(<I18nProvider>{node}</I18nProvider>, { container: document.getElementById('root')! });

function withModifications(): RepertoireDocument {
  const doc = documentFixture();
  doc.effects.push({ id: 'fx2', name: 'Boost', cc: 21, group: 'eg1' }, { id: 'fx3', name: '', cc: 22, group: 'eg1' });
  doc.effectGroups.push({ id: 'eg2', name: 'MK', targetId: 'd2' });
  doc.effects.push({ id: 'fx9', name: 'Elsewhere', cc: 90, group: 'eg2' });
  doc.tracks.t1.blocks[0].overrides = { fx1: true, fx9: true };
  return doc;
}

// The inspector over one block of a document, editing it in place.
function mountInspector(doc: RepertoireDocument, onOpenLibraryMods = vi.fn()) {
  const seen: { block?: Block } = {};
  function Host() {
    const [track, setTrack] = useState<Track>(doc.tracks.t1);
    const current = track.blocks[0];
    seen.block = current;
    return (
      <BlockInspector
        project={doc}
        track={track}
        block={current}
        blockIndex={0}
        locked={false}
        timeLayout={false}
        onPatch={(fields) => setTrack((tr) => patchBlockFields(tr, current.id, fields))}
        onBars={() => {}}
        onResetTempo={() => setTrack((tr) => patchBlockFields(tr, current.id, { bpm: 120, sig: [4, 4] }))}
        onOpenPicker={() => {}}
        onOpenPrecise={() => {}}
        onDuplicate={() => {}}
        onRemove={() => {}}
        onSetOverride={(id, on) => setTrack((tr) => setBlockOverride(tr, current.id, id, on))}
        onRemoveOverride={(id) => setTrack((tr) => removeBlockOverride(tr, current.id, id))}
        onToggleStem={() => {}}
        onOpenLibraryMods={onOpenLibraryMods}
      />
    );
  }
  within18n(<Host />);
  return seen;
}

describe('the block inspector', () => {
  it('shows only switches of modifications of the preset device, adds, flips and removes them', () => {
    const seen = mountInspector(withModifications());
    const row = document.querySelector<HTMLElement>('.mods-row')!;
    expect(within(row).getAllByRole('button', { pressed: true }).map((b) => b.textContent)).toEqual(['Вкл Delay CC20']);
    fireEvent.click(within(row).getByRole('button', { name: 'Добавить модификацию' }));
    const menu = screen.getByRole('menu');
    expect(within(menu).getAllByRole('menuitem').map((b) => b.textContent)).toEqual(['Boost CC21', '— CC22', 'Настроить модификации…']);
    fireEvent.click(within(menu).getByRole('menuitem', { name: 'Boost CC21' }));
    expect(seen.block?.overrides).toEqual({ fx1: true, fx9: true, fx2: true });
    expect(screen.queryByRole('menu')).toBeNull();
    fireEvent.click(within(row).getByRole('button', { name: 'Вкл Delay CC20' }));
    fireEvent.click(within(row).getByRole('button', { name: /: Boost$/ }));
    expect(seen.block?.overrides).toEqual({ fx1: false, fx9: true });
  });

  it.each([
    ['with a preset: no modification of its device', 'p3', 'Нет модификаций для устройства этого пресета'],
    ['without a preset', null, 'Выберите пресет, чтобы переключать модификации'],
  ])('an empty menu says so %s, and its last row opens the Library on modifications', (_, presetId, text) => {
    const doc = documentFixture();
    doc.presets.push({ id: 'p3', name: 'MK', program: 5, group: 'g3' });
    doc.tracks.t1.blocks[0] = { ...doc.tracks.t1.blocks[0], presetId };
    const openMods = vi.fn();
    mountInspector(doc, openMods);
    fireEvent.click(screen.getByRole('button', { name: 'Добавить модификацию' }));
    expect(screen.getByText(text)).toBeTruthy();
    fireEvent.click(screen.getByRole('menuitem', { name: 'Настроить модификации…' }));
    expect(openMods).toHaveBeenCalledTimes(1);
  });

  it('a custom tempo shows on its button and resets to the track; a blank name takes its position', () => {
    const doc = documentFixture();
    doc.tracks.t1 = { ...doc.tracks.t1, defaultBpm: 120, blocks: [block('b1', { bpm: 96, sig: [6, 8] })] };
    const seen = mountInspector(doc);
    fireEvent.click(screen.getByRole('button', { name: '96 — 6/8' }));
    fireEvent.click(screen.getByRole('button', { name: 'Вернуть темп трека' }));
    expect(seen.block).toMatchObject({ bpm: 120, sig: [4, 4] });
    expect(document.querySelector('.tempo-panel')).toBeNull();
    const name = screen.getByRole('textbox', { name: 'Название блока' });
    fireEvent.change(name, { target: { value: '  ' } });
    fireEvent.blur(name);
    expect(seen.block?.name).toBe('Блок 1');
  });

  it('lyrics say when they are present', () => {
    mountInspector(documentFixture());
    const lyrics = screen.getByRole('button', { name: /Текст/ });
    expect(lyrics.textContent).toContain('Добавить');
    fireEvent.click(lyrics);
    fireEvent.change(screen.getByRole('textbox', { name: 'Текст' }), { target: { value: 'la la' } });
    expect(lyrics.textContent).toContain('добавлен');
  });
});

describe('block chips', () => {
  it('show bars without audio, a custom tempo, muted stems, switches and the preset tag', () => {
    const doc = documentFixture();
    const track: Track = {
      ...doc.tracks.t1,
      defaultBpm: 120,
      blocks: [block('b1', { presetId: 'p1', overrides: { fx1: false }, mutedStemIds: ['st1'] }), block('b2', { bpm: 90 })],
    };
    within18n(<BlocksRibbon project={doc} track={track} currentId="b2" locked={false} onSelect={() => {}} onReorder={() => {}} onAdd={() => {}} />);
    const chips = [...document.querySelectorAll('.block')];
    expect(chips.map((c) => c.className)).toEqual(['block', 'block live']);
    expect(chips[0].querySelector('.block-meta')?.textContent).toBe('Откл.: 1');
    expect(chips[0].querySelector('.block-mods')?.textContent).toBe('Delay OFF');
    expect(chips[0].querySelector('.block-preset')?.textContent).toBe('PC1 — Clean');
    expect(chips[1].querySelector('.block-meta')?.textContent).toContain('90 — 4/4');
    expect(chips[1].querySelector('.block-preset')?.textContent).toBe('без пресета');
  });
});

describe('the precise block editor', () => {
  const track: Track = {
    id: 't',
    title: 'T',
    hasBacking: true,
    audioDurSec: 60,
    blocks: [block('a', { startSec: 0 }), block('b', { startSec: 20, bars: 10 }), block('c', { startSec: 40 })],
  };

  it('in milliseconds moves this start and the next one within their neighbours', () => {
    const moves: [string, number][] = [];
    within18n(<PreciseBlockEditor track={track} blockIndex={1} mode="milliseconds" locked={false} onMoveBoundary={(id, t) => moves.push([id, t])} onBars={() => {}} onClose={() => {}} />);
    expect(document.querySelector('.bp-length')?.textContent).toBe('20.00 c');
    expect([...document.querySelectorAll('.bp-time')].map((e) => e.textContent)).toEqual(['0:20.00', '0:40.00']);
    const [start, end] = [...document.querySelectorAll<HTMLElement>('.bp-field')];
    fireEvent.click(within(start).getByRole('button', { name: '−50' }));
    fireEvent.change(within(end).getByRole('spinbutton'), { target: { value: '70000' } });
    fireEvent.blur(within(end).getByRole('spinbutton'));
    fireEvent.change(within(start).getByRole('spinbutton'), { target: { value: '1' } });
    fireEvent.blur(within(start).getByRole('spinbutton'));
    expect(moves).toEqual([['b', 19.95], ['c', 60], ['b', 0.05]]);
  });

  it('in bars shows the measured bars and asks for whole bars', () => {
    const bars: number[] = [];
    within18n(<PreciseBlockEditor track={track} blockIndex={1} mode="bars" locked={false} onMoveBoundary={() => {}} onBars={(n) => bars.push(n)} onClose={() => {}} />);
    expect(document.querySelector('.bp-bars')?.textContent).toBe('≈ 10.0');
    fireEvent.click(screen.getByRole('button', { name: '+4' }));
    fireEvent.click(screen.getByRole('button', { name: '−4' }));
    fireEvent.change(screen.getByRole('spinbutton'), { target: { value: '' } });
    fireEvent.blur(screen.getByRole('spinbutton'));
    fireEvent.change(screen.getByRole('spinbutton'), { target: { value: '0' } });
    fireEvent.blur(screen.getByRole('spinbutton'));
    expect(bars).toEqual([14, 6, 1]);
  });
});
