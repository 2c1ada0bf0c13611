// The standalone pedalboard as the workspace opens it: the repertoire's
// banks, pad and pinned modifications stored back into the project, presets
// sent through the workspace's preset switching, the companion host's bank
// loader while bank preloading is on, and the controller's pedalboard
// commands after the application's filter.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { useI18n } from '../i18n';
import type { Preset, RepertoireDocument } from '../model/types';
import { type CompanionTarget, presetRoute, routeThroughCompanion } from '../presets/library';
import { type PresetSendingService, auditionPreset } from '../presets/sending';
import { createStandaloneLoader, loaderRevision } from '../services/companion/bankLoader';
import type { CompanionService } from '../services/companion/service';
import type { KestrinResponse } from '../services/records/kestrin';
import { type PedalboardCommand, PedalboardScreen } from './PedalboardScreen';
import { type PedalboardCommandInput, createPedalboardCommandFilter, isClassic } from './boardModel';

export interface PedalboardFeed {
  subscribe: (listener: (command: PedalboardCommandInput & { id: string; trigger?: string }) => void) => () => void;
}

export interface PedalboardMountProps {
  doc: RepertoireDocument;
  updateProject: (change: (doc: RepertoireDocument) => RepertoireDocument) => void;
  desktop: boolean;
  quorrelEnabled: boolean;
  preloadPedalboardBanks: boolean;
  muteInactive: boolean;
  /** The companion host's last status, null while it is not in use. */
  status: Partial<KestrinResponse> | null;
  recoveryToken: number;
  /** Every reply of the host becomes the workspace's current status. */
  onStatus: (reply: KestrinResponse) => void;
  service: Pick<CompanionService, 'loadBank' | 'activateBankSlot' | 'control'>;
  sending: PresetSendingService;
  targets: readonly CompanionTarget[];
  controllers?: PedalboardFeed;
  onProblem: (error: unknown) => void;
  onClose: () => void;
  now?: () => number;
}

/** A value read when something runs later, set after each render. */
function latestOf<T>(first: T) {
  let value = first;
  return {
    get: () => value,
    set: (next: T) => {
      value = next;
    },
  };
}

export function PedalboardMount(props: PedalboardMountProps) {
  const { t } = useI18n();
  const { service, desktop, quorrelEnabled, preloadPedalboardBanks } = props;
  // What the loader reads when it runs: the screen's latest document, status and texts.
  // Set in the layout phase, before any effect of the commit: the screen's
  // effects run before this view's, and the load a new status starts there
  // must read that status, not the one before it.
  const [live] = useState(() => latestOf({ props, t }));
  useLayoutEffect(() => live.set({ props, t }));
  const [reloadToken, setReloadToken] = useState(0);
  const loading = desktop && quorrelEnabled && preloadPedalboardBanks;
  const loader = useMemo(
    () =>
      loading
        ? createStandaloneLoader({
            service,
            doc: () => live.get().props.doc,
            status: () => live.get().props.status as KestrinResponse | null,
            onStatus: (reply) => live.get().props.onStatus(reply),
            onBankChanged: () => setReloadToken((n) => n + 1),
            t: (key) => live.get().t(key),
          })
        : null,
    [loading, service, live],
  );
  const revision = loaderRevision(preloadPedalboardBanks, props.status as KestrinResponse | null, props.recoveryToken);

  const [command, setCommand] = useState<PedalboardCommand | null>(null);
  const { controllers } = props;
  const clock = props.now ?? Date.now;
  const nowRef = useRef(clock);
  useEffect(() => {
    nowRef.current = clock;
  });
  useEffect(() => {
    if (!controllers) return;
    const pass = createPedalboardCommandFilter(() => nowRef.current());
    // A command comes on the trigger its mapping names: a release mapping acts on the release.
    return controllers.subscribe((input) => {
      if (pass(input, isClassic(live.get().props.doc))) setCommand({ id: input.id, action: input.action });
    });
  }, [controllers, live]);

  const context = () => ({ doc: live.get().props.doc, targets: live.get().props.targets, muteInactive: live.get().props.muteInactive });
  const sendPreset = (preset: Preset) => auditionPreset(props.sending, context(), preset);
  const sendControl = async (preset: Preset, cc: number, value: number) => {
    const { doc, targets } = context();
    const route = routeThroughCompanion({ route: presetRoute(doc, preset), program: null, ccs: [[cc, value]], key: 'pedalboard-control' }, targets).route;
    if (route) await props.sending.sendControlChange(route, cc, value);
  };

  return (
    <PedalboardScreen
      doc={props.doc}
      onBanksChange={(banks) => props.updateProject((doc) => ({ ...doc, pedalboardBanks: banks }))}
      onPadChange={(pad) => props.updateProject((doc) => ({ ...doc, pad }))}
      onPadModsChange={(padMods) => props.updateProject((doc) => ({ ...doc, padMods }))}
      onModeChange={(mode) => props.updateProject((doc) => ({ ...doc, pedalboardMode: mode }))}
      sendPreset={sendPreset}
      sendControl={sendControl}
      onAudition={(preset) => void sendPreset(preset).catch(props.onProblem)}
      loader={loader}
      loaderRevision={revision}
      reloadToken={reloadToken}
      command={command}
      onProblem={props.onProblem}
      onClose={props.onClose}
      now={props.now}
    />
  );
}
