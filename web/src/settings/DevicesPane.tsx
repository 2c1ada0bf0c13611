// The Devices pane: the MIDI devices the program drives, each with its port,
// channel and model, a one-button test that asks whether the preset changed,
// and the silent-preset switch. Saved devices change the document at once;
// the one being added changes only itself until it is saved.
import { useEffect, useId, useState } from 'react';
import { type TextKey, useI18n } from '../i18n';
import { clampChannel, clampMuteProgram, clampSceneController, deviceProfiles, findDeviceProfile, profileLabel } from '../midi/profiles';
import type { MidiService } from '../midi/service';
import type { DirectTransport } from '../midi/transport';
import { newMidiDestinationDraft } from '../model/newObjects';
import type { DeviceProfile, PresetDestination } from '../model/types';
import { MVAVE_PROFILE } from '../playback/midiMessages';
import { type CompanionTarget, displayPresetNumber, presetNumberRange, storedPresetNumber } from '../presets/library';
import type { MidiPortStatus } from '../services/records/midi';
import { HelpHint } from '../ui/HelpHint';
import { NumberField } from '../ui/NumberField';
import { deviceStatus, deviceTitle, rackUnavailable, savedName, switchesByDirectMidi, testDevice, withProfile } from './devicesModel';
import { QuorrelSection, type QuorrelSectionProps } from './companion/QuorrelSection';
import { type SwitchingTexts, switchingChoices, switchingField, switchingValue } from './companion/switchingChoices';
import type { KestrinTarget } from '../services/records/kestrin';
import './devices.css';

export interface DevicesPaneProps {
  desktop: boolean;
  /** The document's preset destinations, all kinds. */
  destinations: readonly PresetDestination[];
  onDestinationsChange: (next: PresetDestination[]) => void;
  statuses: readonly MidiPortStatus[];
  midi: Pick<MidiService, 'listMidiOutputs' | 'syncDestinationPorts' | 'syncMidiOutputs'>;
  transport: Pick<DirectTransport, 'sendProgram'>;
  /** Whether the companion host is in use; its ready targets. */
  companionInUse: boolean;
  targets: readonly (CompanionTarget & { name?: string })[];
  muteInactive: boolean;
  onMuteInactiveChange: (on: boolean) => void;
  /** Every target the host reports, ready or not: the racks a device may be switched through. */
  hostTargets?: readonly KestrinTarget[];
  /** The Quorrel section, shown in the desktop application. */
  quorrel?: QuorrelSectionProps;
}

interface TestState {
  /** Stored (1-based). */
  preset: number;
  feedback: string;
  /** The preset went out: the card asks whether it changed. */
  asking: boolean;
}


// A typed number, or undefined for an emptied field. Text the web view cannot
// read as a number (a field's `bad` commit) changes nothing: only an emptied
// field means "none" (no Scene Select CC, no silent preset).
const typed = (text: string) => (text.trim() === '' || !Number.isFinite(Number(text)) ? undefined : Number(text));

