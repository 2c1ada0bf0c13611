// The Perform view's manual board: the bank bar with its four slots A–D, or
// the classic grid of rack presets, and the selected preset's pinned
// modifications. What a press does is the board's; this only shows it.
import { useEffect, useRef, useSyncExternalStore } from 'react';
import { useI18n } from '../i18n';
import { audioService } from '../services/audio';
import { bridgeCaller, plainTransport } from '../midi';
import { midiService } from '../services/midi';
import { nativeSongTransport } from '../playback/senders';
import { companionService } from '../services/companion';
import { Icon } from '../ui/Icon';
import { FOOTSWITCH, FOOTSWITCH_ACTIVE, SLOT_LETTERS, banksOf, findPreset, padPresets } from './boardModel';
import { type BoardContext, type BoardDeps, ManualBoard } from './manualBoard';
import './pedalboard.css';

/** The board with the program's own services; a test hands in its own. */
export function createManualBoard(
  desktop: boolean,
  hooks: Pick<BoardDeps, 'operation' | 'resetAutomation' | 'onStatus' | 'report' | 't'>,
  given: Partial<BoardDeps> = {},
): ManualBoard {
  return new ManualBoard({
    service: companionService,
    claim: async (trackId, entryIndex) => (await audioService.claimManualPreset(trackId, entryIndex)) === true,
    plain: plainTransport,
    songTransport: (song) => nativeSongTransport({ desktop, call: bridgeCaller, portsSettled: () => midiService.waitForPortSync() }, song),
    ...hooks,
    ...given,
  });
}

export interface ManualBoardViewProps {
  board: ManualBoard;
  context: BoardContext;
  /** Kept in step but not shown (the intermission covers the centre). */
  hidden?: boolean;
  command?: { id: string; action: string; trigger?: string } | null;
}

/** Keeps the board in step with the view and shows it for a song in pedalboard mode. */
export function ManualBoardView({ board, context, hidden, command }: ManualBoardViewProps) {
  const { t } = useI18n();
  const state = useSyncExternalStore(board.subscribe, board.snapshot);
  useEffect(() => board.update(context));
  const lastCommand = useRef<string | null>(null);
  useEffect(() => {
    if (!command || command.id === lastCommand.current) return;
    lastCommand.current = command.id;
    // A command comes on the trigger its mapping names: a release mapping acts on the release.
    board.command(command.action);
  }, [board, command]);

  if (hidden || context.track?.presetControlMode !== 'pedalboard' || state.trackId !== context.track.id) return null;
  const doc = context.doc;
  const selected = board.selectedPreset;
  const mods = board.modifications;
  const locked = board.modificationsLocked;

  const modsRow =
    mods.length > 0 ? (
      <div className="pf-manual-effects" role="group" aria-label={t('tabMods')}>
        {mods.map((m) => {
          const on = state.overrides[m.id] === true;
          return (
            <button
              key={m.id}
              type="button"
              className={`pf-manual-effect${on ? ' active' : ''}`}
              aria-pressed={on}
              disabled={locked}
              onClick={() => board.toggleModification(m.id)}
            >
              <span className="pb-program">CC {m.cc}</span>
              <span className="pb-slot-name">{m.name || `CC ${m.cc}`}</span>
              <span className="pb-mod-state">{on ? t('on2') : t('off2')}</span>
              <img className="pf-manual-footswitch" src={on ? FOOTSWITCH_ACTIVE : FOOTSWITCH} alt="" />
            </button>
          );
        })}
      </div>
    ) : null;

  if (board.classic) {
    const pad = padPresets(doc);
    return (
      <div className="pf-manual-board classic">
        <div className="pf-manual-bank">
          <button type="button" className="btn" title={t('previousShort')} aria-label={t('previousShort')} onClick={() => board.stepClassicPreset(-1)}>
            <Icon name="chevron-left" />
          </button>
          <span className="pf-manual-bank-name">
            {t('pedalboardClassic')} · {pad.length} {t('presetsShort')}
          </span>
          <button type="button" className="btn" title={t('nextShort')} aria-label={t('nextShort')} onClick={() => board.stepClassicPreset(1)}>
            <Icon name="chevron-right" />
          </button>
        </div>
        {pad.length === 0 ? (
          <div className="pf-manual-empty">{t('padEmpty')}</div>
        ) : (
          <div className="pf-manual-classic-grid">
            {pad.map((p) => (
              <button key={p.id} type="button" className={p.id === selected?.id ? 'active' : ''} onClick={() => board.selectManualPreset(p.id)}>
                {p.name}
              </button>
            ))}
          </div>
        )}
        {modsRow}
      </div>
    );
  }

  const banks = banksOf(doc);
  const index = board.shownIndex;
  const bank = board.bank;
  return (
    <div className="pf-manual-board">
      <div className="pf-manual-bank">
        <button type="button" className="btn" title={t('previousShort')} aria-label={t('previousShort')} onClick={() => board.stepBank(-1)}>
          <Icon name="chevron-left" />
        </button>
        <span className="pf-manual-bank-name">{bank?.name || `${t('bank')} ${index + 1}`}</span>
        <small className="pf-manual-bank-count" title={state.bank.error || undefined}>
          {index + 1}/{Math.max(1, banks.length)}
        </small>
        <button type="button" className="btn" title={t('nextShort')} aria-label={t('nextShort')} onClick={() => board.stepBank(1)}>
          <Icon name="chevron-right" />
        </button>
      </div>
      <div className="pf-manual-slots">
        {SLOT_LETTERS.map((letter, slot) => {
          const preset = findPreset(doc, bank?.presetIds[slot]);
          const unavailable = board.slotUnavailable(slot);
          const missing = !preset;
          const active = !!preset && preset.id === selected?.id;
          return (
            <button
              key={letter}
              type="button"
              data-slot={letter}
              className={`pf-manual-slot${active ? ' active' : ''}`}
              disabled={missing || unavailable}
              title={unavailable && !missing ? t('loadedBankSlotUnavailable') : bank?.presetIds[slot] && missing ? t('loadedBankSlotUnavailable') : undefined}
              onClick={() => board.selectSlot(slot)}
            >
              <kbd>{letter}</kbd>
              <span className="pb-slot-name">{preset?.name ?? t('emptySlot')}</span>
              <img className="pf-manual-footswitch" src={active ? FOOTSWITCH_ACTIVE : FOOTSWITCH} alt="" />
            </button>
          );
        })}
      </div>
      {modsRow}
    </div>
  );
}
