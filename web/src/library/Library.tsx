// The Library: the editor of the preset and modification libraries. Two
// tabs, each a tree of groups whose root groups are routed to a device, with
// forms to add groups, presets and modifications, drag reordering among
// siblings, and buttons to hear a preset or send a modification. It keeps
// only view state; every change goes through the handlers it is given.
import { DndContext, type DragEndEvent, PointerSensor, closestCenter, useSensor, useSensors } from '@dnd-kit/core';
import { SortableContext, verticalListSortingStrategy } from '@dnd-kit/sortable';
import { type KeyboardEvent, type ReactNode, useEffect, useId, useRef, useState } from 'react';
import { DeletePresetDialog, useConfirmation } from '../confirm';
import { type TextKey, useI18n } from '../i18n';
import type { Group, Modification, Preset, PresetDestination } from '../model/types';
import { fromDisplayProgram, groupTreeDestination, pcDisplayRange, toDisplayProgram } from '../presets/library';
import { type ModificationLists, addModification, addModificationGroup, deleteModification, deleteModificationGroup } from '../presets/edits';
import { Icon } from '../ui/Icon';
import { Modal } from '../ui/Modal';
import { DRAG_ACTIVATION_PX, useSortableItem } from '../ui/SortableList';
import { HelpDialog } from './HelpDialog';
import {
  childGroups,
  destinationOptionLabel,
  groupPath,
  itemCount,
  openAfterChange,
  readController,
  readProgram,
  reorderAmongSiblings,
  rootGroupDestinations,
  rootGroups,
} from './libraryModel';
import './library.css';

export type LibraryTab = 'presets' | 'mods';

export interface LibraryProps {
  targets: readonly PresetDestination[];
  groups: readonly Group[];
  presets: readonly Preset[];
  effectGroups: readonly Group[];
  effects: readonly Modification[];
  initialTab: LibraryTab;
  onClose: () => void;
  onAddGroup: (name: string, destinationId: string, parentId?: string) => void;
  onRenameGroup: (id: string, name: string) => void;
  onMoveGroup: (id: string, destinationId: string) => void;
  onReorderGroups: (groups: Group[]) => void;
  onDeleteGroup: (id: string) => void;
  onAddPreset: (name: string, program: number, groupId: string) => void;
  onPatchPreset: (id: string, fields: Partial<Pick<Preset, 'name' | 'program' | 'group' | 'note'>>) => void;
  onDeletePreset: (id: string) => void;
  onModsChange: (groups: Group[], modifications: Modification[]) => void;
  onAuditionPreset: (preset: Preset) => void;
  /** Resolves true once the modification's CC went out. */
  onAuditionEffect: (modification: Modification) => Promise<boolean>;
  /** The clock new modification ids are made from. */
  now?: () => number;
}

export function Library(props: LibraryProps) {
  const { t } = useI18n();
  const titleId = useId();
  const [tab, setTab] = useState<LibraryTab>(props.initialTab);
  const [help, setHelp] = useState(false);
  return (
    <Modal className="modal library-view" labelledBy={titleId} onOutsidePress={props.onClose}>
      <header className="modal-header library-header">
        <h2 id={titleId}>{t('library')}</h2>
        <div className="library-tabs" role="group">
          {(['presets', 'mods'] as const).map((id) => (
            <button key={id} type="button" className={tab === id ? 'btn active' : 'btn'} aria-pressed={tab === id} onClick={() => setTab(id)}>
              {t(id === 'presets' ? 'tabPresets' : 'tabMods')} <span className="library-count">{id === 'presets' ? props.presets.length : props.effects.length}</span>
            </button>
          ))}
        </div>
        <button type="button" className="icon-btn" aria-label={t('libraryHelpTitle')} title={t('libraryHelpTitle')} onClick={() => setHelp(true)}>
          <Icon name="question" />
        </button>
        <button type="button" className="btn primary" onClick={props.onClose}>
          {t('done')}
        </button>
      </header>
      <div className="library-body">{tab === 'presets' ? <PresetsTab {...props} /> : <ModsTab {...props} />}</div>
      {help ? <HelpDialog onClose={() => setHelp(false)} /> : null}
    </Modal>
  );
}

export default Library;

// ---- the tree ----------------------------------------------------------------------

