// The Pedals pane: the MIDI controllers with the input each listens on, what
// every learned button does, and the monitor of what arrives. Edits go to the
// controller service at once, which stores them and reopens the inputs.
import { useCallback, useEffect, useId, useRef, useState, useSyncExternalStore } from 'react';
import { type TextKey, useI18n } from '../i18n';
import {
  ACTION_GROUP_LABELS,
  CONTROLLER_ACTIONS,
  type ControllerMapping,
  type ControllerProfile,
  EFFECT_ACTION,
  MIDI_CUE,
  type MappingTrigger,
  PRESET_ACTION,
  SONG_PEDAL,
  bindingText,
  mappingConflicts,
  newControllerProfile,
  newMapping,
  newSongButton,
} from '../midi/controllers';
import type { ControllerInput } from '../midi/controllerInput';
import { type LearningPhase, startLearning } from '../midi/controllerLearning';
import { normalizeMidiCues } from '../model/midiCues';
import type { RepertoireDocument } from '../model/types';
import './pedals.css';

export interface PedalsPaneProps {
  controllers: Pick<ControllerInput, 'snapshot' | 'subscribe' | 'setProfiles' | 'updateProfiles' | 'listInputs' | 'onMonitor'>;
  project: RepertoireDocument;
  now?: () => number;
}

interface Learning {
  profileId: string;
  mappingId: string;
  phase: LearningPhase;
  cancel: () => void;
}

const TRIGGERS: { trigger: MappingTrigger; label: TextKey }[] = [
  { trigger: 'press', label: 'triggerPress' },
  { trigger: 'release', label: 'triggerRelease' },
  { trigger: 'change', label: 'triggerChange' },
];

interface CueChoice {
  id: string;
  label: string;
}

/** The manual cues of every song, for the older cue bindings. */
function manualCueChoices(project: RepertoireDocument, unnamed: string): CueChoice[] {
  return Object.values(project.tracks).flatMap((track) =>
    normalizeMidiCues(track)
      .filter((cue) => cue.trigger === 'manual')
      .map((cue) => ({ id: cue.id, label: `${track.title} — ${cue.name || unnamed}` })),
  );
}

