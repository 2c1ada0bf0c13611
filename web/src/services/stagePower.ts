// Keeping the machine awake while the musician performs: the interface says
// when a performance starts and ends, and hears when the native side could
// not keep the computer or its display from sleeping.
import { invoke, isDesktopShell, listen } from './bridge';

export const STAGE_POWER_PROBLEM_EVENT = 'stage-power-problem';

/** What the client needs of the bridge; tests hand in their own. */
export interface StagePowerBridge {
  desktop: boolean;
  perform(active: boolean): Promise<unknown>;
  listen(handler: (payload: unknown) => void): Promise<() => void>;
}

const nativeBridge: StagePowerBridge = {
  desktop: isDesktopShell,
  perform: (active) => invoke('stage_power_perform', { active }),
  listen: (handler) => listen<unknown>(STAGE_POWER_PROBLEM_EVENT, (event) => handler(event.payload)),
};

export class StagePowerClient {
  readonly #bridge: StagePowerBridge;
  #chain: Promise<unknown> = Promise.resolve();

  constructor(bridge: StagePowerBridge = nativeBridge) {
    this.#bridge = bridge;
  }

  /**
   * Tells the native side whether the musician performs. Calls run one after
   * the other, each once the previous one has settled (a failure does not
   * stop the chain); the caller gets its own call's result, rejecting with
   * the native error text. Outside the desktop shell nothing is called.
   */
  setStagePower(active: boolean): Promise<void> {
    if (!this.#bridge.desktop) return Promise.resolve();
    const call = this.#chain.then(() => this.#bridge.perform(active)).then(() => undefined);
    this.#chain = call.catch(() => undefined);
    return call;
  }

  /**
   * Calls back with each problem text, or null when the problem is over;
   * resolves to the function that stops listening.
   */
  listenStagePowerProblems(onProblem: (problem: string | null) => void): Promise<() => void> {
    if (!this.#bridge.desktop) return Promise.resolve(() => {});
    return this.#bridge.listen((payload) => {
      // Anything but a text or null is not a problem report: it changes nothing.
      if (payload === null || typeof payload === 'string') onProblem(payload);
    });
  }
}

export const stagePower = new StagePowerClient();

export function setStagePower(active: boolean): Promise<void> {
  return stagePower.setStagePower(active);
}

export function listenStagePowerProblems(onProblem: (problem: string | null) => void): Promise<() => void> {
  return stagePower.listenStagePowerProblems(onProblem);
}
