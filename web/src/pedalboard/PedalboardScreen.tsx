// The standalone pedalboard: the screen turned into a rack of footswitches
// for switching presets by hand, in banks of four slots or as the classic
// rack. With bank preloading the current bank sits in the companion host and
// a slot press only switches it there; whatever the host cannot do is sent
// the ordinary way, so the screen never waits on the host.
import { useEffect, useRef, useState } from 'react';
import { useI18n } from '../i18n';
import type { Modification, PedalboardBank, Preset, RepertoireDocument } from '../model/types';
import { PresetPicker } from '../presets/PresetPicker';
import { modificationsForPreset } from '../presets/library';
import { type StandaloneBankState, type StandaloneLoader, bankStateFromAnswer, bankStateFromFailure, effectiveBankStatus } from '../services/companion/bankLoader';
import {
  FOOTSWITCH,
  FOOTSWITCH_ACTIVE,
  RACK_SCREW,
  SLOT_LETTERS,
  banksOf,
  classicStep,
  findPreset,
  isClassic,
  modsToSwitchOff,
  newBank,
  padPresets,
  pinnedModsFor,
  presetFace,
  wrapStep,
} from './boardModel';
import './pedalboard.css';

export interface PedalboardCommand {
  id: string;
  action: string;
}

export interface PedalboardScreenProps {
  doc: RepertoireDocument;
  onBanksChange: (banks: PedalboardBank[]) => void;
  onPadChange: (pad: string[]) => void;
  onPadModsChange: (ids: string[]) => void;
  onModeChange: (mode: 'banks' | 'classic') => void;
  /** Sends a preset the ordinary way, muting the other destinations when that is set. */
  sendPreset: (preset: Preset) => Promise<void>;
  /** One control change the ordinary way, to the preset's route. */
  sendControl: (preset: Preset, cc: number, value: number) => Promise<void>;
  /** The picker's audition. */
  onAudition: (preset: Preset) => void;
  /** The bank loader of the companion host; null while bank preloading is off. */
  loader: StandaloneLoader | null;
  /** Changes whenever the loaded bank may no longer stand (host restart, targets, settings). */
  loaderRevision: string;
  /** Changes when the host refused a slot because it holds another bank: load it again. */
  reloadToken?: number;
  command?: PedalboardCommand | null;
  onProblem?: (error: unknown) => void;
  onClose: () => void;
  now?: () => number;
}

const IDLE: StandaloneBankState = { status: 'idle', error: '', residentSlots: [], unavailableSlots: [], bankId: null, revision: '' };

type Picking = { kind: 'slot'; slot: number } | { kind: 'station' } | null;