export function DevicesPane(props: DevicesPaneProps) {
  const { t } = useI18n();
  const headingId = useId();
  const [ports, setPorts] = useState<string[]>([]);
  const [unsaved, setUnsaved] = useState<PresetDestination | null>(null);
  const [tests, setTests] = useState<Record<string, TestState>>({});
  const [testingId, setTestingId] = useState<string | null>(null);
  const { midi } = props;

  // Listed when the pane opens, and again whenever the statuses change
  // (a device that left or came back), so the list says what the card does.
  useEffect(() => {
    let current = true;
    void midi.listMidiOutputs().then((list) => current && setPorts(list));
    return () => {
      current = false;
    };
  }, [midi, props.statuses]);

  const refresh = async () => {
    setPorts(await midi.listMidiOutputs());
    await midi.syncDestinationPorts(props.destinations, true);
  };

  const testOf = (id: string): TestState => tests[id] ?? { preset: 1, feedback: '', asking: false };
  const setTest = (id: string, patch: Partial<TestState>) => setTests((all) => ({ ...all, [id]: { ...(all[id] ?? { preset: 1, feedback: '', asking: false }), ...patch } }));

  const edit = (d: PresetDestination, next: PresetDestination) => {
    setTest(d.id, { feedback: '', asking: false });
    if (unsaved?.id === d.id) setUnsaved(next);
    else props.onDestinationsChange(props.destinations.map((x) => (x.id === d.id ? next : x)));
  };

  const runTest = async (d: PresetDestination) => {
    setTestingId(d.id);
    setTest(d.id, { feedback: '', asking: false });
    try {
      const all = unsaved ? [...props.destinations, unsaved] : props.destinations;
      await testDevice({ desktop: props.desktop, midi, transport: props.transport, targets: props.targets, t }, d, all, testOf(d.id).preset);
      setTest(d.id, { feedback: t('devicesCommandSent'), asking: true });
    } catch (error) {
      setTest(d.id, { feedback: error instanceof Error ? error.message : String(error), asking: false });
    } finally {
      setTestingId(null);
    }
  };

  const save = () => {
    if (!unsaved) return;
    props.onDestinationsChange([...props.destinations, { ...unsaved, name: savedName(unsaved) }]);
    setUnsaved(null);
  };

  const midiDestinations = props.destinations.filter((d) => d.kind === 'midi');
  const cards = unsaved ? [...midiDestinations, unsaved] : midiDestinations;
  const anyDirect = midiDestinations.some((d) => switchesByDirectMidi(d, props.targets));

  return (
    <section className="settings-pane devices-pane" aria-labelledby={headingId}>
      <header className="settings-pane-header">
        <h3 id={headingId}>{t('paneDevices')}</h3>
        <HelpHint title={t('devicesSetupHelp')}>
          <p>{t('devicesHelpMissing')}</p>
          <p>{t('devicesHelpVirtualPort')}</p>
        </HelpHint>
        <span className="settings-pane-hint">{t('devicesNavHint')}</span>
      </header>
      {props.quorrel ? <QuorrelSection {...props.quorrel} /> : null}
      <div className="devices-toolbar">
        <button type="button" className="btn" disabled={unsaved !== null} onClick={() => setUnsaved(newMidiDestinationDraft())}>
          {t('devicesAdd')}
        </button>
        <button type="button" className="btn" onClick={() => void refresh()}>
          {t('refreshPorts')}
        </button>
      </div>
      {ports.length === 0 ? <p className="devices-empty">{t('devicesNoOutputs')}</p> : null}
      <ul className="devices-list">
        {cards.map((d) => (
          <DeviceCard
            key={d.id}
            destination={d}
            isNew={d.id === unsaved?.id}
            ports={ports}
            statuses={props.statuses}
            companionInUse={props.companionInUse}
            targets={props.targets}
            destinations={props.destinations}
            hostTargets={props.hostTargets ?? props.targets.map((x) => ({ name: '', pluginsReady: true, ...x }))}
            test={testOf(d.id)}
            testing={testingId === d.id}
            anyTesting={testingId !== null}
            onEdit={(next) => edit(d, next)}
            onTestPreset={(preset) => setTest(d.id, { preset, feedback: '', asking: false })}
            onTest={() => void runTest(d)}
            onAnswer={(changed) => setTest(d.id, { feedback: t(changed ? 'devicesConfirmed' : 'devicesCheckInput'), asking: false })}
            onSave={save}
            onCancel={() => setUnsaved(null)}
          />
        ))}
      </ul>
      {anyDirect ? (
        <div className="devices-silent">
          <HelpHint title={t('devicesAboutSilent')}>
            <p>{t('devicesSilentHelp')}</p>
          </HelpHint>
          <button
            type="button"
            className={props.muteInactive ? 'btn midi-silent-toggle on' : 'btn midi-silent-toggle'}
            aria-pressed={props.muteInactive}
            onClick={() => props.onMuteInactiveChange(!props.muteInactive)}
          >
            {t('devicesSilenceOthers')}
          </button>
        </div>
      ) : null}
    </section>
  );
}

