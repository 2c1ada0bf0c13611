// Interface twin of the native reconnect recovery: after a lost link comes
// back, only an explicit stop is obeyed until the group shows it moved on.
import { CommandFence } from './commandFence';

const MAX_SEEN = 256;

function isExplicitStop(action: unknown): boolean {
  if (typeof action === 'string') return action === 'stop';
  return typeof action === 'object' && action !== null && (action as { playing?: unknown }).playing === false;
}

export class GroupRecovery {
  private readonly seen = new Set<string>();
  private readonly fence = new CommandFence();
  private waitingFlag = false;

  get waiting(): boolean {
    return this.waitingFlag;
  }

  /** Set when the link is lost; only an applied command clears it. */
  startWaiting(): void {
    this.waitingFlag = true;
  }

  remember(id: string): void {
    this.seen.delete(id);
    this.seen.add(id);
    if (this.seen.size > MAX_SEEN) this.seen.delete(this.seen.values().next().value as string);
  }

  /**
   * A run that the group aborted: its id is spent, and the fence treats it
   * as cancelled so a late copy of that start stays out.
   */
  retire(id: string): void {
    this.remember(id);
    this.fence.admit(id, { type: 'transport', playing: false, cancelledStart: id });
  }

  /** Whether the message's command is to be applied now. */
  accept(message: unknown): boolean {
    if (typeof message !== 'object' || message === null) return false;
    const { command_id: id, action, snapshot } = message as { command_id?: unknown; action?: unknown; snapshot?: unknown };
    if (typeof id !== 'string' || this.seen.has(id)) return false;
    if (this.waitingFlag && (snapshot === true || !isExplicitStop(action))) {
      // Known to the fence so that older commands and named cancels stay out.
      this.remember(id);
      this.fence.admit(id, action);
      return false;
    }
    if (!this.fence.admit(id, action)) return false;
    this.remember(id);
    this.waitingFlag = false;
    return true;
  }
}