export function PedalsPane({ controllers, project, now = Date.now }: PedalsPaneProps) {
  const { t } = useI18n();
  const headingId = useId();
  const state = useSyncExternalStore(controllers.subscribe, controllers.snapshot);
  const [ports, setPorts] = useState<string[]>([]);
  const [learning, setLearning] = useState<Learning | null>(null);
  const learningRef = useRef<Learning | null>(null);
  useEffect(() => {
    learningRef.current = learning;
  });
  const { profiles, statuses, monitor } = state;

  const refresh = useCallback(async () => setPorts(await controllers.listInputs()), [controllers]);
  useEffect(() => {
    let current = true;
    void controllers.listInputs().then((list) => current && setPorts(list));
    return () => {
      current = false;
    };
  }, [controllers]);
  // Leaving the pane ends learning.
  useEffect(() => () => learningRef.current?.cancel(), []);

  const change = (fn: (list: readonly ControllerProfile[]) => readonly ControllerProfile[]) => controllers.updateProfiles(fn);
  const patchProfile = (id: string, patch: Partial<ControllerProfile>) => change((list) => list.map((p) => (p.id === id ? { ...p, ...patch } : p)));
  const patchMapping = (profileId: string, mappingId: string, patch: Partial<ControllerMapping>) =>
    change((list) => list.map((p) => (p.id === profileId ? { ...p, mappings: p.mappings.map((m) => (m.id === mappingId ? { ...m, ...patch } : m)) } : p)));

  const endLearningOf = (match: (l: Learning) => boolean) => {
    const l = learningRef.current;
    if (l && match(l)) l.cancel();
  };

  const learn = (profileId: string, mappingId: string) => {
    learningRef.current?.cancel();
    let ended = false;
    const cancel = startLearning(
      controllers,
      { profileId, mappingId },
      (phase) => {
        if (!ended) setLearning({ profileId, mappingId, phase, cancel: () => cancel() });
      },
      () => {
        ended = true;
        learningRef.current = null;
        setLearning(null);
      },
    );
  };

  const addProfile = () => change((list) => [...list, newControllerProfile(list.length, now())]);
  const removeProfile = (id: string) => {
    endLearningOf((l) => l.profileId === id);
    change((list) => list.filter((p) => p.id !== id));
  };
  const removeMapping = (profileId: string, mappingId: string) => {
    endLearningOf((l) => l.mappingId === mappingId);
    change((list) => list.map((p) => (p.id === profileId ? { ...p, mappings: p.mappings.filter((m) => m.id !== mappingId) } : p)));
  };

  const enabledCount = profiles.filter((p) => p.enabled).length;
  const cues = manualCueChoices(project, t('unnamedCue'));

  return (
    <section className="settings-pane pedals-pane" aria-labelledby={headingId}>
      <header className="settings-pane-header">
        <h3 id={headingId}>{t('panePedals')}</h3>
        <span className="settings-pane-hint">{t('pedalsHint')}</span>
      </header>
      <details className="pedals-controllers" open>
        <summary>
          {t('midiControllers')} <span className="pedals-count">{`${enabledCount}/${profiles.length} ${t('enabledShort')}`}</span>
        </summary>
        <div className="devices-toolbar">
          <button type="button" className="btn" onClick={() => void refresh()}>
            {t('refreshPorts')}
          </button>
          <button type="button" className="btn" onClick={addProfile}>
            {t('addController')}
          </button>
        </div>
        <div className={monitor ? 'midi-monitor receiving' : 'midi-monitor'} role="status">
          <span className="midi-monitor-light" aria-hidden="true" />
          <span className="midi-monitor-title">{t('midiMonitor')}</span>
          <span className="midi-monitor-message">
            {monitor ? `${monitor.message.portName} — ${bindingText(monitor.message)} — value ${monitor.message.value}` : t('midiMonitorWaiting')}
          </span>
        </div>
        {profiles.length === 0 ? (
          <button type="button" className="btn primary pedals-first" onClick={addProfile}>
            {t('addFirstController')}
          </button>
        ) : (
          <ul className="pedals-list">
            {profiles.map((profile, index) => (
              <ProfileCard
                key={profile.id}
                profile={profile}
                profiles={profiles}
                index={index}
                several={profiles.length > 1}
                ports={ports}
                connected={statuses.some((s) => s.portName === profile.portName && s.connected)}
                project={project}
                cues={cues}
                learning={learning?.profileId === profile.id ? learning : null}
                onPatch={(patch) => patchProfile(profile.id, patch)}
                onPatchMapping={(mappingId, patch) => patchMapping(profile.id, mappingId, patch)}
                onLearn={(mappingId) => learn(profile.id, mappingId)}
                onCancelLearning={() => learningRef.current?.cancel()}
                onAddMapping={() => change((list) => list.map((p) => (p.id === profile.id ? { ...p, mappings: [...p.mappings, newMapping('transport-play-pause', now())] } : p)))}
                onAddSongButton={() =>
                  change((list) => list.map((p) => (p.id === profile.id ? { ...p, mappings: [...p.mappings, newSongButton(p, now(), Math.random, t('songButtonNumbered'))] } : p)))
                }
                onRemoveMapping={(mappingId) => removeMapping(profile.id, mappingId)}
                onRemove={() => removeProfile(profile.id)}
              />
            ))}
          </ul>
        )}
      </details>
    </section>
  );
}

interface ProfileCardProps {
  profile: ControllerProfile;
  profiles: readonly ControllerProfile[];
  index: number;
  several: boolean;
  ports: readonly string[];
  connected: boolean;
  project: RepertoireDocument;
  cues: readonly CueChoice[];
  learning: Learning | null;
  onPatch: (patch: Partial<ControllerProfile>) => void;
  onPatchMapping: (mappingId: string, patch: Partial<ControllerMapping>) => void;
  onLearn: (mappingId: string) => void;
  onCancelLearning: () => void;
  onAddMapping: () => void;
  onAddSongButton: () => void;
  onRemoveMapping: (mappingId: string) => void;
  onRemove: () => void;
}

function statusKey(profile: ControllerProfile, connected: boolean): TextKey {
  if (!profile.enabled) return 'portDisabled';
  if (!profile.portName) return 'portMissing';
  return connected ? 'portConnected' : 'portReconnecting';
}

