// The Perform view's manual pedalboard: which bank and preset the musician
// chose for the song on stage, the companion host's bank for it, and how a
// choice reaches the rig. It lives outside React so every step that waits
// (a claim, a load, a send) can check afterwards whether a newer request,
// another song or a seek overtook it; the board renders its snapshot.
import type { Modification, Preset, RepertoireDocument, Track } from '../model/types';
import { createPresetSender, resetPresetSender, sendBlockPresetNow } from '../midi/presetSender';
import { type LoadableBank, resolveLoadableBank } from '../playback/payloads';
import type { NativeSong, PresetTransport } from '../playback/senders';
import { type CompanionTarget, type PresetRoute, buildBlockPresetRequest, modificationsForPreset, presetRoute, routeThroughCompanion } from '../presets/library';
import { companionErrorText } from '../services/companion';
import { type PerformBankState, loadPerformBank, performBankState } from '../services/companion/performBank';
import type { CompanionService, ExpectedEntry } from '../services/companion/service';
import type { KestrinResponse } from '../services/records/kestrin';
import { banksOf, classicStep, findPreset, firstPresetOfBank, isClassic, padPresets, pedalboardPresetIds, pinnedModsFor, startBankIndex, wrapStep } from './boardModel';

type Translate = (key: 'loadedBankRoutingFallback' | 'loadedBankUnavailable' | 'kestrinShuttingDown' | 'kestrinResponseTimeout' | 'kestrinUnknownError') => string;

/** What the stage screen knows at this moment. */
export interface BoardContext {
  doc: RepertoireDocument;
  track: Track | undefined;
  /** The track's place in the set. */
  index: number;
  /**
   * The entry the engine checks a manual send against: while a native
   * setlist plays a group plan, the plan's entry of this song (the group's
   * order may differ from the set's, and a song may come twice); else `index`.
   */
  entryIndex: number;
  desktop: boolean;
  /** The engine holds the current track. */
  engineHeld: boolean;
  loading: boolean;
  inBreak: boolean;
  /** The native setlist player drives the set. */
  nativeActive: boolean;
  /** The engine prepares the song's initial pedalboard preset. */
  preparing: boolean;
  preload: boolean;
  quorrelEnabled: boolean;
  muteInactive: boolean;
  status: Partial<KestrinResponse> | null;
  recoveryToken: number;
  outputRevision: number;
}

export interface BoardDeps {
  service: Pick<CompanionService, 'loadBank' | 'activateBankSlot' | 'control'>;
  /** Takes the song's presets over from the automation; false when the engine plays another song. */
  claim: (trackId: string, entryIndex: number) => Promise<boolean>;
  /** Sends now, the ordinary way. */
  plain: PresetTransport & { sendControlChange(route: PresetRoute | null, cc: number, value: number): Promise<void> };
  /** The transport bound to the song the engine plays: refused once it has passed. */
  songTransport: (song: NativeSong) => PresetTransport;
  /** The view's operation generation: a seek, track change or engine reset moves it. */
  operation: () => number;
  /** Forgets what the block automation prepared or sent. */
  resetAutomation: () => void;
  /** Every reply of the host becomes the view's current status. */
  onStatus: (reply: KestrinResponse) => void;
  /** A send failed ("MIDI: " and why), shown in the screen's status line; null: a send went out, the board's last failure goes. */
  report: (problem: string | null) => void;
  t: Translate;
}

export interface BoardState {
  trackId: string | null;
  bankIndex: number;
  presetId: string | null;
  /** Raised by every selection, so the same preset chosen again is sent again. */
  nonce: number;
  overrides: Record<string, boolean>;
  /** The track index at which the musician last used the board. */
  userChange: number | null;
  bank: PerformBankState;
}

const IDLE_BANK: PerformBankState = { status: 'idle', error: '', residentSlots: [], unavailableSlots: [], key: '' };
const ready = (status: string) => status === 'ready' || status === 'partial';

export class ManualBoard {
  state: BoardState = { trackId: null, bankIndex: 0, presetId: null, nonce: 0, overrides: {}, userChange: null, bank: IDLE_BANK };
  private ctx: BoardContext | null = null;
  private listeners = new Set<() => void>();
  private request = 0;
  private loadKey = '';
  private appliedKey = '';
  // The recovery and output revision under which the bank state last became ready.
  private readyUnder = '';
  private readonly sender;

  constructor(private readonly deps: BoardDeps) {
    this.sender = createPresetSender(deps.plain);
  }

