// The choices of a MIDI device's "How to switch presets": straight to its
// port, the rack found by its port, or one rack by id. The racks are the ones
// the companion-host destinations name and the ones the host reports.
import type { PresetDestination } from '../../model/types';
import type { KestrinTarget } from '../../services/records/kestrin';

/** The option values of the two fixed choices; any other value is a rack id. */
export const DIRECT_CHOICE = '__direct__';
export const AUTOMATIC_CHOICE = '__auto__';

export interface SwitchingTexts {
  rack: string;
  notConnected: string;
  directMidi: string;
  automaticByPort: string;
}

export interface SwitchingChoice {
  value: string;
  label: string;
}

/** "Rack 2" for "rack-2"; any other id is its own label. */
export function rackLabel(id: string, rack: string): string {
  const match = /^rack-(\d+)$/.exec(id);
  return match ? `${rack} ${match[1]}` : id;
}

/** The value the selector shows for a device's bridge field. */
export function switchingValue(field: string | undefined): string {
  return field === undefined ? AUTOMATIC_CHOICE : field === '' ? DIRECT_CHOICE : field;
}

/** The bridge field a chosen value stands for (undefined: the field is removed). */
export function switchingField(value: string): string | undefined {
  return value === AUTOMATIC_CHOICE ? undefined : value === DIRECT_CHOICE ? '' : value;
}

export function switchingChoices(
  current: string | undefined,
  destinations: readonly PresetDestination[],
  targets: readonly Pick<KestrinTarget, 'id' | 'name' | 'pluginsReady'>[],
  texts: SwitchingTexts,
): SwitchingChoice[] {
  // Later entries replace an id's label and keep its place.
  const known = new Map<string, string>();
  for (const d of destinations) {
    const id = d.kind === 'quorrel' ? d.qlinkTargetId : undefined;
    if (!id || id === 'default') continue;
    known.set(id, d.name ? `${rackLabel(id, texts.rack)} — ${d.name}` : rackLabel(id, texts.rack));
  }
  targets.forEach((target, index) => {
    // A rack without its plug-in plays nothing yet: it is named by the host and marked.
    const plugin = target.pluginsReady && target.name ? target.name : `${targets.length > 1 ? `Quorrel ${index + 1}` : 'Quorrel'} (${texts.notConnected})`;
    known.set(target.id, `${rackLabel(target.id, texts.rack)} — ${plugin}`);
  });
  const choices: SwitchingChoice[] = [
    { value: DIRECT_CHOICE, label: texts.directMidi },
    { value: AUTOMATIC_CHOICE, label: texts.automaticByPort },
  ];
  if (current && !known.has(current)) choices.push({ value: current, label: `${rackLabel(current, texts.rack)} (${texts.notConnected})` });
  for (const [value, label] of known) choices.push({ value, label });
  return choices;
}