interface TreeProps {
  kind: 'presets' | 'mods';
  groups: readonly Group[];
  items: readonly { group: string }[];
  targets: readonly PresetDestination[];
  renderItems: (group: Group) => ReactNode;
  onRename: (id: string, name: string) => void;
  onMove: (id: string, destinationId: string) => void;
  onReorder: (groups: Group[]) => void;
  onAddSubgroup: (parent: Group, name: string) => void;
  onDelete: (group: Group) => void;
}

function useOpenGroups(groups: readonly Group[]) {
  const [state, setState] = useState(() => ({ known: new Set(groups.map((g) => g.id)), open: openAfterChange(groups, new Set(), new Set()) }));
  const added = groups.filter((g) => !state.known.has(g.id));
  if (added.length > 0) setState({ known: new Set(groups.map((g) => g.id)), open: openAfterChange(groups, state.known, state.open) });
  const setOpen = (id: string, open: boolean) =>
    setState((s) => {
      const next = new Set(s.open);
      if (open) next.add(id);
      else next.delete(id);
      return { ...s, open: next };
    });
  return { open: state.open, setOpen };
}

function GroupTree(p: TreeProps) {
  const { open, setOpen } = useOpenGroups(p.groups);
  const [subgroupFor, setSubgroupFor] = useState<string | null>(null);
  const sensors = useSensors(useSensor(PointerSensor, { activationConstraint: { distance: DRAG_ACTIVATION_PX } }));
  const onDragEnd = ({ active, over }: DragEndEvent) => {
    if (!over) return;
    const next = reorderAmongSiblings(p.groups, String(active.id), String(over.id));
    if (next) p.onReorder(next);
  };
  const shown: string[] = [];
  const walk = (g: Group, seen: Set<string>) => {
    if (seen.has(g.id)) return;
    seen.add(g.id);
    shown.push(g.id);
    if (open.has(g.id)) for (const c of childGroups(p.groups, g.id)) walk(c, seen);
  };
  const roots = rootGroups(p.groups);
  const seen = new Set<string>();
  roots.forEach((g) => walk(g, seen));

  const section = (g: Group, depth: number, path: Set<string>): ReactNode => {
    if (path.has(g.id)) return null;
    const inner = new Set(path).add(g.id);
    const children = childGroups(p.groups, g.id);
    const hasItems = p.items.some((item) => item.group === g.id);
    return (
      <GroupSection
        key={g.id}
        tree={p}
        group={g}
        depth={depth}
        open={open.has(g.id)}
        onToggle={() => setOpen(g.id, !open.has(g.id))}
        subgroupForm={subgroupFor === g.id}
        onRequestSubgroup={() => {
          setSubgroupFor(g.id);
          setOpen(g.id, true);
        }}
        onCloseSubgroupForm={() => setSubgroupFor(null)}
        empty={!hasItems && children.length === 0}
      >
        {children.map((c) => section(c, depth + 1, inner))}
      </GroupSection>
    );
  };

  return (
    <DndContext sensors={sensors} collisionDetection={closestCenter} onDragEnd={onDragEnd} accessibility={{ screenReaderInstructions: { draggable: '' } }}>
      <SortableContext items={shown} strategy={verticalListSortingStrategy}>
        <div className="library-tree">{roots.map((g) => section(g, 0, new Set()))}</div>
      </SortableContext>
    </DndContext>
  );
}

interface GroupSectionProps {
  tree: TreeProps;
  group: Group;
  depth: number;
  open: boolean;
  onToggle: () => void;
  subgroupForm: boolean;
  onRequestSubgroup: () => void;
  onCloseSubgroupForm: () => void;
  empty: boolean;
  children: ReactNode;
}