export function PedalboardScreen(props: PedalboardScreenProps) {
  const { doc, loader } = props;
  const { t } = useI18n();
  const now = props.now ?? Date.now;
  const banks = banksOf(doc);
  const classic = isClassic(doc);
  const [editing, setEditing] = useState(() => (doc.pad ?? []).length === 0 && (doc.padMods ?? []).length === 0);
  const [index, setIndex] = useState(0);
  const [selected, setSelected] = useState<string | null>(null);
  const [active, setActive] = useState<{ slot: number | null; load: string }>({ slot: null, load: '' });
  const [mods, setMods] = useState<Record<string, boolean>>({});
  const [picking, setPicking] = useState<Picking>(null);
  // Belongs to a bank and revision: one of another counts as still loading.
  const [bankState, setBankState] = useState<StandaloneBankState>(IDLE);
  const request = useRef(0);

  const shown = Math.min(index, Math.max(0, banks.length - 1));
  const bank: PedalboardBank | undefined = banks[shown];
  const revision = `${props.loaderRevision}|${props.reloadToken ?? 0}`;
  const selectedPreset = findPreset(doc, selected);

  // The bank as the host should hold it: loaded again whenever it, or anything it stands on, changes.
  const bankKey = bank ? JSON.stringify([bank.id, bank.presetIds]) : '';
  // Every load starts with no loaded slot active.
  const load = `${bankKey}|${revision}|${classic}`;
  const activeSlot = active.load === load ? active.slot : null;
  // Until the answer for this very bank and revision comes, the bank is loading.
  const status = bank && loader && !classic ? (bankState.status === 'idle' ? 'loading' : effectiveBankStatus(bankState, bank.id, load)) : 'idle';
  const hostActive = status === 'ready' || status === 'partial';
  const setActiveSlot = (slot: number | null) => setActive({ slot, load });
  const latestBank = useRef(bank);
  const translate = useRef(t);
  useEffect(() => {
    latestBank.current = bank;
    translate.current = t;
  });
  useEffect(() => {
    const n = ++request.current;
    const current = latestBank.current;
    if (!current || !loader || classic) return;
    loader.loadBank(current).then(
      (answer) => {
        if (n === request.current) setBankState(bankStateFromAnswer(answer, current, load));
      },
      (error: unknown) => {
        if (n === request.current) setBankState(bankStateFromFailure(error, current, load, translate.current));
      },
    );
  }, [load, loader, classic]);

  const report = (error: unknown) => props.onProblem?.(error);

  /** A control change: to the rack of the slot switched to in the host, else the ordinary way. */
  async function sendModification(modification: Modification, on: boolean, preset: Preset) {
    const value = on ? 127 : 0;
    if (hostActive && activeSlot !== null && loader && (await loader.sendLoadedControl(modification.cc, value))) return;
    await props.sendControl(preset, modification.cc, value);
  }

  /** Switches off what does not go where `next` goes; answers the states left. */
  function dropInvalidMods(next: Preset): Record<string, boolean> {
    const previous = selectedPreset;
    if (!previous) return mods;
    const off = modsToSwitchOff(doc, mods, next);
    if (off.length === 0) return mods;
    const left = { ...mods };
    for (const m of off) {
      delete left[m.id];
      sendModification(m, false, previous).catch(report);
    }
    setMods(left);
    return left;
  }

  /** A preset chosen without a slot of the host: sent the ordinary way. */
  function selectOrdinary(preset: Preset) {
    dropInvalidMods(preset);
    setSelected(preset.id);
    setActiveSlot(null);
    loader?.forgetTarget();
    props.sendPreset(preset).catch(report);
  }

  function slotPreset(slot: number) {
    return findPreset(doc, bank?.presetIds[slot]);
  }

  function slotUnavailable(slot: number) {
    const id = bank?.presetIds[slot];
    if (id && !findPreset(doc, id)) return true;
    return status !== 'idle' && status !== 'loading' && bankState.unavailableSlots.includes(slot);
  }

  async function pressSlot(slot: number) {
    const preset = slotPreset(slot);
    if (!bank || !preset || status === 'loading' || slotUnavailable(slot)) return;
    if (hostActive && bankState.residentSlots.includes(slot) && loader) {
      const before = { selected, activeSlot };
      dropInvalidMods(preset);
      setSelected(preset.id);
      setActiveSlot(slot);
      let activated = false;
      try {
        activated = await loader.activateLoadedSlot(slot);
      } catch (error) {
        report(error);
      }
      if (!activated) {
        setSelected(before.selected);
        setActiveSlot(before.activeSlot);
      }
      return;
    }
    selectOrdinary(preset);
  }

  function toggleModification(modification: Modification) {
    const preset = selectedPreset;
    if (!preset || !modificationsForPreset(doc, preset).some((m) => m.id === modification.id)) return;
    const on = !mods[modification.id];
    setMods({ ...mods, [modification.id]: on });
    sendModification(modification, on, preset).catch(report);
  }

  function stepBank(step: number, wrap: boolean) {
    if (banks.length === 0) return;
    setIndex(wrap ? wrapStep(shown, step, banks.length) : Math.min(banks.length - 1, Math.max(0, shown + step)));
    setActiveSlot(null);
  }

  const stations = padPresets(doc);

  function selectStation(preset: Preset) {
    if (editing) {
      setSelected(preset.id);
      return;
    }
    if (selected === preset.id) return;
    selectOrdinary(preset);
  }

  function stepStation(step: number) {
    const id = classicStep(
      stations.map((p) => p.id),
      selected,
      step,
    );
    const preset = findPreset(doc, id);
    if (preset) selectStation(preset);
  }

  // ---- controller commands ----
  const lastCommand = useRef<string | null>(null);
  const commandHandler = useRef<(action: string) => void>(() => {});
  useEffect(() => {
    commandHandler.current = (action) => {
    if (action.startsWith('effect:')) {
      const modification = doc.effects.find((m) => m.id === action.slice(7));
      if (modification && !editing) toggleModification(modification);
      return;
    }
    if (action.startsWith('preset:')) {
      const preset = findPreset(doc, action.slice(7));
      if (preset && !editing) (classic ? selectStation : selectOrdinary)(preset);
      return;
    }
    if (classic) {
      if (action === 'classic-prev') stepStation(-1);
      else if (action === 'classic-next') stepStation(1);
      return;
    }
    if (action === 'bank-prev') stepBank(-1, true);
    else if (action === 'bank-next') stepBank(1, true);
    else if (/^slot-[1-4]$/.test(action) && !editing) void pressSlot(Number(action.slice(5)) - 1);
    };
  });
  useEffect(() => {
    const command = props.command;
    if (!command || command.id === lastCommand.current) return;
    lastCommand.current = command.id;
    commandHandler.current(command.action);
  }, [props.command]);

  // ---- editing ----
  function patchBank(patch: Partial<PedalboardBank>) {
    if (!bank) return;
    props.onBanksChange(banks.map((b, i) => (i === shown ? { ...b, ...patch } : b)));
  }

  function setSlot(slot: number, presetId: string | null) {
    if (!bank) return;
    const presetIds = [0, 1, 2, 3].map((i) => (i === slot ? presetId : (bank.presetIds[i] ?? null)));
    patchBank({ presetIds });
  }

  function addBank() {
    props.onBanksChange([...banks, newBank(banks.length + 1, now())]);
    setIndex(banks.length);
  }

  function deleteBank() {
    if (banks.length <= 1) return;
    props.onBanksChange(banks.filter((_, i) => i !== shown));
    setIndex(Math.max(0, shown - 1));
  }

  function onPick(presetId: string | null) {
    const what = picking;
    setPicking(null);
    if (!what || presetId === null) return;
    if (what.kind === 'slot') setSlot(what.slot, presetId);
    else props.onPadChange([...(doc.pad ?? []), presetId]);
  }

  const filled = bank ? bank.presetIds.slice(0, 4).filter((id) => id).length : 0;
  const pickerValue = picking?.kind === 'slot' ? (bank?.presetIds[picking.slot] ?? null) : null;

  return (
    <section className="pedalboard-screen" aria-label={t('pedalboard')}>
      <header className="pb-toolbar">
        <img className="pb-screw" src={RACK_SCREW} alt="" />
        <div className="pb-display">
          <span className="pb-display-title">{classic ? t('pedalboardClassic') : t('pedalboard')}</span>
          {!classic && bank ? <span className="pb-display-bank">{bank.name || `${t('bank')} ${shown + 1}`}</span> : null}
        </div>
        <div className="pb-layout" role="group" aria-label={t('pedalboardLayout')}>
          <button type="button" className={`btn${classic ? ' on' : ''}`} aria-pressed={classic} onClick={() => props.onModeChange('classic')}>
            {t('pedalboardClassic')}
          </button>
          <button type="button" className={`btn${classic ? '' : ' on'}`} aria-pressed={!classic} onClick={() => props.onModeChange('banks')}>
            {t('pedalboardBanks')}
          </button>
        </div>
        <button type="button" className={`btn pb-edit${editing ? ' on' : ''}`} aria-pressed={editing} onClick={() => setEditing(!editing)}>
          {t('editLib')}
        </button>
        <button type="button" className="btn" onClick={props.onClose}>
          {t('exit')}
        </button>
        <img className="pb-screw" src={RACK_SCREW} alt="" />
      </header>

      {classic ? (
        <ClassicRack
          doc={doc}
          stations={stations}
          selected={selected}
          editing={editing}
          onSelect={selectStation}
          onStep={stepStation}
          onAdd={() => setPicking({ kind: 'station' })}
          onDelete={(at) => props.onPadChange((doc.pad ?? []).filter((_, i) => i !== at))}
        />
      ) : (
        <div className="pb-banks">
          <div className="pb-bank-bar">
            <button type="button" className="btn" aria-label={t('prevBank')} title={t('prevBank')} disabled={shown <= 0} onClick={() => stepBank(-1, false)}>
              ‹
            </button>
            <div className="pb-bank-display" title={bankState.error || undefined}>
              <span className="pb-bank-counter">
                {t('bank')} {banks.length === 0 ? 0 : shown + 1} / {banks.length}
              </span>
              {editing && bank ? (
                <input className="pb-bank-name" aria-label={t('bank')} value={bank.name} onChange={(e) => patchBank({ name: e.target.value })} />
              ) : (
                <span className="pb-bank-name">{bank?.name ?? ''}</span>
              )}
              <span className="pb-bank-detail">{selectedPreset?.name ?? `${filled} / 4`}</span>
            </div>
            <button
              type="button"
              className="btn"
              aria-label={t('nextBank')}
              title={t('nextBank')}
              disabled={shown >= banks.length - 1}
              onClick={() => stepBank(1, false)}
            >
              ›
            </button>
            {editing ? (
              <>
                <button type="button" className="btn" onClick={addBank}>
                  {t('addBank')}
                </button>
                <button type="button" className="btn danger" disabled={banks.length <= 1} onClick={deleteBank}>
                  {t('deleteBank')}
                </button>
              </>
            ) : null}
          </div>
          <div className="pb-slots">
            {SLOT_LETTERS.map((letter, slot) => {
              const id = bank?.presetIds[slot] ?? null;
              const preset = findPreset(doc, id);
              const unavailable = slotUnavailable(slot);
              const disabled = !editing && (!preset || unavailable || status === 'loading');
              const face = preset ? presetFace(doc, preset) : null;
              const active = !!preset && preset.id === selected;
              return (
                <div key={letter} className={`pb-slot${active ? ' active' : ''}${unavailable ? ' unavailable' : ''}`}>
                  <button
                    type="button"
                    className="pb-slot-button"
                    data-slot={letter}
                    disabled={disabled}
                    title={unavailable ? t('loadedBankSlotUnavailable') : undefined}
                    onClick={() => (editing ? setPicking({ kind: 'slot', slot }) : void pressSlot(slot))}
                  >
                    <span className="pb-slot-letter">{letter}</span>
                    <span className="pb-slot-name">{face?.name ?? (editing ? t('assignPreset') : t('emptySlot'))}</span>
                    {face ? <PresetDetails face={face} t={t} /> : null}
                    <img className="pb-footswitch" src={active ? FOOTSWITCH_ACTIVE : FOOTSWITCH} alt="" />
                  </button>
                  {editing && id ? (
                    <button type="button" className="btn pb-slot-clear" aria-label={`${t('delete')} ${letter}`} onClick={() => setSlot(slot, null)}>
                      ×
                    </button>
                  ) : null}
                </div>
              );
            })}
          </div>
        </div>
      )}

      <ModificationRow
        doc={doc}
        preset={selectedPreset}
        states={mods}
        editing={editing}
        onToggle={toggleModification}
        onPin={(id) => props.onPadModsChange([...(doc.padMods ?? []), id])}
        onUnpin={(id) => props.onPadModsChange((doc.padMods ?? []).filter((m) => m !== id))}
      />

      {picking ? (
        <PresetPicker
          targets={doc.presetDestinations}
          groups={doc.presetGroups}
          presets={doc.presets}
          value={pickerValue}
          onPick={onPick}
          onClose={() => setPicking(null)}
          onAudition={props.onAudition}
        />
      ) : null}
    </section>
  );
}

