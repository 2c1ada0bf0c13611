// Learning a binding: the next button pressed on the controller becomes the
// mapping's binding, and waiting for its release tells whether the button
// reports releases at all (a pedal that only sends on press never does).
import { type ControllerProfile, bindingOf, sameBinding } from './controllers';
import type { ControllerInput, MonitorEntry } from './controllerInput';

export const RELEASE_WAIT_MS = 2500;

export type LearningPhase = 'press' | 'release';

export interface LearningTarget {
  profileId: string;
  mappingId: string;
}

type LearningInput = Pick<ControllerInput, 'onMonitor' | 'updateProfiles' | 'snapshot'>;

function patchMapping(profiles: readonly ControllerProfile[], target: LearningTarget, entry: MonitorEntry, release: boolean) {
  const message = entry.message;
  return profiles.map((p) =>
    p.id !== target.profileId
      ? p
      : {
          ...p,
          portName: p.portName || message.portName,
          mappings: p.mappings.map((m) => (m.id === target.mappingId ? { ...m, binding: bindingOf(message), supportsRelease: release } : m)),
        },
  );
}

/**
 * Starts learning for one mapping. `onPhase` hears "release" once a press was
 * captured and the release is awaited; `onEnd` hears the end. Answers the
 * function that cancels it.
 */
export function startLearning(input: LearningInput, target: LearningTarget, onPhase: (phase: LearningPhase) => void, onEnd: () => void): () => void {
  let captured: MonitorEntry | null = null;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let done = false;

  function finish() {
    if (done) return;
    done = true;
    clearTimeout(timer);
    unsubscribe();
    onEnd();
  }

  const unsubscribe = input.onMonitor((entry) => {
    if (done) return;
    const profile = input.snapshot().profiles.find((p) => p.id === target.profileId);
    if (!profile?.mappings.some((m) => m.id === target.mappingId)) {
      finish();
      return;
    }
    const message = entry.message;
    if (profile.portName && message.portName !== profile.portName) return;
    if (!captured) {
      if (message.value === 0 && message.messageType !== 'programChange') return;
      captured = entry;
      input.updateProfiles((profiles) => patchMapping(profiles, target, entry, false));
      if (message.messageType === 'programChange') {
        finish();
        return;
      }
      onPhase('release');
      timer = setTimeout(finish, RELEASE_WAIT_MS);
      return;
    }
    if (!sameBinding(captured.message, message) || message.value > 0 || message.portName !== captured.message.portName) return;
    input.updateProfiles((profiles) => patchMapping(profiles, target, entry, true));
    finish();
  });
  onPhase('press');
  return finish;
}