function GroupSection({ tree, group, depth, open, onToggle, subgroupForm, onRequestSubgroup, onCloseSubgroupForm, empty, children }: GroupSectionProps) {
  const { t } = useI18n();
  const { setNodeRef, listeners, attributes, style, dragging } = useSortableItem(group.id);
  const root = rootGroups(tree.groups).some((g) => g.id === group.id);
  const current = tree.targets.find((d) => d.id === group.targetId);
  const choices = rootGroupDestinations(current, tree.targets);
  return (
    <section
      ref={setNodeRef}
      style={{ ...style, marginLeft: depth * 16 }}
      className={dragging ? 'library-group dragging' : 'library-group'}
      data-group-id={group.id}
      aria-label={group.name}
    >
      <header className="library-group-head">
        <button type="button" className="icon-btn library-grip" aria-label={t('reorderGroup')} {...attributes} {...listeners}>
          <Icon name="drag" />
        </button>
        <button type="button" className="icon-btn" aria-label={`${t(open ? 'collapseGroup' : 'expandGroup')} ${group.name}`} aria-expanded={open} onClick={onToggle}>
          <Icon name={open ? 'minus' : 'plus'} />
        </button>
        <input type="text" className="library-group-name" aria-label={t('groupName')} value={group.name} onChange={(e) => tree.onRename(group.id, e.target.value)} />
        {root ? (
          <select aria-label={t(tree.kind === 'presets' ? 'presetDestination' : 'modDestination')} value={group.targetId} onChange={(e) => tree.onMove(group.id, e.target.value)}>
            {current ? null : <option value={group.targetId}>—</option>}
            {choices.map((d) => (
              <option key={d.id} value={d.id}>
                {destinationOptionLabel(d, tree.targets, t('legacyQlinkDestination'), t('viaQuorrel'))}
              </option>
            ))}
          </select>
        ) : null}
        <span className="library-group-count">{itemCount(tree.groups, tree.items, group.id)}</span>
        <button type="button" className="icon-btn" aria-label={t('addSubgroup')} title={t('addSubgroup')} onClick={onRequestSubgroup}>
          <Icon name="group" />
        </button>
        <button type="button" className="icon-btn" aria-label={t('deleteGroup')} onClick={() => tree.onDelete(group)}>
          <Icon name="delete" />
        </button>
      </header>
      {open ? (
        <div className="library-group-body">
          {subgroupForm ? <SubgroupForm onAdd={(name) => tree.onAddSubgroup(group, name)} onClose={onCloseSubgroupForm} /> : null}
          {tree.renderItems(group)}
          {children}
          {empty && !subgroupForm ? <p className="library-empty">{t(tree.kind === 'presets' ? 'emptyPresetGroup' : 'emptyModGroup')}</p> : null}
        </div>
      ) : null}
    </section>
  );
}

function SubgroupForm({ onAdd, onClose }: { onAdd: (name: string) => void; onClose: () => void }) {
  const { t } = useI18n();
  const [name, setName] = useState('');
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => input.current?.focus(), []);
  const add = () => {
    if (!name.trim()) return;
    onAdd(name.trim());
    onClose();
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.key === 'Enter') add();
    if (e.key === 'Escape') {
      e.stopPropagation();
      onClose();
    }
  };
  return (
    <div className="library-form library-subgroup-form">
      <input ref={input} type="text" placeholder={t('subgroupName')} value={name} onChange={(e) => setName(e.target.value)} onKeyDown={onKey} />
      <button type="button" className="btn" disabled={!name.trim()} onClick={add}>
        {t('add')}
      </button>
      <button type="button" className="btn" onClick={onClose}>
        {t('cancel')}
      </button>
    </div>
  );
}

function NoRoots({ kind, targets }: { kind: 'presets' | 'mods'; targets: readonly PresetDestination[] }) {
  const { t } = useI18n();
  const anyMidi = targets.some((d) => d.kind === 'midi');
  return (
    <div className="library-no-roots">
      <p>{t(kind === 'presets' ? 'noRootGroups' : 'noModGroups')}</p>
      <p className="library-hint">{t(anyMidi ? (kind === 'presets' ? 'noRootGroupsHint' : 'noModGroupsHint') : 'configureMidiDestinations')}</p>
    </div>
  );
}

/** A group choice that falls back to the first group when the chosen one disappears. */
function useGroupChoice(groups: readonly Group[], onReset?: () => void) {
  const [chosen, setChosen] = useState(groups[0]?.id ?? '');
  if (!groups.some((g) => g.id === chosen) && chosen !== (groups[0]?.id ?? '')) {
    setChosen(groups[0]?.id ?? '');
    onReset?.();
  }
  return [chosen, setChosen] as const;
}

function useMidiChoice(targets: readonly PresetDestination[]) {
  const midi = targets.filter((d) => d.kind === 'midi');
  const [chosen, setChosen] = useState(midi[0]?.id ?? '');
  const valid = midi.some((d) => d.id === chosen);
  if (!valid && chosen !== (midi[0]?.id ?? '')) setChosen(midi[0]?.id ?? '');
  return { midi, chosen: valid ? chosen : (midi[0]?.id ?? ''), setChosen };
}