type T = ReturnType<typeof useI18n>['t'];

function PresetDetails({ face, t }: { face: ReturnType<typeof presetFace>; t: T }) {
  return (
    <>
      <span className="pb-program">PC {face.program}</span>
      <span className="pb-route">{face.route || t('noDestination')}</span>
      {face.chain.length > 0 ? <span className="pb-chain">{face.chain.join(' › ')}</span> : null}
      {face.note ? <span className="pb-note">{face.note}</span> : null}
    </>
  );
}

interface ClassicRackProps {
  doc: RepertoireDocument;
  stations: Preset[];
  selected: string | null;
  editing: boolean;
  onSelect: (preset: Preset) => void;
  onStep: (step: number) => void;
  onAdd: () => void;
  onDelete: (padIndex: number) => void;
}

function ClassicRack({ doc, stations, selected, editing, onSelect, onStep, onAdd, onDelete }: ClassicRackProps) {
  const { t } = useI18n();
  const preset = findPreset(doc, selected);
  const face = preset ? presetFace(doc, preset) : null;
  const pad = doc.pad ?? [];
  return (
    <div className="pb-classic">
      <div className="pb-active-module">
        {face ? (
          <>
            <span className="pb-active-name">{face.name}</span>
            <span className="pb-program">PC {face.program}</span>
            <span className="pb-route">{face.route || t('noDestination')}</span>
            <span className="pb-chain">{face.chain.length > 0 ? face.chain.join(' › ') : t('tabPresets')}</span>
            {face.note ? <span className="pb-note">{face.note}</span> : null}
          </>
        ) : (
          <>
            <span className="pb-active-name">—</span>
            <span className="pb-hint">{t('choosePresetForPadMods')}</span>
          </>
        )}
      </div>
      <div className="pb-bank-bar">
        <button type="button" className="btn" aria-label={t('previousShort')} onClick={() => onStep(-1)}>
          ‹
        </button>
        <span className="pb-bank-counter">
          {stations.length} {t('presetsShort')}
        </span>
        <button type="button" className="btn" aria-label={t('nextShort')} onClick={() => onStep(1)}>
          ›
        </button>
        {editing ? (
          <button type="button" className="btn" onClick={onAdd}>
            {t('assignPreset')}
          </button>
        ) : null}
      </div>
      {stations.length === 0 ? <div className="pb-empty">{t('padEmpty')}</div> : null}
      <div className="pb-stations">
        {pad.map((id, at) => {
          const station = findPreset(doc, id);
          if (!station) return null;
          const stationFace = presetFace(doc, station);
          const active = station.id === selected;
          return (
            <div key={`${id}-${at}`} className={`pb-station${active ? ' active' : ''}`}>
              <button type="button" className="pb-station-button" aria-pressed={active} onClick={() => onSelect(station)}>
                <span className="pb-slot-name">{stationFace.name}</span>
                <span className="pb-program">PC {stationFace.program}</span>
                <img className="pb-footswitch" src={active ? FOOTSWITCH_ACTIVE : FOOTSWITCH} alt="" />
              </button>
              {editing ? (
                <button type="button" className="btn pb-slot-clear" aria-label={`${t('delete')} ${stationFace.name}`} onClick={() => onDelete(at)}>
                  ×
                </button>
              ) : null}
            </div>
          );
        })}
      </div>
    </div>
  );
}