function ProfileCard(p: ProfileCardProps) {
  const { t } = useI18n();
  const { profile } = p;
  const portListed = profile.portName === '' || p.ports.includes(profile.portName);
  const status = statusKey(profile, p.connected);
  return (
    <li className={profile.enabled ? 'pedals-card' : 'pedals-card disabled'} aria-label={profile.name}>
      <div className="pedals-card-head">
        <input type="checkbox" checked={profile.enabled} aria-label={profile.name} onChange={(e) => p.onPatch({ enabled: e.target.checked })} />
        <input
          type="text"
          className="pedals-name"
          aria-label={t('controllerName')}
          placeholder={t('controllerName')}
          value={profile.name}
          onChange={(e) => p.onPatch({ name: e.target.value })}
        />
        <span className={`pedals-status ${status === 'portConnected' ? 'on' : ''}`}>{t(status)}</span>
      </div>
      {profile.enabled ? (
        <>
          <label className="pedals-port">
            <span>{t('midiInputPort')}</span>
            <select value={profile.portName} onChange={(e) => p.onPatch({ portName: e.target.value })}>
              <option value="">{`— ${t('selectMidiPort')} —`}</option>
              {portListed ? null : <option value={profile.portName}>{`${profile.portName} (${t('portMissing')})`}</option>}
              {p.ports.map((port) => (
                <option key={port} value={port}>
                  {port}
                </option>
              ))}
            </select>
          </label>
          <div className="pedals-mappings" role="table">
            <div className="pedals-mapping-head" role="row">
              <span role="columnheader">{t('controllerAction')}</span>
              <span role="columnheader">{t('controllerSignal')}</span>
              <span role="columnheader">{t('controllerBehavior')}</span>
            </div>
            {profile.mappings.map((mapping) => (
              <MappingRow
                key={mapping.id}
                mapping={mapping}
                conflicts={mappingConflicts(p.profiles, profile.id, mapping.id)}
                project={p.project}
                cues={p.cues}
                learning={p.learning?.mappingId === mapping.id ? p.learning.phase : null}
                onPatch={(patch) => p.onPatchMapping(mapping.id, patch)}
                onLearn={() => p.onLearn(mapping.id)}
                onCancelLearning={p.onCancelLearning}
                onRemove={() => p.onRemoveMapping(mapping.id)}
              />
            ))}
          </div>
          <div className="devices-toolbar">
            <button type="button" className="btn" onClick={p.onAddMapping}>
              {t('addControllerMapping')}
            </button>
            <button type="button" className="btn" onClick={p.onAddSongButton}>
              {t('addSongButton')}
            </button>
          </div>
        </>
      ) : null}
      <button type="button" className="btn danger pedals-remove" onClick={p.onRemove}>
        {p.several ? `${t('removeController')} ${p.index + 1}` : t('removeController')}
      </button>
    </li>
  );
}

interface MappingRowProps {
  mapping: ControllerMapping;
  conflicts: string[];
  project: RepertoireDocument;
  cues: readonly CueChoice[];
  learning: LearningPhase | null;
  onPatch: (patch: Partial<ControllerMapping>) => void;
  onLearn: () => void;
  onCancelLearning: () => void;
  onRemove: () => void;
}

// The action choice's own values for the two families that carry an id.
const PRESET_CHOICE = '__preset';
const EFFECT_CHOICE = '__effect';