function RootGroupForm({ label, placeholder, targets, onAdd }: { label: TextKey; placeholder: TextKey; targets: readonly PresetDestination[]; onAdd: (name: string, destinationId: string) => void }) {
  const { t } = useI18n();
  const id = useId();
  const [name, setName] = useState('');
  const { midi, chosen, setChosen } = useMidiChoice(targets);
  const ready = name.trim() !== '' && chosen !== '';
  const add = () => {
    if (!ready) return;
    onAdd(name.trim(), chosen);
    setName('');
  };
  return (
    <div className="library-form" role="group" aria-labelledby={id}>
      <span id={id} className="library-form-label">
        {t(label)}
      </span>
      <input type="text" placeholder={t(placeholder)} value={name} onChange={(e) => setName(e.target.value)} onKeyDown={(e) => e.key === 'Enter' && add()} />
      <select aria-label={t('presetDestination')} value={chosen} onChange={(e) => setChosen(e.target.value)}>
        {midi.map((d) => (
          <option key={d.id} value={d.id}>
            {destinationOptionLabel(d, targets, t('legacyQlinkDestination'), t('viaQuorrel'))}
          </option>
        ))}
      </select>
      <button type="button" className="btn" disabled={!ready} onClick={add}>
        {t('add')}
      </button>
    </div>
  );
}

function GroupSelect({ groups, value, onChange, label }: { groups: readonly Group[]; value: string; onChange: (id: string) => void; label: string }) {
  return (
    <select aria-label={label} value={value} onChange={(e) => onChange(e.target.value)}>
      {groups.map((g) => (
        <option key={g.id} value={g.id}>
          {groupPath(groups, g.id)}
        </option>
      ))}
    </select>
  );
}

// ---- presets ---------------------------------------------------------------------------

function PresetsTab(p: LibraryProps) {
  const { t } = useI18n();
  const confirm = useConfirmation();
  const [deleting, setDeleting] = useState<Preset | null>(null);
  const destinationOf = (groupId: string) => groupTreeDestination(p.groups, p.targets, groupId);
  const roots = rootGroups(p.groups);

  const deleteGroup = async (group: Group) => {
    const onlyRoot = roots.length === 1 && roots[0].id === group.id;
    const ok = await confirm({ title: t('deleteGroup'), name: group.name, description: t(onlyRoot ? 'confirmDelLastPresetGroup' : 'confirmDelGroup') });
    if (ok) p.onDeleteGroup(group.id);
  };

  const renderItems = (group: Group) =>
    p.presets
      .filter((preset) => preset.group === group.id)
      .map((preset) => <PresetRow key={preset.id} preset={preset} destination={destinationOf(preset.group)} {...p} onDelete={() => setDeleting(preset)} />);

  return (
    <>
      {roots.length === 0 ? <NoRoots kind="presets" targets={p.targets} /> : null}
      <GroupTree
        kind="presets"
        groups={p.groups}
        items={p.presets}
        targets={p.targets}
        renderItems={renderItems}
        onRename={p.onRenameGroup}
        onMove={p.onMoveGroup}
        onReorder={p.onReorderGroups}
        onAddSubgroup={(parent, name) => p.onAddGroup(name, parent.targetId, parent.id)}
        onDelete={(group) => void deleteGroup(group)}
      />
      {p.groups.length > 0 ? <AddPresetForm {...p} /> : null}
      <RootGroupForm label="newRootGroupLbl" placeholder="newGroupName" targets={p.targets} onAdd={(name, destination) => p.onAddGroup(name, destination)} />
      {deleting ? (
        <DeletePresetDialog
          name={deleting.name}
          onCancel={() => setDeleting(null)}
          onDelete={() => {
            p.onDeletePreset(deleting.id);
            setDeleting(null);
          }}
        />
      ) : null}
    </>
  );
}

function PresetRow({ preset, destination, onDelete, ...p }: LibraryProps & { preset: Preset; destination: PresetDestination | undefined; onDelete: () => void }) {
  const { t } = useI18n();
  const [low, high] = pcDisplayRange(destination);
  const where = destination?.name || destination?.portName || t('midiDestination');
  return (
    <div className="library-row preset-row" data-preset-id={preset.id}>
      <span className="library-pc">PC</span>
      <input
        type="number"
        className="library-number"
        min={low}
        max={high}
        step={1}
        title={`${where}: ${low}–${high}`}
        value={toDisplayProgram(destination, preset.program)}
        onChange={(e) => e.target.value !== '' && p.onPatchPreset(preset.id, { program: fromDisplayProgram(destination, Number(e.target.value)) })}
      />
      <input type="text" className="library-name" aria-label={t('presetNamePh')} value={preset.name} onChange={(e) => p.onPatchPreset(preset.id, { name: e.target.value })} />
      <GroupSelect groups={p.groups} value={preset.group} onChange={(group) => p.onPatchPreset(preset.id, { group })} label={t('presetGroup')} />
      <input type="text" className="library-note" placeholder={t('presetNote')} value={preset.note ?? ''} onChange={(e) => p.onPatchPreset(preset.id, { note: e.target.value })} />
      <button type="button" className="icon-btn" aria-label={`${t('audition')} ${preset.name}`} onClick={() => p.onAuditionPreset(preset)}>
        <Icon name="audition" />
      </button>
      <button type="button" className="icon-btn" aria-label={`${t('deletePreset')} ${preset.name}`} onClick={onDelete}>
        <Icon name="delete" />
      </button>
    </div>
  );
}

