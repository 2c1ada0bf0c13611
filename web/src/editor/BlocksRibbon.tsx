import { useI18n } from '../i18n';
import type { Block, RepertoireDocument, Track } from '../model/types';
import { blockModificationLabels, modificationsForPreset, presetDisplayProgram } from '../presets/library';
import { Icon } from '../ui/Icon';
import { SortableList, useSortableItem } from '../ui/SortableList';
import { hasCustomTempo } from './blockEdits';

export interface BlocksRibbonProps {
  project: RepertoireDocument;
  track: Track;
  currentId: string | null;
  locked: boolean;
  onSelect: (blockId: string) => void;
  onReorder: (draggedId: string, targetId: string) => void;
  onAdd: () => void;
}

export function BlocksRibbon({ project, track, currentId, locked, onSelect, onReorder, onAdd }: BlocksRibbonProps) {
  const { t } = useI18n();
  const ids = track.blocks.map((b) => b.id);
  return (
    <div className="ribbon" role="list" aria-label={t('block')}>
      <SortableList ids={ids} horizontal onMove={(from, to) => onReorder(ids[from], ids[to])}>
        {track.blocks.map((block) => (
          <BlockChip key={block.id} project={project} track={track} block={block} live={block.id === currentId} locked={locked} onSelect={onSelect} />
        ))}
      </SortableList>
      <button type="button" className="add-block" title={t('addBlock')} aria-label={t('addBlock')} disabled={locked} onClick={onAdd}>
        <Icon name="plus" />
      </button>
    </div>
  );
}

interface BlockChipProps {
  project: RepertoireDocument;
  track: Track;
  block: Block;
  live: boolean;
  locked: boolean;
  onSelect: (blockId: string) => void;
}

export function BlockChip({ project, track, block, live, locked, onSelect }: BlockChipProps) {
  const { t } = useI18n();
  const { setNodeRef, listeners: dragListeners, style, dragging } = useSortableItem(block.id);
  const preset = block.presetId ? project.presets.find((p) => p.id === block.presetId) : undefined;
  const mods = blockModificationLabels(block, modificationsForPreset(project, preset));
  const muted = block.mutedStemIds?.length ?? 0;
  const custom = hasCustomTempo(block, track);
  const withoutAudio = !(track.audioStems?.length);
  const meta = withoutAudio || custom || muted > 0;
  // Dragging is off while locked: the listeners are not attached.
  const listeners = locked ? undefined : dragListeners;
  return (
    <div
      ref={setNodeRef}
      role="listitem"
      className={`block${live ? ' live' : ''}`}
      style={{ ...style, opacity: dragging ? 0.4 : undefined }}
      {...listeners}
    >
      <button
        type="button"
        className="block-chip"
        aria-current={live ? 'true' : undefined}
        onClick={() => onSelect(block.id)}
        onKeyDown={(event) => {
          if (event.key !== 'Enter') return;
          event.preventDefault();
          if (!event.repeat) onSelect(block.id);
        }}
      >
        <span className="block-name">{block.name}</span>
        {meta ? (
          <span className="block-meta">
            {withoutAudio ? (
              <span>
                {block.bars} {t('barsShort')}
              </span>
            ) : null}
            {custom ? (
              <span className="block-tempo">
                <Icon name="tempo" size={12} /> {block.bpm} — {block.sig[0]}/{block.sig[1]}
              </span>
            ) : null}
            {muted > 0 ? (
              <span title={t('mutedInBlock')}>
                {t('mutedTracksShort')}: {muted}
              </span>
            ) : null}
          </span>
        ) : null}
        {mods.length > 0 ? (
          <span className="block-mods">
            {mods.map((m) => (
              <span key={m.id} className={`mod ${m.on ? 'on' : 'off'}`}>
                {m.label}
              </span>
            ))}
          </span>
        ) : null}
        <span className="block-preset">{preset ? `PC${presetDisplayProgram(project, preset)} — ${preset.name}` : t('noPreset')}</span>
      </button>
    </div>
  );
}