function MappingRow({ mapping, conflicts, project, cues, learning, onPatch, onLearn, onCancelLearning, onRemove }: MappingRowProps) {
  const { t } = useI18n();
  const { action } = mapping;
  const song = action.startsWith(SONG_PEDAL);
  const choice = song ? SONG_PEDAL : action.startsWith(PRESET_ACTION) ? PRESET_CHOICE : action.startsWith(EFFECT_ACTION) ? EFFECT_CHOICE : action;
  const programChange = mapping.binding?.messageType === 'programChange';

  const choose = (value: string) => {
    if (value === SONG_PEDAL) onPatch({ action: `${SONG_PEDAL}${mapping.id}` });
    else if (value === PRESET_CHOICE) onPatch({ action: `${PRESET_ACTION}${project.presets[0]?.id ?? ''}` });
    else if (value === EFFECT_CHOICE) onPatch({ action: `${EFFECT_ACTION}${project.effects[0]?.id ?? ''}` });
    else onPatch({ action: value });
  };

  const groups = (['presets', 'transport', 'navigation'] as const).map((group) => (
    <optgroup key={group} label={t(ACTION_GROUP_LABELS[group])}>
      {CONTROLLER_ACTIONS.filter((a) => a.group === group).map((a) => (
        <option key={a.action} value={a.action}>
          {t(a.label)}
        </option>
      ))}
      {group === 'presets' ? (
        <>
          <option value={PRESET_CHOICE}>{t('controllerDirectPreset')}</option>
          <option value={EFFECT_CHOICE}>{t('controllerDirectEffect')}</option>
        </>
      ) : null}
    </optgroup>
  ));

  return (
    <div className="pedals-mapping" role="row">
      <div className="pedals-mapping-action" role="cell">
        {song ? (
          <input type="text" aria-label={t('songButtonName')} placeholder={t('songButtonName')} value={mapping.name ?? ''} onChange={(e) => onPatch({ name: e.target.value })} />
        ) : null}
        <select aria-label={t('controllerAction')} value={choice} onChange={(e) => choose(e.target.value)}>
          <option value={SONG_PEDAL}>{t('songSpecificAction')}</option>
          {groups}
          {cues.length > 0 ? (
            <optgroup label={t('legacyCueBindings')}>
              {cues.map((cue) => (
                <option key={cue.id} value={`${MIDI_CUE}${cue.id}`}>
                  {cue.label}
                </option>
              ))}
            </optgroup>
          ) : null}
        </select>
        {action.startsWith(PRESET_ACTION) ? (
          <select aria-label={t('controllerDirectPreset')} value={action.slice(PRESET_ACTION.length)} onChange={(e) => onPatch({ action: `${PRESET_ACTION}${e.target.value}` })}>
            <option value="">{t('noPreset')}</option>
            {project.presets.map((preset) => (
              <option key={preset.id} value={preset.id}>
                {preset.name}
              </option>
            ))}
          </select>
        ) : null}
        {action.startsWith(EFFECT_ACTION) ? (
          <select aria-label={t('controllerDirectEffect')} value={action.slice(EFFECT_ACTION.length)} onChange={(e) => onPatch({ action: `${EFFECT_ACTION}${e.target.value}` })}>
            <option value="">{t('noEffect')}</option>
            {project.effects.map((effect) => (
              <option key={effect.id} value={effect.id}>
                {`${effect.name || `CC${effect.cc}`} — CC${effect.cc}`}
              </option>
            ))}
          </select>
        ) : null}
        {action.startsWith(MIDI_CUE) ? <span className="pedals-hint">{t(mapping.trigger === 'release' ? 'triggerRelease' : 'triggerPress')}</span> : null}
        {conflicts.length > 0 ? (
          <p className="pedals-conflict" role="alert" title={conflicts.join('\n')}>
            {t('controllerConflict')}
          </p>
        ) : null}
      </div>
      <div className="pedals-mapping-signal" role="cell">
        <span className={learning ? 'pedals-binding learning' : 'pedals-binding'}>
          {learning === 'press' ? t('pressControllerButton') : learning === 'release' ? t('releaseControllerButton') : mapping.binding ? bindingText(mapping.binding) : '—'}
        </span>
        {learning ? (
          <button type="button" className="btn" onClick={onCancelLearning}>
            {t('cancel')}
          </button>
        ) : (
          <button type="button" className="btn" onClick={onLearn}>
            {t('midiLearn')}
          </button>
        )}
      </div>
      <div className="pedals-mapping-behavior" role="cell">
        {song ? (
          <span>{t(mapping.supportsRelease ? 'pressAndRelease' : 'pressOnly')}</span>
        ) : (
          <details className="pedals-trigger">
            <summary>{t('controllerTriggerTitle')}</summary>
            {TRIGGERS.map(({ trigger, label }) => (
              <label key={trigger}>
                <input type="radio" name={`trigger-${mapping.id}`} checked={mapping.trigger === trigger} disabled={programChange} onChange={() => onPatch({ trigger })} />
                {t(label)}
              </label>
            ))}
          </details>
        )}
        <button type="button" className="btn icon pedals-mapping-remove" aria-label={t('removeMapping')} title={t('removeMapping')} onClick={onRemove}>
          ×
        </button>
      </div>
    </div>
  );
}
