// The interface size: in the desktop shell the web view zooms and the window
// grows or shrinks with it, within the screen; elsewhere, or when the window
// cannot be driven, the page zooms itself with CSS.
import { STORAGE_KEYS, readText, writeText } from '../services/storage';
import { type WindowControls, mainWindow } from '../services/window';

export const UI_SCALES = ['compact', 'standard', 'large'] as const;
export type UiScale = (typeof UI_SCALES)[number];

export const UI_SCALE_FACTORS: Record<UiScale, number> = { compact: 0.85, standard: 1, large: 1.15 };

/** The window's size at the standard scale, in logical pixels. */
const BASE_WIDTH = 1440;
const BASE_HEIGHT = 900;
/** Room left around the window on its screen, and the least a window may be given. */
const SCREEN_MARGIN = 24;
const MIN_WIDTH = 720;
const MIN_HEIGHT = 540;

export function loadUiScale(): UiScale {
  const stored = readText(STORAGE_KEYS.uiScale);
  return (UI_SCALES as readonly string[]).includes(stored ?? '') ? (stored as UiScale) : 'standard';
}

function applyCssZoom(root: HTMLElement, factor: number): void {
  root.style.setProperty('zoom', String(factor));
  root.style.setProperty('--ui-scale-extent', `${100 / factor}%`);
  root.setAttribute('data-ui-scale-fallback', 'true');
}

function removeCssZoom(root: HTMLElement): void {
  root.style.removeProperty('zoom');
  root.style.removeProperty('--ui-scale-extent');
  root.removeAttribute('data-ui-scale-fallback');
}

async function applyToWindow(window: WindowControls, factor: number): Promise<void> {
  await window.setZoom(factor);
  if (await window.isMaximized()) return;
  const monitor = await window.currentMonitor();
  let widthLimit = BASE_WIDTH * factor;
  let heightLimit = BASE_HEIGHT * factor;
  if (monitor) {
    const scale = monitor.scaleFactor > 0 ? monitor.scaleFactor : 1;
    widthLimit = Math.max(MIN_WIDTH, monitor.workArea.size.width / scale - SCREEN_MARGIN);
    heightLimit = Math.max(MIN_HEIGHT, monitor.workArea.size.height / scale - SCREEN_MARGIN);
  }
  await window.setSize(Math.round(Math.min(widthLimit, BASE_WIDTH * factor)), Math.round(Math.min(heightLimit, BASE_HEIGHT * factor)));
}

// Sizes apply one after another, so a quick change of mind ends in the last size chosen.
let applying: Promise<void> = Promise.resolve();

/** Stores the size and applies it; never fails (the CSS zoom is the way of last resort). */
export function applyUiScale(
  size: UiScale,
  window: WindowControls | null = mainWindow,
  root: HTMLElement = document.documentElement,
): Promise<void> {
  writeText(STORAGE_KEYS.uiScale, size);
  applying = applying.then(() => apply(size, window, root));
  return applying;
}

async function apply(size: UiScale, window: WindowControls | null, root: HTMLElement): Promise<void> {
  const factor = UI_SCALE_FACTORS[size];
  if (window) {
    try {
      await applyToWindow(window, factor);
      removeCssZoom(root);
      return;
    } catch (error) {
      console.warn('interface size: the window could not be resized, zooming the page instead', error);
    }
  }
  applyCssZoom(root, factor);
}