interface DeviceCardProps {
  destination: PresetDestination;
  isNew: boolean;
  ports: readonly string[];
  statuses: readonly MidiPortStatus[];
  companionInUse: boolean;
  targets: readonly (CompanionTarget & { name?: string })[];
  destinations: readonly PresetDestination[];
  hostTargets: readonly Pick<KestrinTarget, 'id' | 'name' | 'pluginsReady'>[];
  test: TestState;
  testing: boolean;
  anyTesting: boolean;
  onEdit: (next: PresetDestination) => void;
  onTestPreset: (stored: number) => void;
  onTest: () => void;
  onAnswer: (changed: boolean) => void;
  onSave: () => void;
  onCancel: () => void;
}

function Field({ label, children }: { label: string; children: (id: string) => React.ReactNode }) {
  const id = useId();
  return (
    <div className="devices-field">
      <label htmlFor={id}>{label}</label>
      {children(id)}
    </div>
  );
}

function DeviceCard(p: DeviceCardProps) {
  const { t } = useI18n();
  const d = p.destination;
  const status = deviceStatus(d, p.statuses);
  const error = p.statuses.find((s) => s.portName === d.portName)?.error;
  const profile = findDeviceProfile(d.deviceProfile);
  const mvave = d.deviceProfile === MVAVE_PROFILE;
  const direct = switchesByDirectMidi(d, p.targets);
  const [low, high] = presetNumberRange(d);
  const shown = (stored: number) => displayPresetNumber(d, stored);
  const set = (patch: Partial<PresetDestination>) => p.onEdit({ ...d, ...patch });
  const without = (key: keyof PresetDestination) => {
    const next = { ...d };
    delete next[key];
    p.onEdit(next);
  };
  const switching = switchingValue(d.qlinkBridgeTargetId);
  const switchingTexts: SwitchingTexts = { rack: t('rack'), notConnected: t('qlinkUnavailable'), directMidi: t('directMidi'), automaticByPort: t('automaticByPort') };

  return (
    <li className={d.enabled ? 'device-card' : 'device-card disabled'} data-device-id={d.id}>
      <header className="device-card-head">
        <span className="device-card-title">{deviceTitle(d) || t('devicesNewDevice')}</span>
        <span className={`device-card-status ${status}`} title={status === 'notConnected' && error ? error : undefined}>
          {t(status as TextKey)}
        </span>
        <label className="device-card-enable">
          <input type="checkbox" checked={d.enabled} onChange={(e) => set({ enabled: e.target.checked })} />
          {t('enableMidiPort')}
        </label>
      </header>
      {d.enabled ? (
        <div className="device-card-fields">
          <Field label={t('devicesModel')}>
            {(id) => (
              <select id={id} value={profile.id} onChange={(e) => p.onEdit(withProfile(d, e.target.value as DeviceProfile))}>
                {deviceProfiles.map((x) => (
                  <option key={x.id} value={x.id}>
                    {profileLabel(x)}
                  </option>
                ))}
              </select>
            )}
          </Field>
          <Field label={t('midiChannel')}>
            {(id) => (
              <NumberField id={id} min={1} max={16} step={1} value={clampChannel(d.channel)} onCommit={(text, bad) => bad || set({ channel: clampChannel(typed(text)) })} />
            )}
          </Field>
          <Field label={t('midiOutputPort')}>
            {(id) => (
              <select id={id} value={d.portName ?? ''} onChange={(e) => set({ portName: e.target.value })}>
                <option value="">{`— ${t('selectMidiPort')} —`}</option>
                {d.portName && !p.ports.includes(d.portName) ? <option value={d.portName}>{`${d.portName} (${t('portMissing')})`}</option> : null}
                {p.ports.map((port) => (
                  <option key={port} value={port}>
                    {port}
                  </option>
                ))}
              </select>
            )}
          </Field>
          {p.companionInUse && !mvave ? (
            <Field label={t('devicesHowToSwitch')}>
              {(id) => (
                <>
                  <select
                    id={id}
                    value={switching}
                    onChange={(e) => {
                      const field = switchingField(e.target.value);
                      if (field === undefined) without('qlinkBridgeTargetId');
                      else set({ qlinkBridgeTargetId: field });
                    }}
                  >
                    {switchingChoices(d.qlinkBridgeTargetId, p.destinations, p.hostTargets, switchingTexts).map((choice) => (
                      <option key={choice.value} value={choice.value}>
                        {choice.label}
                      </option>
                    ))}
                  </select>
                  {rackUnavailable(d, p.targets) ? <p className="device-card-warning">{t('devicesRackUnavailable')}</p> : null}
                </>
              )}
            </Field>
          ) : null}
          <div className="device-card-test">
            <Field label={t('devicesTestPreset')}>
              {(id) => (
                <NumberField
                  id={id}
                  min={low}
                  max={high}
                  step={1}
                  value={shown(p.test.preset)}
                  onCommit={(text, bad) => bad || p.onTestPreset(storedPresetNumber(d, typed(text)))}
                />
              )}
            </Field>
            <button type="button" className="btn" disabled={!d.portName || p.anyTesting} onClick={p.onTest}>
              {p.testing ? t('devicesSending') : t('devicesTest')}
            </button>
          </div>
          {p.test.feedback ? (
            <div className="device-card-feedback" role="status">
              <span>{p.test.feedback}</span>
              {p.test.asking ? (
                <>
                  <button type="button" className="btn" onClick={() => p.onAnswer(true)}>
                    {t('devicesYesChanged')}
                  </button>
                  <button type="button" className="btn" onClick={() => p.onAnswer(false)}>
                    {t('devicesNotChanged')}
                  </button>
                </>
              ) : null}
            </div>
          ) : null}
          <details className="device-card-advanced">
            <summary>{t('additionalSettings')}</summary>
            <Field label={t('midiDestinationName')}>
              {(id) => <input id={id} type="text" value={d.name} placeholder={profile.name || d.portName || ''} onChange={(e) => set({ name: e.target.value })} />}
            </Field>
            {!mvave ? (
              <Field label={t('devicePcNumbering')}>
                {(id) => (
                  <select id={id} value={d.pcDisplayBase === 0 ? '0' : '1'} onChange={(e) => set({ pcDisplayBase: e.target.value === '0' ? 0 : 1 })}>
                    <option value="1">{t('pcNumberingFrom1')}</option>
                    <option value="0">{t('pcNumberingFrom0')}</option>
                  </select>
                )}
              </Field>
            ) : null}
            {d.deviceProfile === 'fractal-axe-fx' ? (
              <Field label={t('devicesSceneSelectCc')}>
                {(id) => (
                  <NumberField
                    id={id}
                    min={0}
                    max={127}
                    step={1}
                    value={d.sceneController ?? ''}
                    onCommit={(text, bad) => {
                      if (bad) return;
                      const cc = clampSceneController(typed(text));
                      if (cc === undefined) without('sceneController');
                      else set({ sceneController: cc });
                    }}
                  />
                )}
              </Field>
            ) : null}
            {direct ? (
              <Field label={t('silentPreset')}>
                {(id) => (
                  <NumberField
                    id={id}
                    min={low}
                    max={high}
                    step={1}
                    placeholder={t('notConfigured')}
                    value={d.muteProgram === undefined ? '' : shown(d.muteProgram)}
                    onCommit={(text, bad) => {
                      if (bad) return;
                      const value = typed(text);
                      const stored = value === undefined ? undefined : clampMuteProgram(storedPresetNumber(d, value), d.deviceProfile);
                      if (stored === undefined) without('muteProgram');
                      else set({ muteProgram: stored });
                    }}
                  />
                )}
              </Field>
            ) : null}
          </details>
          {p.isNew ? (
            <footer className="device-card-actions">
              <button type="button" className="btn primary" disabled={!d.enabled || !d.portName} onClick={p.onSave}>
                {t('devicesSave')}
              </button>
              <button type="button" className="btn" onClick={p.onCancel}>
                {t('cancel')}
              </button>
            </footer>
          ) : null}
        </div>
      ) : p.isNew ? (
        <footer className="device-card-actions">
          <button type="button" className="btn primary" disabled>
            {t('devicesSave')}
          </button>
          <button type="button" className="btn" onClick={p.onCancel}>
            {t('cancel')}
          </button>
        </footer>
      ) : null}
    </li>
  );
}