function AddPresetForm(p: LibraryProps) {
  const { t } = useI18n();
  const id = useId();
  const [name, setName] = useState('');
  const [number, setNumber] = useState('');
  const [group, setGroup] = useGroupChoice(p.groups, () => setNumber(''));
  const destination = groupTreeDestination(p.groups, p.targets, group);
  const range = pcDisplayRange(destination);
  const shown = readProgram(number, range);
  const groupExists = p.groups.some((g) => g.id === group);
  const canTest = shown !== null && groupExists;
  const canAdd = canTest && name.trim() !== '';
  const program = shown === null ? 1 : fromDisplayProgram(destination, shown);
  const rangeText = `PC ${range[0]}–${range[1]}`;
  const add = () => {
    if (!canAdd) return;
    p.onAddPreset(name.trim(), program, group);
    setName('');
    setNumber('');
  };
  return (
    <div className="library-form add-preset-form" role="group" aria-labelledby={id}>
      <span id={id} className="library-form-label">
        {t('newPresetLbl')}
      </span>
      <input type="text" placeholder={t('presetNamePh')} value={name} onChange={(e) => setName(e.target.value)} onKeyDown={(e) => e.key === 'Enter' && add()} />
      <GroupSelect groups={p.groups} value={group} onChange={setGroup} label={t('modGroup')} />
      <input type="text" inputMode="numeric" className="library-number" title={rangeText} placeholder={rangeText} value={number} onChange={(e) => setNumber(e.target.value)} />
      <span className="library-hint-box" title={t('devicePcNumberingHint')}>
        {`${destination?.name || destination?.portName || t('noDestination')} · ${rangeText}`}
      </span>
      <button type="button" className="btn" disabled={!canTest} onClick={() => p.onAuditionPreset({ id: '__preview__', name: name.trim(), program, group })}>
        {t('checkPreset')}
      </button>
      <button type="button" className="btn" disabled={!canAdd} onClick={add}>
        {t('add')}
      </button>
    </div>
  );
}

// ---- modifications ---------------------------------------------------------------------------

function ModsTab(p: LibraryProps) {
  const { t } = useI18n();
  const confirm = useConfirmation();
  const now = p.now ?? Date.now;
  const [sentId, setSentId] = useState<string | null>(null);
  const sentTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (sentTimer.current && clearTimeout(sentTimer.current)), []);
  const roots = rootGroups(p.effectGroups);
  const groups = [...p.effectGroups];
  const mods = [...p.effects];
  const lists: ModificationLists = { effectGroups: groups, effects: mods };
  const change = (next: ModificationLists) => p.onModsChange(next.effectGroups, next.effects);

  const send = async (m: Modification) => {
    try {
      if (!(await p.onAuditionEffect(m))) return;
    } catch {
      return;
    }
    setSentId(m.id);
    if (sentTimer.current) clearTimeout(sentTimer.current);
    sentTimer.current = setTimeout(() => setSentId(null), 1400);
  };

  const deleteGroup = async (group: Group) => {
    const onlyRoot = roots.length === 1 && roots[0].id === group.id;
    const ok = await confirm({ title: t('deleteGroup'), name: group.name, description: t(onlyRoot ? 'confirmDelLastModGroup' : 'confirmDelModGroup') });
    if (ok) change(deleteModificationGroup(lists, group.id));
  };

  const deleteMod = async (m: Modification) => {
    if (await confirm({ title: t('deleteMod'), name: m.name })) change(deleteModification(lists, m.id));
  };

  const patchMod = (id: string, patch: Partial<Modification>) => p.onModsChange(groups, mods.map((m) => (m.id === id ? { ...m, ...patch } : m)));

  const renderItems = (group: Group) =>
    mods
      .filter((m) => m.group === group.id)
      .map((m) => <ModRow key={m.id} mod={m} groups={groups} sent={sentId === m.id} onPatch={(patch) => patchMod(m.id, patch)} onSend={() => void send(m)} onDelete={() => void deleteMod(m)} />);

  return (
    <>
      {roots.length === 0 ? <NoRoots kind="mods" targets={p.targets} /> : null}
      <GroupTree
        kind="mods"
        groups={groups}
        items={mods}
        targets={p.targets}
        renderItems={renderItems}
        onRename={(id, name) => p.onModsChange(groups.map((g) => (g.id === id ? { ...g, name } : g)), mods)}
        onMove={(id, destination) => p.onModsChange(groups.map((g) => (g.id === id ? { ...g, targetId: destination } : g)), mods)}
        onReorder={(next) => p.onModsChange(next, mods)}
        onAddSubgroup={(parent, name) => change(addModificationGroup(lists, name, parent.targetId, parent.id, now()))}
        onDelete={(group) => void deleteGroup(group)}
      />
      {groups.length > 0 ? <AddModForm groups={groups} onAdd={(name, cc, group) => change(addModification(lists, name, cc, group, now()))} /> : null}
      <RootGroupForm
        label="newRootModGroupLbl"
        placeholder="newModGroupName"
        targets={p.targets}
        onAdd={(name, destination) => change(addModificationGroup(lists, name, destination, undefined, now()))}
      />
    </>
  );
}