interface ModificationRowProps {
  doc: RepertoireDocument;
  preset: Preset | undefined;
  states: Readonly<Record<string, boolean>>;
  editing: boolean;
  onToggle: (modification: Modification) => void;
  onPin: (id: string) => void;
  onUnpin: (id: string) => void;
}

function ModificationRow({ doc, preset, states, editing, onToggle, onPin, onUnpin }: ModificationRowProps) {
  const { t } = useI18n();
  if (!preset) return <div className="pb-mods pb-hint">{t('choosePresetForPadMods')}</div>;
  const pinned = pinnedModsFor(doc, preset);
  const pinnedIds = new Set(doc.padMods ?? []);
  const addable = modificationsForPreset(doc, preset).filter((m) => !pinnedIds.has(m.id));
  return (
    <div className="pb-mods">
      {pinned.length === 0 ? <span className="pb-hint">{t('noPinnedModsForPort')}</span> : null}
      {pinned.map((m) => {
        const on = states[m.id] === true;
        return (
          <div key={m.id} className={`pb-mod${on ? ' active' : ''}`}>
            <button type="button" className="pb-mod-button" aria-pressed={on} disabled={editing} onClick={() => onToggle(m)}>
              <span className="pb-program">CC {m.cc}</span>
              <span className="pb-slot-name">{m.name || '—'}</span>
              <span className="pb-mod-state">{on ? t('on2') : t('off2')}</span>
              <img className="pb-footswitch" src={on ? FOOTSWITCH_ACTIVE : FOOTSWITCH} alt="" />
            </button>
            {editing ? (
              <button type="button" className="btn pb-slot-clear" aria-label={`${t('delete')} ${m.name || `CC ${m.cc}`}`} onClick={() => onUnpin(m.id)}>
                ×
              </button>
            ) : null}
          </div>
        );
      })}
      {editing ? (
        addable.length === 0 ? (
          <span className="pb-hint">{t('noModsForPresetPort')}</span>
        ) : (
          <select aria-label={t('addMod')} value="" onChange={(e) => e.target.value && onPin(e.target.value)}>
            <option value="">{t('addMod')}</option>
            {addable.map((m) => (
              <option key={m.id} value={m.id}>
                CC {m.cc} {m.name || '—'}
              </option>
            ))}
          </select>
        )
      ) : null}
    </div>
  );
}
