import { act, cleanup, fireEvent, render } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { block } from '../../test/fixtures';
import { WaveformRibbon, type WaveformRibbonProps } from './WaveformRibbon';

afterEach(cleanup);

// The drawing box is 1000 px wide at x = 0, so a pixel is a drawing unit.
function mount(extra: Partial<WaveformRibbonProps> = {}) {
  vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockReturnValue({ left: 0, width: 1000, top: 0, height: 140, right: 1000, bottom: 140, x: 0, y: 0, toJSON: () => ({}) });
  const calls = { onSelectBlock: vi.fn(), onSeek: vi.fn(), onMoveBoundary: vi.fn(), onAddBoundary: vi.fn(), onDeleteBoundary: vi.fn() };
  const props: WaveformRibbonProps = {
    peaks: Array.from({ length: 900 }, (_, k) => (k < 360 ? 0 : 0.8)),
    durationSec: 30,
    blocks: [block('a', { startSec: 0 }), block('b', { startSec: 10 }), block('c', { startSec: 20 })],
    selectedBlockId: 'b',
    snap: true,
    playheadSec: 15,
    offsetSec: 0,
    ...calls,
    ...extra,
  };
  const view = render(<WaveformRibbon {...props} />);
  return { ...calls, view, rerender: (more: Partial<WaveformRibbonProps>) => view.rerender(<WaveformRibbon {...props} {...more} />) };
}

const q = (selector: string) => document.querySelector(selector)!;

describe('the waveform ribbon', () => {
  it('draws regions, the selection, the playhead and a handle on every boundary but the first', () => {
    mount();
    expect([...document.querySelectorAll('.wave-region')].map((r) => r.getAttribute('class'))).toEqual(['wave-region', 'wave-region sel', 'wave-region']);
    expect(q('.wave-playhead').getAttribute('x1')).toBe('500');
    expect(document.querySelectorAll('.wave-handle')).toHaveLength(2);
    expect(q('.wz-info').textContent).toBe('0:00.0–0:30.0');
  });

  it('a click seeks and selects the block under it; a double-click splits on the snapped beat', () => {
    const calls = mount();
    fireEvent.click(q('.wave-click'), { clientX: 700 });
    expect(calls.onSeek).toHaveBeenCalledWith(21);
    expect(calls.onSelectBlock).toHaveBeenCalledWith('c');
    // 10.1 s is 3.3 units from the beat at 10 s at this 30 s span.
    fireEvent.doubleClick(q('.wave-click'), { clientX: (10.1 / 30) * 1000 });
    expect(calls.onAddBoundary).toHaveBeenCalledWith(10);
  });

  it('a double-click on a boundary deletes the block starting there', () => {
    const calls = mount();
    fireEvent.doubleClick(q('.wave-boundary[data-block-id="c"]'));
    expect(calls.onDeleteBoundary).toHaveBeenCalledWith('c');
    expect(calls.onAddBoundary).not.toHaveBeenCalled();
  });

  it('while locked: no handles, boundaries take no input and a double-click splits nothing', () => {
    const calls = mount({ locked: true });
    expect(document.querySelectorAll('.wave-handle')).toHaveLength(0);
    expect(q('.wave-boundary').getAttribute('pointer-events')).toBe('none');
    fireEvent.doubleClick(q('.wave-click'), { clientX: 500 });
    fireEvent.doubleClick(q('.wave-boundary'));
    expect(calls.onAddBoundary).not.toHaveBeenCalled();
    expect(calls.onDeleteBoundary).not.toHaveBeenCalled();
  });

  it('the wheel zooms without scrolling the page, and new audio shows the whole track again', () => {
    const { rerender } = mount();
    const wheel = new WheelEvent('wheel', { deltaY: -100, clientX: 500, cancelable: true, bubbles: true });
    act(() => {
      q('.wave-box').dispatchEvent(wheel);
    });
    expect(wheel.defaultPrevented).toBe(true);
    expect(q('.wz-info').textContent).not.toBe('0:00.0–0:30.0');
    expect(q('.wave-scroll-thumb')).toBeTruthy();
    rerender({ durationSec: 40 });
    expect(q('.wz-info').textContent).toBe('0:00.0–0:40.0');
    expect(document.querySelector('.wave-scroll')).toBeNull();
  });

  it('the outline is flat where the audio is silent', () => {
    mount();
    const d = q('.wave-path').getAttribute('d')!;
    const top = [...d.matchAll(/[ML]([\d.-]+) ([\d.-]+)/g)].slice(0, 900).map(([, x, y]) => [Number(x), Number(y)]);
    const silent = top.filter(([x]) => x < 399);
    expect(silent.length).toBeGreaterThan(300);
    expect(silent.every(([, y]) => y === 70)).toBe(true);
  });
});