function ModRow({ mod, groups, sent, onPatch, onSend, onDelete }: { mod: Modification; groups: readonly Group[]; sent: boolean; onPatch: (patch: Partial<Modification>) => void; onSend: () => void; onDelete: () => void }) {
  const { t } = useI18n();
  const [ccText, setCcText] = useState(String(mod.cc));
  const [shownFor, setShownFor] = useState(mod.cc);
  if (shownFor !== mod.cc) {
    setShownFor(mod.cc);
    setCcText(String(mod.cc));
  }
  const valid = Number.isInteger(mod.cc) && mod.cc >= 0 && mod.cc <= 127;
  return (
    <div className="library-row mod-row" data-mod-id={mod.id}>
      <input type="text" className="library-name" placeholder={t('modNamePh')} value={mod.name} onChange={(e) => onPatch({ name: e.target.value })} />
      <span className="library-pc">{t('ccShort')}</span>
      <input
        type="text"
        inputMode="numeric"
        className="library-number"
        aria-label={t('ccShort')}
        value={ccText}
        onChange={(e) => {
          setCcText(e.target.value);
          const cc = readController(e.target.value);
          if (cc !== null) onPatch({ cc });
        }}
        onBlur={() => setCcText(String(mod.cc))}
      />
      <GroupSelect groups={groups} value={mod.group} onChange={(group) => onPatch({ group })} label={t('modGroup')} />
      <button type="button" className="btn" disabled={!valid} onClick={onSend}>
        {t(sent ? 'ccSent' : 'sendCcSignal')}
      </button>
      <button type="button" className="icon-btn" aria-label={`${t('delete')} ${mod.name}`} onClick={onDelete}>
        <Icon name="delete" />
      </button>
    </div>
  );
}

function AddModForm({ groups, onAdd }: { groups: readonly Group[]; onAdd: (name: string, cc: number, group: string) => void }) {
  const { t } = useI18n();
  const id = useId();
  const [name, setName] = useState('');
  const [cc, setCc] = useState('');
  const [group, setGroup] = useGroupChoice(groups);
  const value = readController(cc);
  const ready = name.trim() !== '' && cc.trim() !== '' && value !== null && groups.some((g) => g.id === group);
  const add = () => {
    if (!ready || value === null) return;
    onAdd(name.trim(), value, group);
    setName('');
    setCc('');
  };
  return (
    <div className="library-form add-mod-form" role="group" aria-labelledby={id}>
      <span id={id} className="library-form-label">
        {t('newModificationLbl')}
      </span>
      <input type="text" placeholder={t('modNamePh')} value={name} onChange={(e) => setName(e.target.value)} onKeyDown={(e) => e.key === 'Enter' && add()} />
      <input type="text" inputMode="numeric" className="library-number" placeholder="CC" value={cc} onChange={(e) => setCc(e.target.value)} />
      <GroupSelect groups={groups} value={group} onChange={setGroup} label={t('modGroup')} />
      <button type="button" className="btn" disabled={!ready} onClick={add}>
        {t('add')}
      </button>
    </div>
  );
}