  subscribe = (listener: () => void) => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };

  snapshot = () => this.state;

  private set(patch: Partial<BoardState>) {
    this.state = { ...this.state, ...patch };
    for (const listener of this.listeners) listener();
    if (this.ctx) this.react();
  }

  // ---- what follows from the context ----

  private get context(): BoardContext {
    if (!this.ctx) throw new Error('board without context');
    return this.ctx;
  }

  get pedalboard(): boolean {
    return this.ctx?.track?.presetControlMode === 'pedalboard';
  }

  get classic(): boolean {
    return !!this.ctx && isClassic(this.ctx.doc);
  }

  private get targets(): CompanionTarget[] {
    const c = this.context;
    return c.quorrelEnabled ? ((c.status?.targets as CompanionTarget[] | undefined) ?? []) : [];
  }

  /** The bank shown: the chosen index clamped to the banks, else the first. */
  get shownIndex(): number {
    const count = this.ctx ? banksOf(this.ctx.doc).length : 0;
    return this.state.bankIndex < count ? this.state.bankIndex : 0;
  }

  get bank() {
    return this.ctx ? banksOf(this.ctx.doc)[this.shownIndex] : undefined;
  }

  get resolution(): LoadableBank | null {
    return this.ctx ? resolveLoadableBank(this.ctx.doc, this.bank, this.targets) : null;
  }

  /** Preloading can work: the setting, the desktop, the host in use and its audio ready. */
  get preloadPossible(): boolean {
    const c = this.context;
    return c.preload && c.desktop && c.quorrelEnabled && c.status?.audioReady === true;
  }

  /** A native setlist owns the song's initial preset until the musician uses the board in it. */
  get nativeOwns(): boolean {
    return this.context.nativeActive && this.state.userChange !== this.context.index;
  }

  get selectedPreset(): Preset | undefined {
    return this.ctx && this.state.trackId === this.ctx.track?.id ? findPreset(this.ctx.doc, this.state.presetId) : undefined;
  }

  /** The shown modifications: pinned ones that go where the selected preset goes. */
  get modifications(): Modification[] {
    return this.ctx ? pinnedModsFor(this.ctx.doc, this.selectedPreset) : [];
  }

  /** The bank state, when it belongs to the bank shown now. */
  get bankStatus(): string {
    const key = this.resolution?.key ?? '';
    return this.state.bank.key === key ? this.state.bank.status : 'loading';
  }

  slotUnavailable(slot: number): boolean {
    const preset = findPreset(this.context.doc, this.bank?.presetIds[slot]);
    if (!preset) return true;
    const resolution = this.resolution;
    if (resolution?.unavailableSlots.includes(slot)) return true;
    return !!resolution && this.state.bank.key === resolution.key && this.state.bank.unavailableSlots.includes(slot);
  }

  get modificationsLocked(): boolean {
    return this.context.preparing || (this.pedalboard && !this.classic && this.state.bank.status === 'loading');
  }

  /** The manual choice handed to the native setlist with the song on stage. */
  currentPedalboard() {
    if (!this.ctx || this.state.trackId !== this.ctx.track?.id) return undefined;
    return { presetId: this.state.presetId, bankIndex: this.shownIndex, overrides: { ...this.state.overrides } };
  }

  private entry(): ExpectedEntry | null {
    const c = this.context;
    return c.engineHeld && c.track ? { trackId: c.track.id, entryIndex: c.entryIndex } : null;
  }

  // ---- reactions ----

  /** New context from the view; runs whatever it changed. */
  update(next: BoardContext) {
    this.ctx = next;
    this.react();
  }

  private react() {
    const c = this.context;
    const track = c.track;
    if ((track?.id ?? null) !== this.state.trackId) {
      this.resetForTrack();
      return;
    }
    this.maybeLoadBank();
    this.maybeApply();
  }

  /** Another song: its start bank, its first block's preset, nothing switched on, pending loads void. */
  private resetForTrack() {
    const c = this.context;
    this.request += 1;
    this.loadKey = '';
    this.appliedKey = '';
    this.readyUnder = '';
    const track = c.track;
    this.set({
      trackId: track?.id ?? null,
      bankIndex: startBankIndex(banksOf(c.doc), track),
      presetId: track?.blocks[0]?.presetId ?? null,
      nonce: this.state.nonce + 1,
      overrides: {},
      userChange: null,
      bank: IDLE_BANK,
    });
  }

  private maybeLoadBank() {
    const c = this.context;
    const resolution = this.resolution;
    const owns = this.nativeOwns;
    const held = c.status?.bankReady === true && c.status?.bankId === resolution?.key;
    const base = JSON.stringify([
      c.track?.id,
      resolution?.key,
      this.pedalboard,
      this.classic,
      c.preload,
      c.quorrelEnabled,
      c.status?.audioReady,
      c.desktop,
      c.recoveryToken,
      c.outputRevision,
      owns,
      owns ? [c.status?.bankReady, c.status?.bankId] : null,
    ]);
    const key = `${this.state.nonce}|${base}`;
    if (key === this.loadKey) return;
    const tokens = JSON.stringify([c.recoveryToken, c.outputRevision]);
    const stands = this.readyUnder === tokens;
    this.loadKey = key;
    const n = ++this.request;
    const evaluated = performBankState(
      {
        preload: c.preload,
        pedalboardSong: this.pedalboard,
        classic: this.classic,
        bank: this.bank ?? null,
        desktop: c.desktop,
        quorrelEnabled: c.quorrelEnabled,
        status: c.status ? { audioReady: c.status.audioReady === true, bankReady: c.status.bankReady === true, bankId: c.status.bankId ?? '' } : null,
        resolution,
        playerDriven: owns,
      },
      this.deps.t,
    );
    if (evaluated !== 'load') {
      this.readyUnder = ready(evaluated.status) ? tokens : '';
      this.set({ bank: evaluated.status === 'idle' ? { ...evaluated, key: resolution?.key ?? '' } : evaluated });
      return;
    }
    if (!resolution) return;
    // The host still holds this very bank since it was last ready here (no restart, no new
    // outputs): a new selection or the musician taking over only switches a slot.
    if (stands && held && this.state.bank.key === resolution.key && ready(this.state.bank.status)) return;
    this.readyUnder = '';
    this.set({ bank: { ...IDLE_BANK, status: 'loading', key: resolution.key } });
    const track = c.track;
    void loadPerformBank(resolution, this.entry(), {
      service: this.deps.service,
      claim: (entry) => this.deps.claim(entry.trackId, entry.entryIndex),
      isLatest: () => n === this.request && this.ctx?.track?.id === track?.id,
      onStatus: this.deps.onStatus,
      t: this.deps.t,
    }).then((state) => {
      if (!state || n !== this.request) return;
      this.readyUnder = ready(state.status) ? tokens : '';
      this.set({ bank: state });
    });
  }

  private maybeApply() {
    const c = this.context;
    const track = c.track;
    const preset = this.selectedPreset;
    if (!this.pedalboard || !track || !preset || (c.loading && c.desktop) || c.inBreak || this.nativeOwns || track.blocks.length === 0) return;
    const resolution = this.resolution;
    const bank = this.bank;
    const slot = !this.classic && bank ? bank.presetIds.slice(0, 4).indexOf(preset.id) : -1;
    const companionSlot = slot >= 0 && !!resolution?.slots.some((s) => s.slot === slot) && this.preloadPossible;
    const state = this.state.bank;
    const loaded = !!resolution && state.key === resolution.key && ready(state.status);
    if (slot >= 0 && this.slotUnavailable(slot)) return;
    if (companionSlot && !!resolution && (state.key !== resolution.key || state.status === 'idle' || state.status === 'loading')) return;
    const way = companionSlot ? (loaded ? 'slot' : 'none') : 'send';
    const key = JSON.stringify([track.id, preset.id, this.state.nonce, c.recoveryToken, c.engineHeld, way]);
    if (key === this.appliedKey) return;
    this.appliedKey = key;
    if (way === 'none') return; // The bank fell back: its slot waits for the next load.
    const entry = this.entry();
    const operation = this.deps.operation();
    const nonce = this.state.nonce;
    const current = () => this.deps.operation() === operation && this.state.nonce === nonce && this.ctx?.track?.id === track.id;
    const run = async () => {
      if (entry && !(await this.deps.claim(entry.trackId, entry.entryIndex))) return;
      if (!current()) return;
      if (way === 'slot' && resolution) {
        const reply = await this.deps.service.activateBankSlot(slot, resolution.key, entry);
        this.deps.onStatus(reply);
        if (!reply.activated) throw new Error(companionErrorText(reply.error ?? '', this.deps.t));
        return;
      }
      const first = track.blocks[0];
      const request = routeThroughCompanion(
        buildBlockPresetRequest(c.doc, `${track.id}:pedalboard`, { ...first, id: `manual-${nonce}`, presetId: preset.id, overrides: {} }),
        this.targets,
      );
      this.sender.transport = entry ? this.deps.songTransport(entry) : this.deps.plain;
      await sendBlockPresetNow(this.sender, c.doc, request, c.muteInactive, this.targets);
    };
    run().then(
      () => current() && this.deps.report(null),
      (error: unknown) => this.deps.report(`MIDI: ${companionErrorText(error, this.deps.t)}`),
    );
  }

  // ---- the musician's operations ----

  private markUserChange() {
    this.deps.resetAutomation();
    resetPresetSender(this.sender);
    this.state = { ...this.state, userChange: this.context.index };
  }

  stepBank = (delta: number) => {
    const c = this.context;
    const banks = banksOf(c.doc);
    if (!this.pedalboard || banks.length === 0) return;
    this.markUserChange();
    const index = wrapStep(this.shownIndex, delta, banks.length);
    this.set({ bankIndex: index });
    const first = firstPresetOfBank(c.doc, banks[index]);
    if (first) this.selectManualPreset(first);
  };

  selectSlot = (slot: number) => {
    if (!this.pedalboard || this.resolution?.unavailableSlots.includes(slot)) return;
    const id = this.bank?.presetIds[slot];
    if (findPreset(this.context.doc, id)) this.selectManualPreset(id as string);
  };

  selectManualPreset = (presetId: string) => {
    const c = this.context;
    const next = findPreset(c.doc, presetId);
    if (!this.pedalboard || !next || !c.track) return;
    this.markUserChange();
    const previous = this.selectedPreset;
    const valid = new Set(modificationsForPreset(c.doc, next).map((m) => m.id));
    const overrides: Record<string, boolean> = {};
    for (const [id, on] of Object.entries(this.state.overrides)) {
      if (valid.has(id)) overrides[id] = on;
      else if (on && previous) {
        const modification = c.doc.effects.find((m) => m.id === id);
        if (modification) void this.sendModification(modification, false, previous);
      }
    }
    this.set({ presetId, nonce: this.state.nonce + 1, overrides, trackId: c.track.id });
  };

  stepClassicPreset = (delta: number) => {
    const c = this.context;
    const ids = padPresets(c.doc).map((p) => p.id);
    if (!this.pedalboard || ids.length === 0) return;
    const current = this.selectedPreset?.id ?? null;
    const next = classicStep(ids, current !== null && ids.includes(current) ? current : null, delta);
    if (next) this.selectManualPreset(next);
  };

  toggleModification = (modificationId: string) => {
    const c = this.context;
    const preset = this.selectedPreset;
    if (!this.pedalboard || !preset || this.modificationsLocked) return;
    this.markUserChange();
    const modification = modificationsForPreset(c.doc, preset).find((m) => m.id === modificationId);
    if (!modification) return;
    const on = !this.state.overrides[modification.id];
    this.set({ overrides: { ...this.state.overrides, [modification.id]: on } });
    void this.sendModification(modification, on, preset);
  };

  /** One modification's control change: to the loaded slot's rack, else bound to the song, else the ordinary way. */
  sendModification = async (modification: Modification, on: boolean, preset: Preset): Promise<void> => {
    const c = this.context;
    const value = on ? 127 : 0;
    const entry = this.entry();
    const operation = this.deps.operation();
    try {
      if (entry) {
        const claimed = await this.deps.claim(entry.trackId, entry.entryIndex);
        if (!claimed || this.deps.operation() !== operation) return;
      }
      const resolution = this.resolution;
      const slot = !this.classic && this.bank ? this.bank.presetIds.slice(0, 4).indexOf(preset.id) : -1;
      const resident = resolution?.slots.find((s) => s.slot === slot);
      const loaded = !!resolution && this.state.bank.key === resolution.key && ready(this.state.bank.status);
      if (resident && loaded) {
        this.deps.onStatus(await this.deps.service.control(resident.targetId, [[modification.cc, value]], entry));
      } else {
        const route = routeThroughCompanion({ route: presetRoute(c.doc, preset), program: null, ccs: [[modification.cc, value]], key: 'manual-control' }, this.targets).route;
        if (entry) {
          if (route) await this.deps.songTransport(entry).sendBlock(route, null, [[modification.cc, value]]);
        } else {
          await this.deps.plain.sendControlChange(route, modification.cc, value);
        }
      }
      this.deps.report(null);
    } catch (error) {
      this.deps.report(`MIDI: ${companionErrorText(error, this.deps.t)}`);
    }
  };

  /** A controller command, only for a song in pedalboard mode. */
  command = (action: string) => {
    if (!this.ctx || !this.pedalboard) return;
    if (action === 'bank-prev') this.stepBank(-1);
    else if (action === 'bank-next') this.stepBank(1);
    else if (/^slot-\d+$/.test(action)) this.selectSlot(Number(action.slice(5)) - 1);
    else if (action === 'classic-prev') this.stepClassicPreset(-1);
    else if (action === 'classic-next') this.stepClassicPreset(1);
    else if (action.startsWith('preset:')) {
      const id = action.slice(7);
      if (pedalboardPresetIds(this.context.doc).includes(id)) this.selectManualPreset(id);
    } else if (action.startsWith('effect:')) this.toggleModification(action.slice(7));
  };
}
