import { existsSync, mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import type { Locator, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { type Browser, type Served, launchChromium, serveDir } from './serve';

const dist = resolve(fileURLToPath(new URL('../dist', import.meta.url)));
// Kept after the run for a person to look at; git ignores the folder.
const shots = resolve(fileURLToPath(new URL('../test-output/phone', import.meta.url)));

// A set of two songs, four presets in two banks and one pinned modification,
// so that every view shows what a bandmate has on a phone, not an empty one.
const PROJECT = {
  schemaVersion: 3,
  tracks: {
    t1: {
      id: 't1',
      title: 'Ночной дождь',
      hasBacking: false,
      blocks: [
        { id: 'b1', name: 'Intro', bars: 8, bpm: 120, sig: [4, 4], presetId: 'clean', overrides: {} },
        { id: 'b2', name: 'Куплет', bars: 16, bpm: 120, sig: [4, 4], presetId: 'crunch', overrides: {} },
        { id: 'b3', name: 'Припев', bars: 8, bpm: 124, sig: [4, 4], presetId: 'lead', overrides: {} },
      ],
    },
    t2: {
      id: 't2',
      title: 'Северный ветер',
      hasBacking: false,
      presetControlMode: 'pedalboard',
      pedalboardStartBankId: 'bank-1',
      blocks: [{ id: 'b4', name: 'Intro', bars: 4, bpm: 96, sig: [6, 8], presetId: null, overrides: {} }],
    },
  },
  setlists: [
    { id: 's1', name: 'Клуб', trackIds: ['t1', 't2'], modes: [] },
    { id: 's2', name: 'Фестиваль', trackIds: ['t2'], modes: [] },
  ],
  presetDestinations: [{ id: 'amp', kind: 'midi', name: 'Усилитель', enabled: true, portName: 'Amp In', channel: 1, deviceProfile: 'generic' }],
  presetGroups: [{ id: 'g-amp', name: 'Усилитель', targetId: 'amp' }],
  presets: [
    { id: 'clean', name: 'Чистый', program: 7, group: 'g-amp' },
    { id: 'crunch', name: 'Перегруз', program: 5, group: 'g-amp' },
    { id: 'lead', name: 'Соло с дилеем', program: 3, group: 'g-amp', note: 'громче на 3 дБ' },
    { id: 'ambient', name: 'Синтезаторный пэд', program: 12, group: 'g-amp' },
  ],
  effectGroups: [{ id: 'e-amp', name: 'Усилитель', targetId: 'amp' }],
  effects: [{ id: 'boost', name: 'Буст', cc: 64, group: 'e-amp' }],
  pedalboardBanks: [
    { id: 'bank-1', name: 'Песни', presetIds: ['clean', 'crunch', 'lead', 'ambient'] },
    { id: 'bank-2', name: 'Запас', presetIds: ['lead', null, null, null] },
  ],
  pedalboardMode: 'banks',
  pad: ['clean', 'crunch', 'lead'],
  padMods: ['boost'],
};

// A foot controller with one learned button and one still to learn, for the pedals pane.
const CONTROLLERS = [
  {
    id: 'c1',
    name: 'Педаль',
    enabled: true,
    portName: 'Pedal In',
    mappings: [
      { id: 'm1', action: 'slot-1', trigger: 'press', binding: { messageType: 'cc', channel: 1, number: 80 }, supportsRelease: true },
      { id: 'm2', action: 'transport-play-pause', trigger: 'press', supportsRelease: false },
    ],
  },
];

type Lang = 'ru' | 'en';
type Texts = Record<Lang, string>;

// Every view the workspace's top bar opens: the button, what it opens, and
// the control that leads back to the workspace.
interface View {
  name: string;
  button: Texts;
  opened: (page: Page, lang: Lang) => Locator;
  back: Texts;
  /** What else of the view a person must reach on a phone. */
  controls?: string[];
}

const dialog = (name: Texts) => (page: Page, lang: Lang) => page.getByRole('dialog', { name: name[lang], exact: true });
const region = (name: Texts) => (page: Page, lang: Lang) => page.getByRole('region', { name: name[lang], exact: true });

const VIEWS: View[] = [
  { name: 'group panel', button: { ru: 'Группа', en: 'Group' }, opened: dialog({ ru: 'Группа', en: 'Group' }), back: { ru: 'Закрыть', en: 'Close' } },
  { name: 'about', button: { ru: 'О приложении', en: 'About' }, opened: dialog({ ru: 'О приложении', en: 'About' }), back: { ru: 'Закрыть', en: 'Close' } },
  {
    name: 'metronome and playback',
    button: { ru: 'Метроном и воспроизведение', en: 'Metronome and playback' },
    opened: dialog({ ru: 'Метроном и воспроизведение', en: 'Metronome and playback' }),
    back: { ru: 'Готово', en: 'Done' },
  },
  { name: 'settings', button: { ru: 'Настройки', en: 'Settings' }, opened: dialog({ ru: 'Настройки', en: 'Settings' }), back: { ru: 'Готово', en: 'Done' } },
  { name: 'pedalboard', button: { ru: 'Педалборд', en: 'Pedalboard' }, opened: region({ ru: 'Педалборд', en: 'Pedalboard' }), back: { ru: 'Выйти', en: 'Exit' } },
  {
    name: 'stage screen',
    button: { ru: 'Концерт', en: 'Perform' },
    opened: region({ ru: 'Концерт', en: 'Perform' }),
    back: { ru: 'Выйти', en: 'Exit' },
    controls: ['.play-btn', '.pf-track-prev', '.pf-track-next', '.pf-progress', '.pf-metro-toggle', '.pf-gear'],
  },
];

const SIZES: { width: number; height: number; lang: Lang }[] = [
  { width: 360, height: 740, lang: 'ru' },
  { width: 740, height: 360, lang: 'ru' },
  { width: 390, height: 844, lang: 'ru' },
  { width: 844, height: 390, lang: 'ru' },
  { width: 360, height: 740, lang: 'en' },
];

/**
 * Holds that the control lies wholly inside the viewport and is the element
 * a tap at its centre reaches. The page itself never scrolls: only a region
 * a finger can scroll (overflow auto or scroll) is scrolled to the control
 * first, as a person would; what lies outside the viewport otherwise cannot
 * be reached at all.
 */
async function expectReachable(page: Page, control: Locator, what: string) {
  await control.evaluate((element) => {
    // A region scrolls by whole pixels: a fraction short would leave the
    // control that fraction outside.
    for (let region = element.parentElement; region; region = region.parentElement) {
      const style = getComputedStyle(region);
      const inner = element.getBoundingClientRect();
      const outer = region.getBoundingClientRect();
      if (/auto|scroll/.test(style.overflowY)) {
        if (inner.bottom > outer.bottom) region.scrollTop += Math.ceil(inner.bottom - outer.bottom);
        else if (inner.top < outer.top) region.scrollTop -= Math.ceil(outer.top - inner.top);
      }
      if (/auto|scroll/.test(style.overflowX)) {
        if (inner.right > outer.right) region.scrollLeft += Math.ceil(inner.right - outer.right);
        else if (inner.left < outer.left) region.scrollLeft -= Math.ceil(outer.left - inner.left);
      }
    }
  });
  const viewport = page.viewportSize()!;
  const box = await control.boundingBox();
  expect(box, `${what} is laid out`).not.toBeNull();
  const { x, y, width, height } = box!;
  expect({ what, left: x >= 0, top: y >= 0, right: x + width <= viewport.width, bottom: y + height <= viewport.height }).toEqual({
    what,
    left: true,
    top: true,
    right: true,
    bottom: true,
  });
  const hit = await control.evaluate((element, [cx, cy]) => {
    const top = document.elementFromPoint(cx, cy);
    return top !== null && (top === element || element.contains(top));
  }, [x + width / 2, y + height / 2]);
  expect(hit, `a tap at the centre of ${what} reaches it`).toBe(true);
}

/**
 * What a finger can operate: the view's controls, those not shown (hidden,
 * display none, inside a closed disclosure) left out.
 */
const CONTROLS =
  'button, input:not([type="hidden"]), select, textarea, summary, a[href], [role="slider"], [role="button"], [role="switch"], [role="checkbox"], [role="tab"], [contenteditable="true"]';

/**
 * Every control of the view under `root` that a person cannot use: one laid
 * partly over another, one that no region a finger can scroll brings wholly
 * inside the viewport and inside every box that clips it, one that a tap at
 * its centre or halfway to an edge does not reach, or a text field too narrow
 * to read what is typed; and a view whose body moves sideways. Each control
 * is scrolled to as `expectReachable` does. Answers one line per fault, none
 * when all is well.
 */
async function unusableControls(root: Locator, scroller: string, minTextWidth = 120): Promise<string[]> {
  return root.evaluate(
    (view, [selector, minWidth, scrolling]) => {
      const faults: string[] = [];
      const body = view.matches(scrolling as string) ? view : view.querySelector(scrolling as string);
      if (!body) faults.push(`no ${scrolling as string}`);
      else if (body.scrollWidth > body.clientWidth + 1) faults.push(`${scrolling as string} scrolls sideways by ${body.scrollWidth - body.clientWidth} px`);
      const describe = (element: Element) => {
        const label = element.getAttribute('aria-label') ?? element.getAttribute('title') ?? (element.textContent ?? '').trim().slice(0, 30);
        const classes = typeof element.className === 'string' && element.className ? `.${element.className.trim().split(/\s+/).join('.')}` : '';
        return `${element.tagName.toLowerCase()}${classes} "${label}"`;
      };
      const textLike = /^(text|search|email|url|tel|password|)$/;
      const controls = [...view.querySelectorAll<HTMLElement>(selector as string)].filter(
        (element) => element.checkVisibility({ visibilityProperty: true }) && element.getClientRects().length > 0,
      );
      // Two controls laid partly over one another: each takes the other's
      // taps and hides its text. One wholly inside another (a delete button
      // in the corner of a card) is how it is drawn. Only what is shown
      // counts: the part that no scrolling or clipping box hides.
      type Box = { left: number; top: number; right: number; bottom: number };
      const shown = (element: Element): Box => {
        const box = element.getBoundingClientRect();
        let seen: Box = { left: Math.max(box.left, 0), top: Math.max(box.top, 0), right: Math.min(box.right, window.innerWidth), bottom: Math.min(box.bottom, window.innerHeight) };
        for (let region = element.parentElement; region; region = region.parentElement) {
          const style = getComputedStyle(region);
          if (style.overflowX === 'visible' && style.overflowY === 'visible') continue;
          const clip = region.getBoundingClientRect();
          seen = { left: Math.max(seen.left, clip.left), top: Math.max(seen.top, clip.top), right: Math.min(seen.right, clip.right), bottom: Math.min(seen.bottom, clip.bottom) };
        }
        return seen;
      };
      const boxes = controls.map(shown);
      const whole = controls.map((element) => element.getBoundingClientRect());
      const inside = (a: Box, b: Box) => a.left >= b.left - 0.5 && a.top >= b.top - 0.5 && a.right <= b.right + 0.5 && a.bottom <= b.bottom + 0.5;
      boxes.forEach((a, i) => {
        for (let j = i + 1; j < boxes.length; j++) {
          const b = boxes[j];
          const across = Math.min(a.right, b.right) - Math.max(a.left, b.left);
          const down = Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top);
          if (across > 1 && down > 1 && !inside(whole[i], whole[j]) && !inside(whole[j], whole[i]) && !controls[i].contains(controls[j]) && !controls[j].contains(controls[i]))
            faults.push(`${describe(controls[i])} and ${describe(controls[j])} lie over one another by ${Math.round(across)} × ${Math.round(down)} px`);
        }
      });
      for (const element of controls) {
        for (let region = element.parentElement; region; region = region.parentElement) {
          const style = getComputedStyle(region);
          const inner = element.getBoundingClientRect();
          const outer = region.getBoundingClientRect();
          if (/auto|scroll/.test(style.overflowY)) {
            if (inner.bottom > outer.bottom) region.scrollTop += Math.min(inner.top - outer.top, inner.bottom - outer.bottom);
            else if (inner.top < outer.top) region.scrollTop -= outer.top - inner.top;
          }
          if (/auto|scroll/.test(style.overflowX)) {
            if (inner.right > outer.right) region.scrollLeft += Math.min(inner.left - outer.left, inner.right - outer.right);
            else if (inner.left < outer.left) region.scrollLeft -= outer.left - inner.left;
          }
        }
        const box = element.getBoundingClientRect();
        const what = describe(element);
        // Half a pixel of rounding either way is no fault.
        const within = (outer: Box) =>
          box.left >= outer.left - 0.5 && box.top >= outer.top - 0.5 && box.right <= outer.right + 0.5 && box.bottom <= outer.bottom + 0.5;
        if (box.width < 1 || box.height < 1) {
          faults.push(`${what} has no size (${Math.round(box.width)} × ${Math.round(box.height)})`);
          continue;
        }
        if (!within({ left: 0, top: 0, right: window.innerWidth, bottom: window.innerHeight })) {
          faults.push(`${what} lies outside the viewport at ${Math.round(box.left)},${Math.round(box.top)}–${Math.round(box.right)},${Math.round(box.bottom)}`);
          continue;
        }
        let clipped = false;
        for (let region = element.parentElement; region && !clipped; region = region.parentElement) {
          const style = getComputedStyle(region);
          if (style.overflowX !== 'visible' || style.overflowY !== 'visible') {
            const outer = region.getBoundingClientRect();
            if (!within(outer)) {
              faults.push(`${what} is cut off by ${describe(region).slice(0, 60)}`);
              clipped = true;
            }
          }
        }
        // A disabled control takes no tap; only where it lies matters.
        if (clipped || element.matches(':disabled')) continue;
        // The centre, and halfway from it to each edge: a neighbour laid over
        // part of the control takes the taps that land there.
        const [cx, cy, dx, dy] = [box.left + box.width / 2, box.top + box.height / 2, box.width / 4, box.height / 4];
        const missed = [
          ['the centre', cx, cy],
          ['the left', cx - dx, cy],
          ['the right', cx + dx, cy],
          ['the top', cx, cy - dy],
          ['the bottom', cx, cy + dy],
        ].flatMap(([where, x, y]) => {
          const top = document.elementFromPoint(x as number, y as number);
          return top === null || (top !== element && !element.contains(top)) ? [`a tap at ${where} of ${what} reaches ${top ? describe(top) : 'nothing'}`] : [];
        });
        if (missed.length > 0) {
          faults.push(missed[0]);
          continue;
        }
        const text = (element instanceof HTMLInputElement && textLike.test(element.getAttribute('type') ?? '')) || element instanceof HTMLTextAreaElement;
        if (text && box.width < (minWidth as number)) faults.push(`${what} is only ${Math.round(box.width)} px wide`);
      }
      return faults;
    },
    [CONTROLS, minTextWidth, scroller] as const,
  );
}

/** A state a person puts a view in with its own controls. */
interface ViewState {
  name: string;
  enter: (view: Locator) => Promise<void>;
}

// The views a bandmate works in on a phone, not only opens: each is opened
// as a person would, then put through the states its own controls give.
interface UsableView {
  name: string;
  open: (page: Page, lang: Lang) => Promise<Locator>;
  states: (view: Locator) => Promise<ViewState[]>;
  /** What scrolls the view up and down: it fits the width and never moves sideways. */
  scroller: string;
  /** The sizes the view is held to, when not all of them. */
  sizes?: typeof SIZES;
}

// A control that cannot be tapped fails the state, not the whole test by its time.
const click = (selector: string) => (view: Locator) => view.locator(selector).click({ timeout: 3000 });

/** Opens every closed disclosure of the view that is shown, as a person would. */
async function openDisclosures(view: Locator) {
  // Each opening may show more of them, so the first closed one shown is taken each time.
  const closed = view.locator('details:not([open]) > summary:visible').first();
  for (let opened = 0; opened < 50 && (await closed.count()) > 0; opened++) await closed.click({ timeout: 3000 });
}

/** Opens a view with its button in the top bar. */
const fromTopBar = (name: string) => async (page: Page, lang: Lang) => {
  const view = VIEWS.find((each) => each.name === name)!;
  await page.locator('.topbar').getByRole('button', { name: view.button[lang], exact: true }).click();
  return view.opened(page, lang);
};

const USABLE: UsableView[] = [
  {
    name: 'settings',
    open: fromTopBar('settings'),
    // Every pane, chosen in the section list, then with its disclosures open.
    states: async (view) => {
      const items = view.locator('.settings-nav-item');
      await items.first().waitFor();
      const panes = await Promise.all((await items.all()).map(async (item, at) => ({ item, name: `pane ${at + 1} (${(await item.textContent()) ?? ''})` })));
      return panes.flatMap(({ item, name }) => [
        { name, enter: () => item.click({ timeout: 3000 }) },
        { name: `${name}, opened`, enter: openDisclosures },
      ]);
    },
    scroller: '.settings-panes',
  },
  {
    name: 'pedalboard',
    open: fromTopBar('pedalboard'),
    states: async () => [
      { name: 'banks', enter: async () => {} },
      // A chosen preset shows the modifications pinned for it.
      { name: 'banks, slot A chosen', enter: click('[data-slot="A"]') },
      { name: 'banks, editing', enter: click('.pb-edit') },
      { name: 'classic, editing', enter: click('.pb-layout .btn >> nth=0') },
      { name: 'classic', enter: click('.pb-edit') },
    ],
    scroller: '.pedalboard-screen',
  },
  {
    // The second song switches its presets by hand on the stage screen's board.
    name: 'stage screen with the pedalboard',
    open: async (page, lang) => {
      await page.locator('.track-row').nth(1).click();
      return fromTopBar('stage screen')(page, lang);
    },
    states: async () => [
      { name: 'as opened', enter: async () => {} },
      { name: 'slot D chosen', enter: click('.pf-manual-slot >> nth=3') },
    ],
    scroller: '.pf-center',
  },
  {
    // The popover lies over the screen by design, so only its own controls are held.
    name: 'stage screen settings',
    open: async (page, lang) => {
      const stage = await fromTopBar('stage screen')(page, lang);
      await stage.locator('.pf-gear').click();
      return stage.locator('.pf-set-pop');
    },
    states: async () => [{ name: 'as opened', enter: async () => {} }],
    scroller: '.pf-set-pop',
  },
  {
    name: 'workspace',
    open: async (page) => page.locator('.workspace'),
    states: async () => [
      { name: 'as opened', enter: async () => {} },
      { name: 'setlist mode open', enter: click('.setlist-mode-bar summary') },
      { name: 'second block', enter: click('.ribbon .block-chip >> nth=1') },
    ],
    scroller: '.workspace',
  },
];

describe('the page on a phone, in Chromium', () => {
  let served: Served;
  let browser: Browser;

  beforeAll(async () => {
    if (!existsSync(join(dist, 'index.html'))) throw new Error(`no build in ${dist}: run "npm run build" first`);
    mkdirSync(shots, { recursive: true });
    served = await serveDir(dist);
    browser = await launchChromium();
  });

  afterAll(async () => {
    await browser?.close();
    await served?.close();
  });

  async function openPage(width: number, height: number, lang: Lang) {
    // Storage is prepared from a document of the same origin that is not the application.
    const { page, problems } = await browser.open(served.origin + '/favicon.svg');
    await page.setViewportSize({ width, height });
    await page.evaluate(
      ([project, controllers, language]) => {
        localStorage.setItem('orvenda-data-v1', JSON.stringify(project));
        localStorage.setItem('orvenda-midi-controllers-v1', JSON.stringify(controllers));
        localStorage.setItem('lang', language);
      },
      [PROJECT, CONTROLLERS, lang] as const,
    );
    await page.goto(served.origin + '/');
    await page.locator('.topbar').waitFor();
    problems.splice(0);
    return { page, problems };
  }

  it.each(SIZES)('reaches every view from the top bar and back at $width × $height ($lang)', async ({ width, height, lang }) => {
    const { page, problems } = await openPage(width, height, lang);
    const topbar = page.locator('.topbar');
    const file = join(shots, `topbar-${width}x${height}-${lang}.png`);
    await page.screenshot({ path: file });
    console.log(`phone page screenshot: ${file}`);
    for (const view of VIEWS) {
      const button = topbar.getByRole('button', { name: view.button[lang], exact: true });
      await expectReachable(page, button, `the ${view.name} button`);
      await button.click();
      const opened = view.opened(page, lang);
      await opened.waitFor();
      const back = opened.getByRole('button', { name: view.back[lang], exact: true }).first();
      await expectReachable(page, back, `the way back from the ${view.name}`);
      for (const control of view.controls ?? []) await expectReachable(page, opened.locator(control), `${control} of the ${view.name}`);
      if (view.name === 'stage screen') await page.screenshot({ path: join(shots, `perform-${width}x${height}-${lang}.png`) });
      await back.click();
      await opened.waitFor({ state: 'detached' });
      await topbar.waitFor();
    }
    expect(problems).toEqual([]);
    await page.close();
  });

  describe.each(USABLE)('the $name', (view) => {
    it.each(view.sizes ?? SIZES)('has every control usable at $width × $height ($lang)', async ({ width, height, lang }) => {
      const { page, problems } = await openPage(width, height, lang);
      const root = await view.open(page, lang);
      await root.waitFor();
      const found: Record<string, string[]> = {};
      for (const state of await view.states(root)) {
        // The picture shows the state as it opens, before its controls are scrolled to.
        const file = join(shots, `${view.name.replace(/ /g, '-')}-${state.name.replace(/[^a-z0-9]+/gi, '-').replace(/-+$/, '')}-${width}x${height}-${lang}.png`);
        try {
          await state.enter(root);
          await page.screenshot({ path: file });
          found[state.name] = await unusableControls(root, view.scroller);
        } catch (error) {
          found[state.name] = [`cannot be entered: ${String(error).split('\n')[0]}`];
        }
      }
      expect(found).toEqual(Object.fromEntries(Object.keys(found).map((name) => [name, []])));
      expect(problems).toEqual([]);
      await page.close();
    });
  });

  // What the phone layouts must leave alone: from 1080 px on, the columns,
  // the console and the board keep the sizes the desktop window has.
  it.each([
    [1080, 600],
    [1440, 900],
  ])('keeps the desktop workspace, settings console and pedalboard at %i × %i', async (width, height) => {
    const { page, problems } = await openPage(width, height, 'ru');
    const boxes = (selector: string) =>
      page.evaluate(
        (wanted) =>
          [...document.querySelectorAll(wanted)].map((element) => {
            const { left, top, right, bottom, width: wide, height: high } = element.getBoundingClientRect();
            return { left: Math.round(left), top: Math.round(top), right: Math.round(right), bottom: Math.round(bottom), width: Math.round(wide), height: Math.round(high) };
          }),
        selector,
      );
    const [[rail], [tracks], [editor]] = await Promise.all(['.rail', '.tracks-col', '.editor'].map(boxes));
    const [overflow, status] = await page.evaluate(() => [
      ['.workspace', '.editor', '.app-statusbar'].map((selector) => getComputedStyle(document.querySelector(selector)!).overflowY),
      getComputedStyle(document.querySelector('.app-statusbar')!).height,
    ]);
    expect({
      rail: [rail.left, rail.width],
      tracks: [tracks.left, tracks.width],
      editor: [editor.left, editor.right],
      oneRow: rail.top === tracks.top && tracks.top === editor.top && rail.height === tracks.height && tracks.height === editor.height,
      status,
      overflow,
    }).toEqual({ rail: [0, 244], tracks: [244, 320], editor: [564, width], oneRow: true, status: '68px', overflow: ['visible', 'auto', 'visible'] });

    await fromTopBar('settings')(page, 'ru');
    await page.locator('.settings-nav-item').first().waitFor();
    const [[console_], [nav], [panes], items] = await Promise.all(['.settings-console', '.settings-nav', '.settings-panes', '.settings-nav-item'].map(boxes));
    const sizes = await page.evaluate(() =>
      ['.settings-console', '.settings-nav'].map((selector) => {
        const style = getComputedStyle(document.querySelector(selector)!);
        return [style.width, style.height];
      }),
    );
    expect({
      console: sizes[0],
      nav: [nav.left - console_.left, sizes[1][0]],
      panes: [panes.left - nav.right, panes.top - nav.top, console_.right - panes.right],
      items: [new Set(items.map((item) => item.left)).size, new Set(items.map((item) => item.top)).size],
    }).toEqual({ console: [`${Math.min(960, width - 48)}px`, `${Math.min(680, height - 48)}px`], nav: [1, '210px'], panes: [0, 0, 1], items: [1, 6] });
    await page.getByRole('button', { name: 'Готово', exact: true }).click();

    await fromTopBar('pedalboard')(page, 'ru');
    await page.locator('.pb-slot').first().waitFor();
    const [[board], slots] = await Promise.all(['.pb-slots', '.pb-slot'].map(boxes));
    const cell = (board.width - 3 * 12) / 4;
    expect({
      slots: slots.length,
      oneRow: new Set(slots.map((slot) => slot.top)).size,
      widths: slots.every((slot) => Math.abs(slot.width - cell) <= 1),
      ends: [slots[0].left - board.left, board.right - slots[3].right],
    }).toEqual({ slots: 4, oneRow: 1, widths: true, ends: [0, 0] });
    expect(problems).toEqual([]);
    await page.close();
  });

  // The stage screen as the desktop window shows it: its controls in one row
  // at the top, the transport at the foot, the centre taking the height
  // between them and nothing scrolling; by hand, the board under the song
  // with its four slots in one row.
  it.each([
    [1080, 600],
    [1440, 900],
  ])('keeps the desktop stage screen at %i × %i', async (width, height) => {
    const { page, problems } = await openPage(width, height, 'ru');
    const shapes: Record<string, unknown>[] = [];
    for (const song of [0, 1]) {
      await page.locator('.track-row').nth(song).click();
      const stage = await fromTopBar('stage screen')(page, 'ru');
      await stage.locator(song === 1 ? '.pf-manual-slot' : '.pf-now').first().waitFor();
      shapes.push(
        await stage.evaluate((perform) => {
          const box = (selector: string) => perform.querySelector(selector)!.getBoundingClientRect();
          const all = (selector: string) => [...perform.querySelectorAll(selector)].map((element) => element.getBoundingClientRect());
          const rows = (boxes: DOMRect[]) => new Set(boxes.map((each) => Math.round(each.top + each.height / 2))).size;
          const stageBox = perform.getBoundingClientRect();
          const [top, status, centre, strip, transport] = ['.pf-top', '.pf-system-status', '.pf-center', '.pf-strip', '.pf-transport'].map(box);
          const board = perform.querySelector('.pf-manual-board');
          const slots = all('.pf-manual-slot');
          return {
            stage: [stageBox.left, stageBox.top, stageBox.right, stageBox.bottom, getComputedStyle(perform).overflowY, perform.scrollHeight - perform.clientHeight],
            edges: [top.top - stageBox.top, transport.left - stageBox.left, stageBox.right - transport.right, stageBox.bottom - transport.bottom].map(Math.round),
            gaps: [status.top - top.bottom, centre.top - status.bottom, strip.top - centre.bottom, transport.top - strip.bottom].map(Math.round),
            topRow: rows(all('.pf-top button')),
            controls: [rows(all('.pf-controls > *')), ...all('.big-btn, .play-btn').map((each) => Math.round(each.height)), Math.round(box('.play-btn').width) >= 180],
            centre: [getComputedStyle(perform.querySelector('.pf-center')!).gridTemplateColumns.split(' ').length, getComputedStyle(perform.querySelector('.pf-title')!).fontSize],
            timer: getComputedStyle(perform.querySelector('.pf-timer .rem')!).fontSize,
            board: board
              ? {
                  under: board.getBoundingClientRect().top >= box('.pf-now').bottom,
                  width: Math.round(board.getBoundingClientRect().width) === Math.round(Math.min(960, centre.width)),
                  slots: [slots.length, rows(slots), ...all('.pf-manual-slot .pf-manual-footswitch').map((each) => each.width)],
                }
              : null,
          };
        }),
      );
      await stage.getByRole('button', { name: 'Выйти', exact: true }).click();
      await stage.waitFor({ state: 'detached' });
    }
    const shape = {
      stage: [0, 0, width, height, 'hidden', 0],
      edges: [18, 32, 32, 22],
      gaps: [12, 12, 12, 12],
      topRow: 1,
      controls: [1, 64, 64, 64, true],
      centre: [1, `${Math.min(72, 0.06 * width)}px`],
      timer: '52px',
    };
    expect(shapes).toEqual([
      { ...shape, board: null },
      { ...shape, board: { under: true, width: true, slots: [4, 1, 44, 44, 44, 44] } },
    ]);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('keeps the desktop top bar: one row 68 px high from 1080 px on', async () => {
    for (const [width, height] of [
      [1080, 600],
      [1440, 900],
    ]) {
      const { page, problems } = await openPage(width, height, 'ru');
      const shape = await page.evaluate(() => {
        const bar = document.querySelector('.topbar')!.getBoundingClientRect();
        const buttons = [...document.querySelectorAll('.topbar-actions button')].map((b) => b.getBoundingClientRect());
        return {
          height: bar.height,
          rows: new Set(buttons.map((b) => Math.round(b.top))).size,
          inside: buttons.every((b) => b.right <= window.innerWidth),
          tagline: getComputedStyle(document.querySelector('.topbar-brand span')!).display !== 'none',
        };
      });
      expect({ width, ...shape }).toEqual({ width, height: 68, rows: 1, inside: true, tagline: true });
      expect(problems).toEqual([]);
      await page.close();
    }
  });
});
